"""The file renderer behind RenderJob: a job's chain, normalisation and output."""

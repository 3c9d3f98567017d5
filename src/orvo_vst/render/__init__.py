"""The file renderer behind RenderJob: a job's render options and result, one
JobRender per render (its chain, routes, source, output and normalisation),
and what the batch and the command line check before rendering.
``orvo_vst.render_job.RenderJob`` is its public face.
"""
from ._build import ChainRequest, RenderRack
from ._clips import ClipError
from ._job import RenderResult, files_read, refuse_read_output, render_defaults, render_options
from ._output import OutputError, output_format, resolve_output
from ._process import InputTruncatedError
from ._render import JobRender, Settings

__all__ = ["ClipError", "RenderResult", "render_options", "render_defaults", "OutputError", "output_format",
           "resolve_output", "files_read", "refuse_read_output", "InputTruncatedError", "JobRender", "Settings",
           "ChainRequest", "RenderRack"]

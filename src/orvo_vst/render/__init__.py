"""The file renderer behind RenderJob: a job's chain, normalisation, output
and result. ``orvo_vst.render_job.RenderJob`` is its public face, whose
methods are the functions below; the batch and the command line use the rest.
"""
from ._job import (ClipError, RenderResult, chain_for, effect_unit_chain_channels_range,
                   effect_unit_chain_create_list, effect_unit_chain_process_file, effect_unit_create,
                   procces_file, render_options, rms_peak_measurment, run_parsed_job, set_up)
from ._output import OutputError, output_format, resolve_output
from ._job import files_read, refuse_read_output

__all__ = ["ClipError", "RenderResult", "chain_for", "effect_unit_chain_channels_range",
           "effect_unit_chain_create_list", "effect_unit_chain_process_file", "effect_unit_create",
           "procces_file", "render_options", "rms_peak_measurment", "run_parsed_job", "set_up",
           "OutputError", "output_format", "resolve_output"]
__all__ += ["files_read", "refuse_read_output"]

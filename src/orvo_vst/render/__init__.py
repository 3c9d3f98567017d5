"""The file renderer behind RenderJob: a job's render options and result, one
JobRender per render (its chain, routes, source, output and normalisation),
and what the batch and the command line check before rendering.
``orvo_vst.render_job.RenderJob`` is its public face.
"""
from ._clips import ClipError
from ._job import (RenderResult, files_read, refuse_read_output, render_defaults, render_options,
                   run_parsed_job)
from ._output import OutputError, output_format, resolve_output
from ._process import InputTruncatedError

__all__ = ["ClipError", "RenderResult", "render_options", "render_defaults", "OutputError", "output_format",
           "resolve_output", "files_read", "refuse_read_output", "run_parsed_job", "InputTruncatedError",
           "JobRender", "Settings", "ChainRequest", "RenderChain", "RenderRack"]


def __getattr__(name):
    # The render itself (and the plug-in host it builds chains on), imported when a RenderJob
    # needs it: checking jobs and outputs loads no plug-in host.
    if name in ("JobRender", "Settings"):
        from . import _render

        return getattr(_render, name)
    if name in ("ChainRequest", "RenderChain", "RenderRack"):
        from . import _build

        return getattr(_build, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))

"""RenderJob: render audio files through chains of VST 2.x plug-ins described by JSON jobs.

The class is Python over the native file renderer of ``orvo_vst._render_native``
(the chunk loop and the meters); its methods are the job's functions of
``orvo_vst.render``, each logged at DEBUG on the job's logger.
"""
import typing

from . import render as _render
from .render import RenderResult
from ._render_native import LevelMeter, LoudnessMeter, render_file, sample_types
from .effect_rack import EffectRack
from .effect_unit import EffectUnit
from .logger import OrvoLogger
from .vst_exceptions import VST_ChainWorkException

__all__ = ["RenderJob", "RenderResult", "EffectRack", "EffectUnit", "OrvoLogger", "VST_ChainWorkException"]

# The names this module offered when it was native, kept for their callers.
_LoudnessMeter, _LevelMeter, _render_file, _sample_types = LoudnessMeter, LevelMeter, render_file, sample_types

_F = typing.TypeVar("_F", bound=typing.Callable[..., typing.Any])


def _method(func: _F, name: str) -> _F:
    """`func` as RenderJob's method `name`, its calls logged at DEBUG."""
    func.__name__ = name
    func.__qualname__ = "RenderJob." + name
    func.__module__ = __name__
    return OrvoLogger.wrap("DEBUG")(func)


class RenderJob:
    """Renders audio files through the chain of plug-ins a JSON job describes, with its
    normalisation and render options; procces_file runs one job and returns its RenderResult.
    One RenderJob may serve renders in several threads at once: each render keeps its own state."""

    def __init__(self, buffer_size: int = 1024, **kwargs: typing.Any) -> None:
        """RenderJob(buffer_size=1024, *, display_info=False, log_level='WARNING', logger=None,
        progress=None, strict=False, accept_truncated=False, keep_automation=False, and the
        render options compensate_latency, tail, bpm, activate, control_interval, output_rate,
        process_rate, src_quality of a job's "render" section). keep_automation:
        RenderResult.automation holds every automated value sent, with its sample position."""
        _render.set_up(self, buffer_size, **kwargs)

    _effect_unit_create = _method(_render.effect_unit_create, "_effect_unit_create")
    _effect_unit_chain_create_list = _method(_render.effect_unit_chain_create_list, "_effect_unit_chain_create_list")
    _effect_unit_chain_channels_range = _method(_render.effect_unit_chain_channels_range,
                                                "_effect_unit_chain_channels_range")
    rms_peak_measurment = _method(_render.rms_peak_measurment, "rms_peak_measurment")
    effect_unit_chain_process_file = _method(_render.effect_unit_chain_process_file, "effect_unit_chain_process_file")
    procces_file = _method(_render.procces_file, "procces_file")

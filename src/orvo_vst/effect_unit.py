"""EffectUnit: one loaded VST 2.x plug-in, bound to a host.

The class is Python over the native unit of ``orvo_vst._effect_unit_native``
(loading, the plug-in's door, its blocks and calls); process() with parameter
automation resolves names, times and display values here (orvo_vst.automation)
before the native render of the array.
"""
import typing

from . import automation as _automation
from ._effect_unit_native import EffectUnit as _NativeUnit
from ._effect_unit_native import interpreter_callbacks
from .effect_rack import EffectRack
from .logger import OrvoLogger
from .vst_exceptions import EffectUnitLoadException

if typing.TYPE_CHECKING:
    import collections.abc

    import numpy

__all__ = ["EffectUnit", "EffectRack", "EffectUnitLoadException", "OrvoLogger", "interpreter_callbacks"]

# Bytes of the unit's text area (_c_string_buff).
_TEXT_AREA_SIZE = 1024

# Calls logged at DEBUG on the logger of the object they are made on.
_logged = OrvoLogger.wrap("DEBUG")


class EffectUnit(_NativeUnit):
    """One loaded VST 2.x plug-in, bound to its host.

    EffectUnit(host, vst_path_lib, sample_rate=44100, block_size=1024, max_channels=16,
               self_buffers=False, *, shell_uid=-1, log_level='WARNING', logger=None)

    The plug-in is opened on construction and closed when the object is destroyed.
    sample_rate lies in 1000..1536000 Hz. The library is loaded, and effOpen, effClose
    and the editor's opcodes are sent, on the host's plug-in thread (one per process);
    every other call runs on the caller's thread."""

    # Native, and private (so not in the native stubs): process() with resolved lanes,
    # the dispatcher's one door and the unit's text area.
    _process_automated: "collections.abc.Callable[..., tuple[numpy.ndarray, typing.Any]]"
    _dispatch_to_c_plugin: "collections.abc.Callable[[int, int, int, int, float], int]"
    _c_string_buff: int

    # Parameter writes and reads are logged at DEBUG on the unit's own logger.
    parameter_value = _logged(_NativeUnit.parameter_value)
    _set_not_normilized_value = _logged(getattr(_NativeUnit, "_set_not_normilized_value"))

    def dispatch(self, opcode: int, index: int = 0, value: int = 0, opt: float = 0.0) -> int:
        """Send one dispatcher opcode without a pointer argument; returns the
        plug-in's answer."""
        return int(self._dispatch_to_c_plugin(opcode, index, value, 0, opt))

    def dispatch_text(self, opcode: int, index: int = 0) -> "tuple[int, bytes]":
        """Send one opcode whose answer the plug-in writes as a text into the
        unit's text area (cleared first); returns (answer, the text's bytes up
        to its first NUL, at most the area's 1024)."""
        import ctypes

        ctypes.memset(self._c_string_buff, 0, _TEXT_AREA_SIZE)
        answer = self._dispatch_to_c_plugin(opcode, index, 0, self._c_string_buff, 0.0)
        return int(answer), ctypes.string_at(self._c_string_buff, _TEXT_AREA_SIZE).split(b"\0", 1)[0]

    # Annotations name their modules in full, as the native stubs do.
    def process(self, audio: "numpy.ndarray", block_size: "int | None" = None,
                inputs: "collections.abc.Sequence[int | None] | None" = None,
                outputs: "collections.abc.Sequence[int] | None" = None,
                sidechain: "numpy.ndarray | None" = None,
                sidechain_inputs: "collections.abc.Sequence[int] | None" = None, *,
                automation: "collections.abc.Mapping[str | int, typing.Any] | None" = None,
                control_interval: int = _automation.CONTROL_INTERVAL, time_unit: str = "seconds",
                curve: str = "linear", bpm: "float | None" = None,
                sent: "dict[str | int, tuple[typing.Any, typing.Any]] | None" = None) -> "numpy.ndarray":
        """Process a NumPy array shaped (channels, frames) of float32 or float64 samples
        block by block (at most block_size frames, default the unit's block size) and
        return a new array (output channels, frames) of the same dtype. float64 runs in
        double precision when the plug-in can; fewer channels than the plug-in's inputs
        are repeated from the first. inputs: the audio channel (or None: silence) feeding
        each plug-in input; outputs: the plug-in outputs returned, in order; sidechain: a
        key array (channels, frames) fed to the plug-in inputs sidechain_inputs names.

        `automation` maps parameter names or indexes to arrays at audio rate (one
        normalised value per frame, sent every `control_interval` frames when it
        changed), breakpoint lists [[time, value], ...] (times in `time_unit`:
        "seconds", "samples", or "beats" at `bpm`; `curve` "linear", "step" or
        "exponential"; sent at every breakpoint and every `control_interval` frames
        along ramps) or job-style settings ({"automation": [...], "normalized":
        False, "fullscale": -30.0, ...}). Blocks are split where values are sent,
        so the result does not depend on `block_size`. `sent`: a dict that receives
        {key: (positions, values)}, every value sent (float32) and the frame it
        applies from (int64), as array.array columns."""
        if automation is None:
            return super().process(audio, block_size, inputs, outputs, sidechain, sidechain_inputs)
        frames = audio.shape[1] if getattr(audio, "ndim", 0) == 2 else None
        lanes, keys = _automation.lanes_for(self, automation, self.sample_rate, frames, time_unit, curve, bpm)
        out, columns = self._process_automated(audio, block_size, lanes, int(control_interval), inputs, outputs,
                                               sidechain, sidechain_inputs)
        if sent is not None:
            sent.update(_automation.sent_by_lane(columns, keys))
        return typing.cast("numpy.ndarray", out)

"""EffectRack: the host object VST 2.x plug-ins talk to.

The class is Python over the native host of ``orvo_vst._effect_rack_native``
(the transport record and the answers to the plug-ins' requests, host_callback);
chain streaming (process_chain_start) is Python here, over ``orvo_vst._chain``.
"""
import typing

from . import _effect_rack_native as _native
from ._chain import ChainStream
from ._effect_rack_native import MAX_SAMPLE_RATE, MIN_SAMPLE_RATE
from ._effect_rack_native import EffectRack as _NativeRack
from .logger import OrvoLogger

if typing.TYPE_CHECKING:
    import collections.abc
    import logging

    import orvo_vst.effect_unit

__all__ = ["EffectRack", "MIN_SAMPLE_RATE", "MAX_SAMPLE_RATE"]

# Calls logged at DEBUG on the logger of the object they are made on.
_logged = OrvoLogger.wrap("DEBUG")


class EffectRack(_NativeRack):
    """Host of VST 2.x plug-ins: sample rate, block size, transport record and the
    answers to every request of the plug-ins bound to it.

    EffectRack(sample_rate, block_size=1024, *, shell_uid=-1, gui_callback=None,
               log_level='WARNING')

    sample_rate lies in MIN_SAMPLE_RATE..MAX_SAMPLE_RATE (1000..1536000 Hz)."""

    # The settings each instance holds as plain attributes, set on construction.
    sample_rate: float
    block_size: int
    bpm: float
    sample_position: float
    gui_callback: "collections.abc.Callable[..., object] | None"
    logger: "logging.Logger"
    _process_chain_stop: bool

    # The built-in answers, the class's own: renders answer the fixed requests
    # natively while EffectRack.host_callback is this very object; replacing it
    # (here or in a subclass) sends every request through the replacement.
    host_callback = _NativeRack.host_callback

    @_logged
    def process_chain_start(self, filename: object, channels: int,
                            plugins_chain: "collections.abc.Sequence[orvo_vst.effect_unit.EffectUnit]",
                            in_blocks_np: "collections.abc.Callable[..., collections.abc.Iterable[typing.Any]]",
                            out_write_cb: "collections.abc.Callable[[typing.Any], object]",
                            frames: int = -1, start: int = 0, stop: "int | None" = None,
                            routes: "collections.abc.Sequence[collections.abc.Mapping[str, typing.Any] | None] | None"
                            = None, sidechain: "typing.Any" = None, *,
                            automation: "collections.abc.Mapping[int, typing.Any] | None" = None,
                            control_interval: int = 32, sent: "dict[int, typing.Any] | None" = None) -> None:
        """Stream blocks from in_blocks_np(filename, blocksize=..., frames=..., start=...,
        stop=..., always_2d=True) through the chain and hand each processed float32
        block (frames, channels) to out_write_cb. routes: one mapping (or None)
        per unit, with "inputs" (the signal channel, or None for silence, feeding
        each plug-in input), "outputs" (the plug-in outputs passed on) and
        "sidechain_inputs" (the plug-in inputs that take the `sidechain` array,
        (frames, channels) in step with the streamed frames, silence after its end).

        `automation` maps chain positions to what EffectUnit.process takes as its
        automation (parameter names or indexes -> arrays or breakpoint lists), with
        times from the stream's first frame; blocks are split where values are sent.
        `sent`: a dict that receives {chain position: {key: (positions, values)}}."""
        self._process_chain_stop = False
        stream = ChainStream(self, plugins_chain, channels, routes, sidechain, automation, control_interval)
        try:
            blocks = in_blocks_np(filename, blocksize=self.block_size, frames=frames, start=start,
                                  stop=stop, always_2d=True)
            for block in blocks:
                out_write_cb(stream.block(block))
                if self._process_chain_stop:
                    break
        finally:
            stream.close(sent)

    @_logged
    def process_chain_stop(self) -> None:
        """Ask a running process_chain_start to stop after its current block."""
        self._process_chain_stop = True


# The native modules answer with this class's host_callback and VST_VERSION.
_native.set_public_class(EffectRack)

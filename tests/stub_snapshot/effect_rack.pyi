"""The host object that VST 2.x plug-ins talk to."""

from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

import orvo_vst.effect_unit


class EffectRack:
    """
    Host of VST 2.x plug-ins: sample rate, block size, transport record and the
    answers to every request of the plug-ins bound to it.

    EffectRack(sample_rate, block_size=1024, *, shell_uid=-1, gui_callback=None,
               log_level='WARNING')

    sample_rate lies in MIN_SAMPLE_RATE..MAX_SAMPLE_RATE (1000..1536000 Hz).
    """

    def __init__(self, sample_rate: float, block_size: int = 1024, **kwargs: Any) -> None: ...

    VST_VERSION: int = 2400

    @property
    def shell_uid(self, /) -> int:
        """
        Unique ID reported to a shell plug-in (audioMasterCurrentId); -1 means none.
        """

    @shell_uid.setter
    def shell_uid(self, value: int | None, /) -> None: ...

    @staticmethod
    def allocate_float_buffer(size: int) -> int:
        """Allocate `size` zero-filled float32 samples; returns the address."""

    @staticmethod
    def allocate_double_buffer(size: int) -> int:
        """
        Allocate `size` float64 samples (contents undefined); returns the address.
        """

    @staticmethod
    def copy_buffer(to_pointer: int, from_pointer: int, size: int) -> None:
        """Copy `size` float32 samples (size x 4 bytes) between two addresses."""

    @staticmethod
    def free_buffer(pointer: int) -> None:
        """Release a buffer made by the allocators; address 0 does nothing."""

    def host_callback(*args, **kwargs) -> Any:
        """
        host_callback(self, plugin: object | None, opcode: object | None, index: object | None, value: object | None, ptr: object | None, opt: object | None) -> object

        Answer one request of a plug-in: returns (result, data), data being None or
        bytes to copy into the plug-in's buffer.
        """

    def process_chain_start(self, filename: object, channels: int, plugins_chain: Sequence[orvo_vst.effect_unit.EffectUnit], in_blocks_np: Callable[..., Iterable[Any]], out_write_cb: Callable[[Any], object], frames: int = -1, start: int = 0, stop: int | None = None, routes: Sequence[Mapping[str, Any] | None] | None = None, sidechain: Any = None, *, automation: Mapping[int, Any] | None = None, control_interval: int = 32, sent: dict[int, Any] | None = None) -> None:
        """
        Stream blocks from in_blocks_np(filename, blocksize=..., frames=..., start=...,
            stop=..., always_2d=True) through the chain and hand each processed float32
            block (frames, channels) to out_write_cb. routes: one mapping (or None)
            per unit, with "inputs" (the signal channel, or None for silence, feeding
            each plug-in input), "outputs" (the plug-in outputs passed on) and
            "sidechain_inputs" (the plug-in inputs that take the `sidechain` array,
            (frames, channels) in step with the streamed frames, silence after its end).

            `automation` maps chain positions to what EffectUnit.process takes as its
            automation (parameter names or indexes -> arrays or breakpoint lists), with
            times from the stream's first frame; blocks are split where values are sent.
            `sent`: a dict that receives {chain position: {key: (positions, values)}}.
        """

    def process_chain_stop(self) -> None:
        """Ask a running process_chain_start to stop after its current block."""

MIN_SAMPLE_RATE: int = 1000

MAX_SAMPLE_RATE: int = 1536000

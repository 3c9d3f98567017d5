"""
The native part of orvo_vst.effect_rack: the host object that VST 2.x plug-ins talk to.
"""

from collections.abc import Sequence
from typing import Any

import numpy


class EffectRack:
    """
    The native part of orvo_vst.effect_rack.EffectRack: the transport record and the
    answers to the plug-ins' requests.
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
        host_callback(self, plugin: int | None, opcode: int | None, index: int | None, value: int | None, ptr: int | None, opt: float | None) -> tuple[int, bytes | None]

        Answer one request of a plug-in: returns (result, data), data being None or
        bytes to copy into the plug-in's buffer.
        """

MIN_SAMPLE_RATE: int = 1000

MAX_SAMPLE_RATE: int = 1536000

def load_block(block: numpy.ndarray, addresses: Sequence[int]) -> None:
    """
    Split a C-contiguous float32 array (frames, channels) into channel blocks.
    """

def store_block(addresses: Sequence[int], frames: int, channels: int) -> numpy.ndarray:
    """Join channel blocks into a new float32 array (frames, channels)."""

def set_public_class(cls: type) -> None:
    """
    Register the public EffectRack class (orvo_vst.effect_rack does, once).
    """

def public_class() -> type | None:
    """
    The registered public EffectRack class, or None before orvo_vst.effect_rack is imported.
    """

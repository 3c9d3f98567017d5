"""
The native side of orvo_vst.render_job: the chunk loop of a file render and the meters.
"""

from collections.abc import Callable, Sequence
import logging
from typing import Annotated, Any, overload

import numpy
from numpy.typing import NDArray

import orvo_vst.effect_rack
import orvo_vst.effect_unit


class LoudnessMeter:
    """Loudness meter to ITU-R BS.1770 / EBU R 128, fed chunk by chunk."""

    def __init__(self, channels: int, sample_rate: float, parallel: bool = False) -> None:
        """
        parallel: feeds of at least 16384 frames count the peaks in a second thread.
        """

    @overload
    def feed(self, frames: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cpu', writable=False)]) -> None:
        """Count a (frames, channels) C-contiguous float32 array."""

    @overload
    def feed(self, frames: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)]) -> None:
        """Count a (frames, channels) C-contiguous float64 array."""

    @overload
    def feed(self, frames: Annotated[NDArray[numpy.int16], dict(shape=(None, None), order='C', device='cpu', writable=False)]) -> None:
        """Count a (frames, channels) C-contiguous int16 array (16-bit PCM)."""

    @overload
    def feed(self, frames: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cpu', writable=False)]) -> None:
        """Count a (frames, channels) C-contiguous int32 array (32-bit PCM)."""

    def feed_planar(self, channels: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cpu', writable=False)]) -> None:
        """
        Count a (channels, frames) C-contiguous float32 array: one row per channel.
        """

    def result(self) -> dict:
        """
        dict: integrated (LUFS), loudness_range (LU), momentary_max and short_term_max
        (LUFS), sample_peak (dBFS), true_peak (dBTP), each -inf when nothing qualifies; frames;
        sample_peak_frame, true_peak_frame: where the peaks are (None for silence).
        """

    def series(self) -> tuple:
        """
        (momentary end times s, momentary LUFS, short-term end times s, short-term LUFS):
        one value per 400 ms or 3 s window, windows 100 ms apart.
        """

    @property
    def channels(self) -> int:
        """Channels per frame."""

    @property
    def sample_rate(self) -> float:
        """Sample rate in Hz."""

    @property
    def frames(self) -> int:
        """Frames fed so far."""

class LevelMeter:
    """The job's level meter (rms_peak_measurment), fed chunk by chunk."""

    def __init__(self, channels: int) -> None:
        """A level meter for frames of `channels` channels."""

    @overload
    def feed(self, frames: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cpu', writable=False)]) -> None:
        """Count a (frames, channels) C-contiguous float32 array."""

    @overload
    def feed(self, frames: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)]) -> None:
        """Count a (frames, channels) C-contiguous float64 array."""

    @overload
    def feed(self, frames: Annotated[NDArray[numpy.int16], dict(shape=(None, None), order='C', device='cpu', writable=False)]) -> None:
        """Count a (frames, channels) C-contiguous int16 array (16-bit PCM)."""

    @overload
    def feed(self, frames: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cpu', writable=False)]) -> None:
        """Count a (frames, channels) C-contiguous int32 array (32-bit PCM)."""

    def levels(self) -> tuple:
        """
        (mean of the blocks' RMS values, largest |sample|, mean square of all samples).
        """

def load_sndfile(path: str) -> None:
    """
    Load libsndfile from `path` (once per process; later calls do nothing).
    """

def sndfile_loaded() -> str | None:
    """The path libsndfile was loaded from, or None."""

def sndfile_version() -> str:
    """libsndfile's version text."""

def available_formats() -> list[str]:
    """Names of the major formats this libsndfile handles."""

def subtype_names() -> list[str]:
    """
    Every subtype name (PCM_16, FLOAT, ...), whether or not a format of this libsndfile holds it.
    """

def check_format(format: str, subtype: str | None = None, endian: str | None = None) -> bool:
    """Whether libsndfile takes this combination."""

def default_subtype(format: str) -> str | None:
    """The usual subtype of a major format, or None."""

def probe_write(format: str, subtype: str, channels: int, samplerate: int) -> str | None:
    """
    libsndfile's complaint about writing such a file (tried in memory), or None.
    """

class AudioFile:
    """An audio file open for reading or writing through libsndfile."""

    @property
    def name(self) -> str:
        """The path it was opened with."""

    @property
    def mode(self) -> str:
        """'r' or 'x' / 'w'."""

    @property
    def samplerate(self) -> int:
        """Sample rate in Hz."""

    @property
    def channels(self) -> int:
        """Channels per frame."""

    @property
    def frames(self) -> int:
        """Frames the file holds (written so far, for a file being written)."""

    @property
    def format(self) -> str:
        """Major format name (WAV, FLAC, ...)."""

    @property
    def subtype(self) -> str:
        """Subtype name (PCM_16, FLOAT, ...)."""

    @property
    def endian(self) -> str:
        """Endian name (FILE, LITTLE, BIG, CPU)."""

    @property
    def closed(self) -> bool:
        """Whether it is closed."""

    def seekable(self) -> bool:
        """Whether it can seek."""

    def tell(self) -> int:
        """The current frame."""

    def seek(self, frames: int, whence: int = 0) -> int:
        """Move to a frame (whence 0 start, 1 current, 2 end); the new frame."""

    def close(self) -> None:
        """Close it (the bytes of a written file are complete once it returns)."""

    def __enter__(self) -> AudioFile: ...

    def __exit__(self, *args) -> None: ...

def open_audio(path: str, mode: str = 'r', samplerate: int | None = None, channels: int | None = None, format: str | None = None, subtype: str | None = None, endian: str | None = None) -> AudioFile:
    """
    Open an audio file: mode 'r' to read, 'x' to create a new file, 'w' to create or replace one.
    """

def meter_file(file: AudioFile, loudness: LoudnessMeter | None, level: LevelMeter | None, dtype: str = 'float64', chunk: int = 65536, parallel: bool = False) -> int:
    """
    Feed the rest of an AudioFile, read in chunks of `dtype`, to the meters; returns the frames read.
    """

def render_file(chain: Sequence[orvo_vst.effect_unit.EffectUnit], in_file: AudioFile | Any | None, out_file: AudioFile | Any, channels: int, block_size: int, progress: Callable[[int, int], object] | None, compensate: bool = False, tail: int = 0, max_tail: int = 0, quiet_frames: int = 0, max_latency: int = 0, logger: logging.Logger | None = None, hosts: Sequence[orvo_vst.effect_rack.EffectRack] = (), bpm: float | None = None, meters: Sequence[LoudnessMeter | LevelMeter] = (), midi: tuple[Any, int, Any, float] | None = None, automation: Sequence[tuple[int, Sequence[tuple]]] | None = None, control_interval: int = 32, sent: list[Any] | None = None, output_rate: int = 0, process_rate: int = 0, src_quality: str = 'vhq', routes: Sequence[tuple | None] | None = None, out_channels: int = -1, dither: bool = False, dither_seed: int = 0) -> tuple[int, int, int, tuple[int, int, int, float, int, int, int]]:
    """
    Render the rest of an open input file through the chain into an open output file;
    midi=(events, end, tempo rows or None, sample rate): the first unit plays the
    (sample position, bytes) events; with in_file None the input is silence of the
    MIDI's length (end frames) at that rate;
    automation=[(chain position, lanes), ...]: parameter lanes set between sub-blocks
    every control_interval frames along ramps (see EffectUnit.process); with a list as
    sent, (chain position, (positions, indexes, values)) of each unit is appended to it;
    process_rate: the rate the units run at (0: the input's), the input converted to it;
    output_rate: the output file's rate (0: the input's), the chain's output converted to
    it; src_quality: qq, lq, mq, hq, vhq;
    routes: None, or per unit None or (inputs, outputs, dual-mono units, open key file);
    out_channels: channels of the output file (-1: those of the input);
    outputs are counted for clipping and non-finite samples and, with dither, integer
    AudioFile outputs of 8 to 24 bits get TPDF dither of one step from a generator
    seeded with dither_seed;
    returns (frames written, latency compensated, tail frames, clips): clips is
    (count, first frame, its channel, peak, non-finite count, first frame, its channel).
    """

def sample_types(in_file: Any, out_file: Any) -> tuple[str, str]:
    """
    (read dtype, write dtype) that effect_unit_chain_process_file would use for these files.
    """

def conversion_built_out() -> str | None:
    """
    None when this build converts sample rates; else why it cannot and how to get it.
    """

"""Loudness of audio files to ITU-R BS.1770 / EBU R 128, beside the job's level.

    from orvo_vst.loudness import measure
    m = measure("mix.wav")
    m.integrated, m.loudness_range, m.true_peak    # LUFS, LU, dBTP
    m.rms_dbfs, m.job_level                        # plain RMS, the job's RMS scale

Three level scales meet here:

- LUFS (integrated, momentary, short-term): K-weighted, gated loudness; a
  full-scale 1 kHz sine in both channels of a stereo file reads about 0 LUFS,
  a mono one about -3 LUFS.
- dBFS / dBTP (rms_dbfs, sample_peak, true_peak): plain signal levels; a
  full-scale sine has an RMS of -3.01 dBFS and a peak of 0 dBFS.
- job level: what ``RenderJob.rms_peak_measurment`` reports and the render
  job's ``"target_rms"`` is compared with: the mean of the RMS of overlapping
  10240-frame blocks, in dB, plus 5.25 dB (a full-scale sine reads +2.24 dB).

The file is read once, piece by piece, natively (no NumPy or soundfile): the
loudness meter counts each piece in the calling thread (its peaks in a
second one) while a helper thread counts the job level and reads the next
piece, all with the interpreter lock released.
"""
import errno
import math
import os
from dataclasses import dataclass, field
from typing import Optional, Tuple

__all__ = ["Loudness", "measure", "JOB_LEVEL_OFFSET_DB"]

JOB_LEVEL_OFFSET_DB = 5.25

# Frames per read: the pieces RenderJob.rms_peak_measurment reads, so that the
# job level sums its blocks in the same order and comes out identical.
CHUNK_FRAMES = 65536

# The sample type to read a subtype in when the meters convert it exactly as
# soundfile's float64 read does (k / 2^15 for 16-bit, k / 2^31 for 24- and
# 32-bit PCM as int32, float samples as they are); anything else is read as
# float64. 16-bit reads skip libsndfile's slow conversion.
_READ_DTYPES = {"PCM_16": "int16", "PCM_24": "int32", "PCM_32": "int32", "FLOAT": "float32"}

_NEG_INF = float("-inf")


@dataclass(frozen=True)
class Loudness:
    """Levels of one audio file; -inf where nothing qualifies (silence, too short)."""

    path: str
    sample_rate: int
    channels: int
    frames: int
    integrated: float  # LUFS, gated (-70 LUFS absolute, -10 LU relative)
    loudness_range: float  # LU, EBU Tech 3342
    true_peak: float  # dBTP (4x oversampled below 96 kHz, 2x from 96 kHz)
    sample_peak: float  # dBFS
    momentary_max: float  # LUFS, loudest 400 ms window
    short_term_max: float  # LUFS, loudest 3 s window
    rms_dbfs: float  # dBFS, RMS of all samples
    job_level: float  # dB, mean of block RMS + 5.25 dB (RenderJob.rms_peak_measurment()[1])
    true_peak_seconds: Optional[float] = None  # where the true peak is; None for silence
    # (end times in s, LUFS) of every 400 ms / 3 s window, 100 ms apart; only with series=True
    momentary: Optional[Tuple[tuple, tuple]] = field(default=None, repr=False, compare=False)
    short_term: Optional[Tuple[tuple, tuple]] = field(default=None, repr=False, compare=False)

    @property
    def seconds(self):
        return self.frames / self.sample_rate

    def as_dict(self):
        """The figures as JSON-ready values: -inf (and nan) become None."""
        out = {"path": self.path, "sample_rate": self.sample_rate, "channels": self.channels,
               "frames": self.frames, "seconds": self.seconds}
        for key in ("integrated", "loudness_range", "true_peak", "sample_peak", "momentary_max",
                    "short_term_max", "rms_dbfs", "job_level", "true_peak_seconds"):
            value = getattr(self, key)
            out[key] = value if value is not None and math.isfinite(value) else None
        return out


def _decibels(amplitude, offset=0.0):
    return 20.0 * math.log10(amplitude) + offset if amplitude > 0 else _NEG_INF


def measure(path, series=False, threads=True):
    """Measures the audio file at `path` in one pass; returns a Loudness.

    With ``series=True`` the result also holds the momentary and short-term
    loudness of every window (for plotting). With ``threads=False`` all the
    work is done in the calling thread: for callers that already keep every
    core busy (batch workers), where helper threads only add contention."""
    from ._render_native import LevelMeter, LoudnessMeter, meter_file
    from ._sndfile import open_read

    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(errno.ENOENT, "audio file not found", path)
    with open_read(path) as f:
        try:
            loudness = LoudnessMeter(f.channels, f.samplerate, parallel=threads)
        except ValueError as exc:
            raise ValueError("%s: %s" % (path, exc)) from None
        level = LevelMeter(f.channels)
        # The helper thread counts the job level and reads the next piece.
        meter_file(f, loudness, level, _READ_DTYPES.get(f.subtype, "float64"), CHUNK_FRAMES, threads)
        rate, channels = f.samplerate, f.channels
    r = loudness.result()
    mean_block_rms, _, mean_square = level.levels()
    where = r["true_peak_frame"]
    extra = {}
    if series:
        times_m, momentary, times_s, short_term = loudness.series()
        extra = {"momentary": (tuple(times_m), tuple(momentary)),
                 "short_term": (tuple(times_s), tuple(short_term))}
    return Loudness(
        path=path, sample_rate=rate, channels=channels, frames=r["frames"],
        integrated=r["integrated"], loudness_range=r["loudness_range"], true_peak=r["true_peak"],
        sample_peak=r["sample_peak"], momentary_max=r["momentary_max"],
        short_term_max=r["short_term_max"],
        rms_dbfs=10.0 * math.log10(mean_square) if mean_square > 0 else _NEG_INF,
        job_level=_decibels(mean_block_rms, JOB_LEVEL_OFFSET_DB),
        true_peak_seconds=None if where is None else where / rate, **extra)

"""
RenderJob: render audio files through chains of VST 2.x plug-ins described by JSON jobs.
"""

import os

import soundfile

import orvo_vst._job
from orvo_vst._job import RenderResult as RenderResult
from orvo_vst.effect_rack import EffectRack as EffectRack
from orvo_vst.effect_unit import EffectUnit as EffectUnit
from orvo_vst.logger import OrvoLogger as OrvoLogger
from orvo_vst.vst_exceptions import (
    VST_ChainWorkException as VST_ChainWorkException
)


class RenderJob:
    """
    Renders audio files through the chain of plug-ins a JSON job describes, with its
    normalisation and render options; procces_file runs one job and returns its RenderResult.
    One RenderJob may serve renders in several threads at once: each render keeps its own state.
    """

    def __init__(self, buffer_size: object = 1024, **kwargs) -> None:
        """
        RenderJob(buffer_size=1024, *, display_info=False, log_level='WARNING', logger=None,
                  progress=None)
        """

    def rms_peak_measurment(self, in_filepath: str | os.PathLike[str]) -> tuple[float, float, float, float]:
        """(mean block RMS, RMS dB (+5.25), peak, peak dB) of an audio file."""

    def effect_unit_chain_process_file(self, chain: list[EffectUnit], in_file: soundfile.SoundFile, out_file: soundfile.SoundFile) -> None:
        """Render an open input file through the chain into an open output file."""

    def procces_file(self, job_file: str | os.PathLike[str], infilepath: str | os.PathLike[str], outfilepath: str | os.PathLike[str]) -> orvo_vst._job.RenderResult:
        """
        Run one job: read the JSON job, normalise if asked, render infilepath into
            outfilepath (written only when the render succeeds); returns what the render did.
        """

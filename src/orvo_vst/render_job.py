"""RenderJob: render audio files through chains of VST 2.x plug-ins described by JSON jobs.

The class is Python over the native file renderer of ``orvo_vst._render_native``
(the chunk loop and the meters). A RenderJob holds its configuration only;
each render is a JobRender of ``orvo_vst.render``, made for it and holding
all it needs and learns. Its operations are logged at DEBUG on its logger.
"""
import math
import os
import time
import typing

from . import render as _render
from .render import RenderResult
from ._render_native import LevelMeter, LoudnessMeter, render_file, sample_types
from .effect_rack import EffectRack
from .effect_unit import EffectUnit
from .logger import OrvoLogger
from .vst_exceptions import VST_ChainWorkException

if typing.TYPE_CHECKING:
    from .jobfile import Job

__all__ = ["RenderJob", "RenderResult", "EffectRack", "EffectUnit", "OrvoLogger", "VST_ChainWorkException"]

# The names this module offered when it was native, kept for their callers.
_LoudnessMeter, _LevelMeter, _render_file, _sample_types = LoudnessMeter, LevelMeter, render_file, sample_types

# Frames per read when measuring a file's level.
_MEASURE_CHUNK = 65536

_logged = OrvoLogger.wrap("DEBUG")   # each call of an operation logged at DEBUG on the job's logger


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
        self.set_up(buffer_size, **kwargs)

    def set_up(self, buffer_size: int = 1024, **kwargs: typing.Any) -> None:
        """The configuration of a new RenderJob(buffer_size=1024, *, display_info=False,
        log_level='WARNING', logger=None, progress=None, strict=False, accept_truncated=False)."""
        self._buffer_size = buffer_size
        self._display_info_after_load = kwargs.get("display_info", False)
        own = OrvoLogger.init("RenderJob", kwargs.get("log_level", "WARNING"))
        self.logger = kwargs["logger"] if "logger" in kwargs else own
        self._progress = kwargs.get("progress")
        self._strict = bool(kwargs.get("strict", False))
        self._accept_truncated = bool(kwargs.get("accept_truncated", False))
        self._keep_automation = bool(kwargs.get("keep_automation", False))
        self._render_options = _render.render_options(
            {key: kwargs[key] for key in _render.render_defaults() if key in kwargs}, "RenderJob")

    def _settings(self) -> "_render.Settings":
        """What each render of this RenderJob is given: its configuration as it stands now."""
        given = getattr(self, "_job_render_options", None)   # {key: value} a caller set
        options = self._render_options.over(given) if given else self._render_options
        return _render.Settings(buffer_size=self._buffer_size, display_info=self._display_info_after_load,
                                progress=self._progress,
                                accept_truncated=getattr(self, "_accept_truncated", False),
                                keep_automation=getattr(self, "_keep_automation", False), options=options,
                                chain_of=lambda json_list, rate: self._effect_unit_chain_create_list(json_list, rate),
                                unit_of=lambda host, rate, entry: self._effect_unit_create(host, rate, **entry),
                                channels_of=lambda chain, in_file: self._effect_unit_chain_channels_range(chain, in_file),
                                process_of=lambda chain, in_file, out_file:
                                self.effect_unit_chain_process_file(chain, in_file, out_file))

    def _render_of(self, job: "typing.Any" = None, folder: "str | None" = None,
                   recorded: bool = True) -> "_render.JobRender":
        """A new JobRender of this RenderJob (`recorded` false: a chain built or a file rendered on its own)."""
        return _render.JobRender(self, self._settings(), job, folder, recorded)

    @_logged
    def _effect_unit_create(self, effect_rack: EffectRack, samplerate: float, **entry: typing.Any) -> EffectUnit:
        """Create and configure one EffectUnit from one plug-in entry of a job."""
        # A rack a render made for its chain carries that render.
        render = getattr(effect_rack, "render", None) if isinstance(effect_rack, _render.RenderRack) else None
        return (render or self._render_of()).create_unit(effect_rack, samplerate, entry)

    @_logged
    def _effect_unit_chain_create_list(self, json_list: "dict[str, typing.Any]",
                                       samplerate: float) -> "list[EffectUnit]":
        """Build the chain of a parsed job: a list of EffectUnit."""
        # A render asks for its own chain with a request that carries it.
        render = getattr(json_list, "render", None) if isinstance(json_list, _render.ChainRequest) else None
        return (render or self._render_of()).chain_from(json_list, samplerate)

    @_logged
    def _effect_unit_chain_channels_range(self, chain: "list[EffectUnit]", in_file: typing.Any) -> range:
        """range(channels) of the file, after checking every unit's inputs and outputs."""
        from ._chain import check_channels

        channels = in_file.channels
        check_channels(chain, channels, VST_ChainWorkException)
        return range(channels)

    @_logged
    def rms_peak_measurment(self, in_filepath: "str | os.PathLike[str]") -> "tuple[float, float, float, float]":
        """(mean block RMS, RMS dB (+5.25), peak, peak dB) of an audio file."""
        from ._render_native import meter_file
        from ._sndfile import open_read

        with open_read(in_filepath) as f:
            meter = LevelMeter(f.channels)
            meter_file(f, None, meter, "float64", _MEASURE_CHUNK)
        rms, peak, _ = meter.levels()
        rms_db = 20.0 * math.log10(rms) + 5.25 if rms > 0 else -math.inf
        peak_db = 20.0 * math.log10(peak / 1.0) if peak > 0 else -math.inf
        self.logger.info("Measured for '%s' - [ RMS: %.2f dB, Peak: %.2f dB ]"
                         % (os.path.basename(in_filepath), rms_db, peak_db))
        return rms, rms_db, peak, peak_db

    @_logged
    def effect_unit_chain_process_file(self, chain: "list[EffectUnit]", in_file: typing.Any,
                                       out_file: typing.Any) -> None:
        """Render an open input file (a soundfile.SoundFile, or the package's own
        audio file) through the chain into an open output file."""
        # A render hands its own chain over with the render it belongs to.
        render = getattr(chain, "render", None) if isinstance(chain, _render.RenderChain) else None
        (render or self._render_of(recorded=False)).process_file(list(chain), in_file, out_file)

    @_logged
    def procces_file(self, job_file: "str | os.PathLike[str] | Job", infilepath: "str | os.PathLike[str]",
                     outfilepath: "str | os.PathLike[str]") -> RenderResult:
        """Run one job: read the JSON job, normalise if asked, render infilepath into
        outfilepath (written only when the render succeeds); returns what the render did.
        `job_file` may also be a job already read and checked (orvo_vst.jobfile.read)."""
        import json

        from .jobfile import Job

        if isinstance(job_file, Job):
            return self.run_parsed_job(job_file.source, job_file, infilepath, outfilepath)
        with open(job_file, "r") as f:
            json_data = json.load(f)
        return self.run_parsed_job(job_file, json_data, infilepath, outfilepath)

    def run_parsed_job(self, job_file: "str | os.PathLike[str] | None", json_data: "dict[str, typing.Any] | Job",
                       infilepath: "str | os.PathLike[str]", outfilepath: "str | os.PathLike[str]",
                       measure: bool = False) -> RenderResult:
        """procces_file for a job already read from `job_file`: the parsed JSON,
        checked here, or a Job (orvo_vst.jobfile.parse), checked when it was read.
        `measure`: the output's loudness is measured while it is written (a job
        that normalises always measures it). Returns the RenderResult."""
        start = time.time()
        render = self.job_render(json_data, job_file)
        self.normalisation_missed = False
        figures = render.run(infilepath, outfilepath, measure)
        # Kept for callers that read it after procces_file (the result says it too).
        self.normalisation_missed = figures.get("normalisation_missed", False)
        elapsed = time.time() - start
        self.logger.info("[ VST CHAIN COMPLITE ] - from %s - saved to - %s "
                         % (os.path.basename(infilepath), os.path.basename(outfilepath)))
        self.logger.info("[ END ] - Elapsed time: [ %.3f | %.3f ]" % (elapsed, elapsed / 60))
        return RenderResult(input=os.fspath(infilepath), output=os.fspath(outfilepath), seconds=elapsed, **figures)

    def job_render(self, job: "dict[str, typing.Any] | Job",
                   job_file: "str | os.PathLike[str] | None" = None) -> "_render.JobRender":
        """The JobRender of a job read from `job_file` (None: from no file): the
        parsed JSON, checked here before any plug-in is loaded or file written,
        or a Job (orvo_vst.jobfile.parse), checked when it was read. Relative
        preset paths in the job start at the job file's folder (a job parsed
        from no file: the current folder)."""
        from .jobfile import Job, parse

        if not isinstance(job, Job):
            job = parse(job, strict=self._strict, source=job_file, logger=self.logger)
        folder = os.getcwd() if job_file is None else os.path.dirname(os.path.abspath(job_file))
        return self._render_of(job, folder)

    def chain_for(self, json_data: "dict[str, typing.Any]", samplerate: float,
                  job_file: "str | os.PathLike[str]") -> "list[EffectUnit]":
        """The chain of a parsed job read from `job_file` (relative preset paths
        start at its folder), built as a render builds it."""
        render = self._render_of(folder=os.path.dirname(os.path.abspath(job_file)))
        section = json_data.get("render", {}) if isinstance(json_data, dict) else {}
        render.options = render.options.over(section if isinstance(section, dict) else {})
        render.checking = True   # no input yet: a MIDI input's tempo map is unknown
        return self._effect_unit_chain_create_list(_render.ChainRequest(json_data, render), samplerate)

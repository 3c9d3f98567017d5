"""One render of a job: a JobRender holds everything the render needs and
learns (the typed job, its options, the chain's automation, routes, source,
meters, figures and warnings) and runs it: into a temporary output renamed
into place only on success, in as many normalisation passes as the job allows.

A RenderJob (orvo_vst.render_job) holds only its configuration, its
Settings, and makes a JobRender for each render, so that one RenderJob may
serve renders in several threads at once.
"""
import dataclasses
import math
import os
import typing

from ._build import ChainBuilder
from ._process import Processing
from ._routes import Routes
from ._source import Sources

__all__ = ["JobRender", "Settings"]


@dataclasses.dataclass(frozen=True)
class Settings:
    """What a RenderJob gives each of its renders: the block size, whether a
    loaded unit's information is logged, the progress callback, whether a
    truncated input only warns, whether the automation sent is kept, and the
    render options (a jobfile.RenderOptions) a job's own "render" section goes over;
    `chain_of(json_list, samplerate)` and `unit_of(host, samplerate, entry)`
    build a chain and a unit the way the RenderJob does; `channels_of(chain,
    in_file)` and `process_of(chain, in_file, out_file)` check the channels and
    render a file through the RenderJob's operations of those names."""
    buffer_size: int
    display_info: typing.Any
    progress: typing.Any
    accept_truncated: bool
    keep_automation: bool
    options: typing.Any
    chain_of: typing.Any = None
    unit_of: typing.Any = None
    channels_of: typing.Any = None
    process_of: typing.Any = None


class JobRender(ChainBuilder, Routes, Sources, Processing):
    """One render: of a typed job (orvo_vst.jobfile.Job) read from `folder`
    (where relative preset and key paths start), or with no job, for a
    chain built or a file rendered on its own (`recorded` false: what the
    render did is not kept for a result)."""

    def __init__(self, runner, settings, job=None, folder=None, recorded=True):
        self.runner = runner      # the RenderJob: its level measurement serves normalisation
        self.settings = settings
        self.logger = runner.logger
        self.job = job
        self.folder = folder
        self.recorded = recorded
        # The job's own "render" section wins over the RenderJob's options.
        self.options = settings.options if job is None else settings.options.over(
            job.render.as_dict(only_given=True))
        # The parsed JSON, read for what the typed job does not carry (the
        # normalisation's limiter settings and the files the render reads).
        self.raw = None if job is None else job.raw
        # {key: entry} of the job's chain (None: no job, or a job without "plugins_list").
        self.entries = None if job is None or "plugins_list" not in self.raw else {
            entry.key: entry.raw for entry in job.entries}
        self.key = None           # the entry being built, named by its errors
        self.meters = ()          # meters fed with the output while it is written
        self.timeline = None      # a MIDI input's events, length and tempo map while it renders
        self.tempo = None         # a MIDI input's tempo map rows, for automation times in beats
        self.automation = []      # (chain position, entry key, {index: name}, lanes) of automated units
        self.sent = ()            # what the automation sent: (entry, name, index, positions, values) rows
        self.checking = False     # a chain built only to be checked (RenderJob.chain_for)
        self.overrides = {}       # {entry key: {name: setting}} put over the job's params (normalisation)
        self.frames = self.latency = self.tail = 0
        self.rate = None
        self.clips = None         # render_file's clips of the output written (see figures)

    def job_entries(self):
        """{key: entry} of the job's "plugins_list" (KeyError when it has none)."""
        if self.entries is None:
            raise KeyError("plugins_list")
        return self.entries

    def run(self, infilepath, outfilepath, measure=False):
        """Render the job into a temporary output, renamed over `outfilepath`
        only when everything succeeded, normalising when the job asks; returns
        the fields of its RenderResult that the render learnt."""
        from ._job import refuse_read_output

        refuse_read_output(self.raw, self.folder, outfilepath)
        plan = None
        if self.normalises():
            from ._normalise import plan as normalisation

            plan = normalisation(self.runner, self.raw, infilepath)
        self.logger.info("[ VST CHAIN START.... ] - %s " % os.path.basename(infilepath))
        if plan is None:
            return self.render_once(infilepath, outfilepath, measure)
        return self.render_passes(infilepath, outfilepath, plan)

    def normalises(self):
        """Whether the job normalises. A job read without its required keys
        (only warned about) fails here with KeyError when its "normalize" has
        no "enable": whether it was given is the one thing the typed job lacks."""
        normalize = self.job.normalize
        if normalize is None:
            return False
        if "enable" not in self.raw["normalize"]:
            raise KeyError("enable")
        return normalize.enable

    def render_once(self, infilepath, outfilepath, measure):
        """The render of a job that does not normalise. A caller that wants the
        output's figures (a batch worker) asks to `measure`: the output is then
        measured while it is written."""
        from ._output import remove_quietly, replace_output, resolve_output
        from ._clips import ClipError

        # A link as output is followed: the file it points to is replaced.
        target = resolve_output(infilepath, outfilepath, in_place=True)
        temp, meters = self.render_to_temporary(infilepath, target, measure)
        figures = self.figures()
        try:
            clipped = self.clip_warnings(outfilepath, figures)
        except ClipError:
            remove_quietly(temp)
            raise
        replace_output(temp, target)
        found = meters[0].result() if meters and meters[0] is not None else {}
        return dict(passes=1, integrated=found.get("integrated"), true_peak=found.get("true_peak"),
                    output_frames_measured=found.get("frames"), warnings=clipped, **figures)

    def render_passes(self, infilepath, outfilepath, plan):
        """The render of a normalising job: in as many passes as its plan
        allows, keeping the output closest to its target."""
        from ._output import remove_quietly, replace_output, resolve_output

        target = resolve_output(infilepath, outfilepath, in_place=True)
        change = plan.first_change
        outputs = []   # (distance to the target, level, temporary file, loudness, figures)
        try:
            for number in range(1, plan.passes + 1):
                self.overrides = plan.first_overrides if number == 1 else plan.overrides(self.raw, change,
                                                                                         self.logger)
                temp, (loudness, levels) = self.render_to_temporary(infilepath, target, True, plan)
                found = loudness.result() if loudness is not None else {"integrated": math.nan,
                                                                         "true_peak": math.nan}
                level = plan.output_level(found, levels.levels())
                distance = abs(level - plan.target) if math.isfinite(level) else math.inf
                outputs.append((distance, level, temp, found, self.figures()))
                self.logger.info("Normalised output, pass %d: integrated loudness %.2f LUFS, true peak %.2f dBTP"
                                 "%s" % (number, found["integrated"], found["true_peak"],
                                         "" if plan.lufs else ", job level %.2f dB" % level))
                if plan.change_db is None or plan.within(level) or not math.isfinite(level):
                    break
                change += plan.target - level   # the measured miss
            best = min(outputs, key=lambda o: o[0])
            clipped = self.clip_warnings(outfilepath, best[4])
            replace_output(best[2], target)
        finally:
            for output in outputs:
                if os.path.exists(output[2]):
                    remove_quietly(output[2])
        found = best[3]
        # What the kept output misses: the loudness target, the true-peak ceiling.
        misses = tuple(plan.misses(best[1], found["true_peak"], len(outputs)))
        for text in misses:
            self.logger.warning(text)
        return dict(passes=len(outputs), level_scale=plan.scale, input_level=plan.input_level,
                    output_level=best[1], normalisation_missed=bool(misses),
                    warnings=misses + clipped,
                    integrated=found.get("integrated"), true_peak=found.get("true_peak"),
                    output_frames_measured=found.get("frames"), **best[4])

    def figures(self):
        """RenderResult's fields of what the last render of the chain did."""
        from ._clips import clip_figures

        figures = dict(frames=self.frames, latency=self.latency, tail_frames=self.tail,
                       automation=self.sent, sample_rate=self.rate)
        figures.update(clip_figures(self.clips))
        return figures

    def clip_warnings(self, target, figures):
        """The output's clips and non-finite samples, warned about (their texts
        returned) or, with "on_clip": "error", refused with a ClipError."""
        from ._clips import clip_warnings

        return clip_warnings(self.logger, self.options.on_clip, target, figures)

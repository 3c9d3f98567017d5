"""The render job behind ``RenderJob``: the JSON job, the chain built from it,
level measurement, the render of one file into a temporary output that is
renamed into place only on success, and normalisation through a limiter.

These functions are the methods of ``orvo_vst.render_job.RenderJob``; the
chunk loop itself is native (``orvo_vst._render_native.render_file``).
"""
import collections.abc
import contextvars
import dataclasses
import math
import os
import time
import typing

if typing.TYPE_CHECKING:
    import soundfile

    from ..effect_unit import EffectUnit
    from ..jobfile import Job

__all__ = ["LIMITER_KEY", "RenderResult"]


def __getattr__(name):
    # The job format's names, from orvo_vst.jobfile (imported when a job is read, not with this module).
    if name == "LIMITER_KEY":
        from ..jobfile import LIMITER_KEY

        return LIMITER_KEY
    if name == "RENDER_DEFAULTS":
        return _render_defaults()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))

# The sample rate of a render from a MIDI file when the job gives none.
MIDI_SAMPLE_RATE = 48000
# A quiet tail ends once every channel stayed below -96 dBFS this long, at most this long.
_QUIET_SECONDS, _MAX_TAIL_SECONDS = 0.1, 30.0
# Latencies beyond this many seconds (or negative) are taken for a plug-in's mistake.
_MAX_LATENCY_SECONDS = 10.0


def _render_defaults():
    """What a file render does beyond streaming frame for frame: the defaults
    of a job's "render" section (the job format's table), which RenderJob's
    keyword arguments of the same names override."""
    from ..jobfile import RENDER, defaults

    return defaults(RENDER)


def render_options(given, where):
    """The render options (a jobfile.RenderOptions) with `given` over the
    defaults; a JobError (a ValueError) naming the key for anything unknown
    or out of range."""
    from ..jobfile import RenderOptions, validate

    validate({"render": given}, source=where)
    return RenderOptions.of(given)


def _tail_frames(chain, tail, rate):
    """(frames of tail, or -1 to render until quiet; at most this many frames)."""
    most = int(_MAX_TAIL_SECONDS * rate)
    if tail == "none":
        return 0, 0
    if tail != "auto":
        return int(round(tail * rate)), 0
    sizes = [unit.tail_size for unit in chain]
    if any(size <= 0 for size in sizes):
        return -1, most          # a unit does not know its tail: listen for it
    return min(sum(size for size in sizes if size >= 2), most), 0


class _Render:
    """What one render of a job needs and learns while it builds and runs its
    chain. It lives in the render's own context (_RENDER), never on the
    RenderJob, which threads (a Dask worker's, for one) may share."""

    def __init__(self, folder=None, options=None, meters=()):
        self.folder = folder      # where relative preset paths start (the job file's folder)
        self.key = None           # the entry being built, named by its errors
        self.options = options    # the render options of this job (None: the RenderJob's)
        self.meters = meters      # meters fed with the output while it is written
        self.timeline = None      # a MIDI input's events, length and tempo map while it renders
        self.tempo = None         # a MIDI input's tempo map rows, for automation times in beats
        self.automation = []      # (chain position, entry key, {index: name}, lanes) of automated units
        self.sent = ()            # what the automation sent: (entry, name, index, positions, values) rows
        self.checking = False     # a chain built only to be checked (chain_for)
        self.entries = None       # {key: entry} of the chain being rendered (its channel keys)
        self.overrides = {}       # {entry key: {name: setting}} put over the job's params (normalisation)
        self.frames = self.latency = self.tail = 0
        self.rate = None
        self.clips = None         # render_file's clips of the output written (see _render_figures)


_RENDER = contextvars.ContextVar("orvo_vst_render", default=None)


@dataclasses.dataclass(frozen=True)
class RenderResult:
    """What one render of a job did (RenderJob.procces_file's answer).

    Levels are in dB on the scale `level_scale` names ("LUFS" for a loudness
    target, "dB (job level)" for an RMS target; None when the job does not
    normalise): `input_level` as the normalisation measured the input,
    `output_level` for the output it kept. `integrated` (LUFS) and
    `true_peak` (dBTP) are the output's, when it was measured (a normalising
    job, or a render asked to measure); None otherwise."""

    input: str
    output: str
    frames: int                   # frames written
    latency: int                  # frames of chain latency compensated
    tail_frames: int              # frames rendered after the input (the tail)
    passes: int                   # renders made (more than one when normalising in passes)
    seconds: float                # wall-clock time of the whole job
    level_scale: "str | None" = None
    input_level: "float | None" = None
    output_level: "float | None" = None
    normalisation_missed: bool = False
    integrated: "float | None" = None
    true_peak: "float | None" = None
    output_frames_measured: "int | None" = None   # frames the output meters saw
    warnings: "tuple[str, ...]" = ()               # what the output misses, one text each
    # With RenderJob(keep_automation=True): every automated value sent, as
    # (entry, parameter name, index, positions, values) rows (array.array
    # columns: int64 sample positions, float32 normalised values).
    automation: "tuple[tuple, ...]" = ()
    sample_rate: "float | None" = None             # the render's sample rate
    # Finite output samples at or beyond full scale (|x| >= 1.0 for integer
    # outputs, > 1.0 for float ones): how many, where the first is, and the
    # peak |x| of the finite samples.
    clips: int = 0
    first_clip_frame: "int | None" = None
    first_clip_channel: "int | None" = None
    peak: "float | None" = None
    # Output samples that are NaN or infinite, counted apart from the clips.
    non_finite: int = 0
    first_non_finite_frame: "int | None" = None
    first_non_finite_channel: "int | None" = None


# Entry keys that restore a unit's state, applied before its "params".
_STATE_KEYS = ("preset", "state", "program")

# Frames per read when measuring a file's level.
_MEASURE_CHUNK = 65536


def set_up(self, buffer_size=1024, **kwargs):
    """The attributes of a new RenderJob(buffer_size=1024, *, display_info=False,
    log_level='WARNING', logger=None, progress=None, strict=False, accept_truncated=False)."""
    from ..logger import OrvoLogger

    self._buffer_size = buffer_size
    self._display_info_after_load = kwargs.get("display_info", False)
    own = OrvoLogger.init("RenderJob", kwargs.get("log_level", "WARNING"))
    self.logger = kwargs["logger"] if "logger" in kwargs else own
    self._progress = kwargs.get("progress")
    self._strict = bool(kwargs.get("strict", False))
    self._accept_truncated = bool(kwargs.get("accept_truncated", False))
    self._keep_automation = bool(kwargs.get("keep_automation", False))
    self._render_options = render_options({key: kwargs[key] for key in _render_defaults() if key in kwargs},
                                          "RenderJob")


# ---------------------------------------------------------------- chain building

def effect_unit_create(self, effect_rack, samplerate, **entry):
    """Create and configure one EffectUnit from one plug-in entry of a job."""
    from ..effect_unit import EffectUnit
    from ..logger import OrvoLogger

    from ..jobfile import ENTRY, SETTING, check_entry, defaults, setting_sets_nothing

    record = None
    if "plugin" in entry and "path" not in entry:
        # A plug-in by name or unique id, found through the catalogue.
        from ..catalogue import entry_record

        record, shell_uid = entry_record(entry)
        entry = dict(entry, path=record.path, shell_uid=shell_uid)
        if record.inputs is not None and record.outputs is not None:
            # Maps naming channels the catalogued plug-in lacks fail before it loads.
            from .._chain import check_counts

            render = _RENDER.get()
            check_counts(record.name, entry, record.inputs, record.outputs, render and render.key)
    check_entry(entry)
    given = dict(defaults(ENTRY), **entry)
    path, shell_uid, max_channels = given["path"], given["shell_uid"], given["max_channels"]
    params = entry.get("params", {})
    unset = defaults(SETTING)
    logger = self.logger
    unit = EffectUnit(effect_rack, path, samplerate, block_size=self._buffer_size,
                      max_channels=max_channels, self_buffers=True, shell_uid=shell_uid,
                      logger=logger, log_level=logger.level)
    if record is not None:
        record.check_unit(unit)   # the file may have been replaced since it was catalogued
    if any(key in entry for key in _STATE_KEYS):
        from ..presets import apply_entry_state

        render = _RENDER.get()
        apply_entry_state(unit, entry, (render and render.folder) or os.getcwd(),
                          name=render and render.key)
    for name, setting in params.items():
        if "automation" in setting and "value" not in setting:
            continue   # set by its envelope from the render's first frame
        if setting_sets_nothing(setting):
            continue   # a typo ("valeu"): left as the plug-in has it, as the job's warning says
        # A display value beyond the parameter's range is warned about by parameter_value itself.
        setting = dict(unset, **setting)
        unit.parameter_value(name=name, normalized=setting["normalized"], value=setting["value"],
                             fullscale=setting["fullscale"], l=setting["l"])
    logger.info("LOADED VST PLUGIN: %s " % (unit.name,))
    if self._display_info_after_load:
        OrvoLogger.current_level(logger, "\n\n" + str(unit.info()))
    return unit


def effect_unit_chain_create_list(self, json_list, samplerate):
    """Build the chain of a parsed job: a list of EffectUnit."""
    from ..effect_rack import EffectRack

    render = _RENDER.get() or _Render()
    token = _RENDER.set(render)
    try:
        return _chain_of(self, EffectRack, json_list, samplerate, render)
    finally:
        _RENDER.reset(token)


def _chain_of(self, EffectRack, json_list, samplerate, render):

    logger = self.logger
    host = EffectRack(samplerate, self._buffer_size, logger=logger, log_level=logger.level)
    chain = []
    render.automation = []   # a chain built again (a normalisation pass) resolves its own
    for key, entry in json_list["plugins_list"].items():
        if not isinstance(entry, collections.abc.Mapping):
            raise TypeError("a plug-in entry must be a JSON object, not %s" % type(entry).__name__)
        render.key = key   # named by errors of the entry's state keys
        if render.overrides.get(key):
            entry = dict(entry, params={**entry.get("params", {}), **render.overrides[key]})
        try:
            chain.append(self._effect_unit_create(host, samplerate, **entry))
            _automation_of(self, render, key, entry, chain[-1], len(chain) - 1, samplerate)
        except Exception as exc:
            # The command line names the entry at fault.
            from ..jobfile import ENTRY_ATTR

            try:
                setattr(exc, ENTRY_ATTR, key)
            except AttributeError:
                pass
            raise
    return chain


def _automation_of(self, render, key, entry, unit, position, rate):
    """Resolves the automated parameters of `entry` (built into `unit`, at
    `position` in the chain) into native lanes kept on the render: names to
    indexes, times to sample positions, display values to normalised ones."""
    from ..automation import envelope_lane
    from ..jobfile import key_path

    settings = [(name, s) for name, s in entry.get("params", {}).items() if "automation" in s]
    if not settings:
        return
    options = _options(self, render)
    names, lanes = {}, []
    indexes = unit.parameters_indexes_dict
    for name, setting in settings:
        index = indexes[name]   # KeyError: an unknown parameter, named by the caller
        if render.checking and setting.get("time_unit") == "beats" and options.bpm is None:
            continue   # beats through a MIDI input's tempo map: resolved when it renders
        where = key_path(("params", name, "automation"))
        lanes.append(envelope_lane(unit, index, setting, rate, tempo=render.tempo, bpm=options.bpm,
                                   where=where))
        names[index] = name
    render.automation.append((position, key, names, lanes))


def effect_unit_chain_channels_range(self, chain, in_file):
    """range(channels) of the file, after checking every unit's inputs and outputs."""
    from .._chain import check_channels
    from ..vst_exceptions import VST_ChainWorkException

    channels = in_file.channels
    check_channels(chain, channels, VST_ChainWorkException)
    return range(channels)


# ---------------------------------------------------------------- levels

def rms_peak_measurment(self, in_filepath: "str | os.PathLike[str]") -> "tuple[float, float, float, float]":
    """(mean block RMS, RMS dB (+5.25), peak, peak dB) of an audio file."""
    from .._render_native import LevelMeter, meter_file
    from .._sndfile import open_read

    with open_read(in_filepath) as f:
        meter = LevelMeter(f.channels)
        meter_file(f, None, meter, "float64", _MEASURE_CHUNK)
    rms, peak, _ = meter.levels()
    rms_db = 20.0 * math.log10(rms) + 5.25 if rms > 0 else -math.inf
    peak_db = 20.0 * math.log10(peak / 1.0) if peak > 0 else -math.inf
    self.logger.info("Measured for '%s' - [ RMS: %.2f dB, Peak: %.2f dB ]"
                     % (os.path.basename(in_filepath), rms_db, peak_db))
    return rms, rms_db, peak, peak_db


# ---------------------------------------------------------------- rendering

def effect_unit_chain_process_file(self, chain: "list[EffectUnit]", in_file: "soundfile.SoundFile",
                                   out_file: "soundfile.SoundFile") -> None:
    """Render an open input file through the chain into an open output file."""
    render = _RENDER.get()
    options = _options(self, render)   # a job's own options, when a job renders
    meters = render.meters if render is not None else ()
    written, latency, tail_done, clips = _process_file(self, chain, in_file, out_file, options, meters)
    if render is not None:
        render.frames, render.latency, render.tail = written, latency, tail_done
    else:
        # A job says what its output misses; a caller's own file is told here.
        text = _non_finite_text(getattr(out_file, "name", "the output"), _clip_figures(clips))
        if text is not None:
            self.logger.warning(text + ": " + _NON_FINITE_ADVICE)


def _process_file(self, chain, in_file, out_file, options, meters):
    """Render an open input file through the chain into an open output file
    with these render options, feeding `meters` with the output; returns
    (frames written, latency compensated, tail frames, clips)."""
    from .._chain import check_distinct

    render = _RENDER.get()
    channels, rate, midi, routing, in_file = _render_source(self, chain, in_file, out_file, options, render)
    check_distinct(list(chain))
    tail, max_tail = _tail_frames(chain, options.tail, rate)
    automated = render.automation if render is not None else []
    sent = [] if automated and getattr(self, "_keep_automation", False) else None
    every = _render_units(chain, routing)
    start = in_file.tell() if in_file is not None and in_file.seekable() else 0   # the render reads from here on
    written, latency, tail_done, clips = _render_activated(
        self, chain, every, routing, in_file, out_file, options, meters, channels, rate, midi,
        tail, max_tail, automated, sent)
    if render is not None:
        render.rate = rate
        render.sent = _sent_rows(automated, sent)
    if in_file is not None:
        # Input frames read: without a conversion, the frames written before the tail.
        converted = in_file.samplerate != rate or in_file.samplerate != out_file.samplerate
        read = in_file.tell() - start if converted and in_file.seekable() else written - tail_done
        _check_input_read(self, in_file, start, read)
    if render is not None:
        render.clips = clips
    if latency:
        self.logger.debug("Latency compensated: %d samples" % latency)
    if tail_done:
        self.logger.debug("Tail rendered: %d samples (%.3f s)" % (tail_done, tail_done / rate))
    return written, latency, tail_done, clips


def _render_source(self, chain, in_file, out_file, options, render):
    """What the chain renders from: (channels, rate the chain runs at, MIDI
    playback or None, channel routing or None, input file or None)."""
    from .._chain import wants_routes

    timeline = render.timeline if render is not None else None
    entries = render.entries if render is not None and render.entries is not None else {}
    routing = None
    if timeline is None and wants_routes(list(entries.values()), options.channels):
        channels, midi = in_file.channels, None
        rate = options.process_rate or in_file.samplerate   # the rate the chain runs at
        routing = _channel_routes(self, chain, entries, in_file, out_file, options)
    elif timeline is None:
        channels = len(self._effect_unit_chain_channels_range(chain, in_file))
        # The chain runs at the process rate; tails and latencies count its frames.
        rate = options.process_rate or in_file.samplerate
        midi = None
        if chain:
            _log_dropped(self.logger, chain[-1].output_channels, channels)
    else:
        # The instrument plays the MIDI file over silence of its length (no
        # input file); the units after it take its outputs.
        from .._chain import check_channels
        from ..vst_exceptions import VST_ChainWorkException

        channels, rate = out_file.channels, int(timeline.sample_rate)
        check_channels(chain[1:], channels, VST_ChainWorkException)
        midi = (timeline.events, timeline.end, None if options.bpm is not None else timeline.tempo, rate)
        in_file = None
    return channels, rate, midi, routing, in_file


def _render_units(chain, routing):
    """Every unit of the render in the renderer's order: a dual-mono
    position's lanes in its place."""
    return list(chain) if routing is None else [
        lane for unit, route in zip(chain, routing.routes)
        for lane in (route[2] if route is not None and route[2] else (unit,))]


def _render_activated(self, chain, every, routing, in_file, out_file, options, meters, channels,
                      rate, midi, tail, max_tail, automated, sent):
    """Run the native render with every unit resumed and processing (when
    the options activate them), stopping and suspending them and closing the
    routing afterwards; returns (written, latency, tail frames, clips)."""
    from .._render_native import render_file as _render_file

    # Each unit's host: it answers the unit's requests natively during the
    # render when it is a plain EffectRack, and carries the transport.
    hosts = [unit.host for unit in every]
    activated = []
    try:
        if options.activate:
            for unit in every:
                unit.resume()
                activated.append(unit)
                unit.start_process()
        extra = {} if routing is None else {"routes": routing.routes, "out_channels": routing.out_channels}
        return _render_file(
            chain, in_file, out_file, channels, _block_size(self), self._progress,
            compensate=options.compensate_latency, tail=tail, max_tail=max_tail,
            quiet_frames=int(_QUIET_SECONDS * rate), max_latency=int(_MAX_LATENCY_SECONDS * rate),
            logger=self.logger, hosts=hosts, bpm=options.bpm, meters=meters, midi=midi,
            automation=[(position, lanes) for position, _, _, lanes in automated] or None,
            control_interval=options.control_interval, sent=sent,
            dither=options.dither == "tpdf" and _is_native(out_file),
            dither_seed=options.dither_seed,
            **_rate_arguments(options, in_file, out_file), **extra)
    finally:
        for unit in reversed(activated):
            unit.stop_process()
            unit.suspend()
        if routing is not None:
            routing.close()


def _rate_arguments(options, in_file, out_file):
    """render_file's conversion arguments: the rate the plug-ins run at (a
    file input's; a MIDI input already plays at it), the output's rate (a
    file input's output keeps the input's unless "output_rate" is given, as
    it always did, whatever rate an output opened by the caller says) and
    the conversion quality."""
    if in_file is None:
        return dict(output_rate=out_file.samplerate, src_quality=options.src_quality)
    converts = options.process_rate or options.output_rate
    return dict(process_rate=options.process_rate or 0,
                output_rate=out_file.samplerate if converts else 0,
                src_quality=options.src_quality)


def output_rate_of(options, input_rate):
    """The output's sample rate: "output_rate", else the input's (a MIDI
    input's: its "sample_rate")."""
    return int(options.output_rate or input_rate)


def _sent_rows(automated, sent):
    """(entry, parameter name, index, positions, values) rows of what the
    render's automation sent (`sent`: render_file's per-unit columns)."""
    import array

    rows = []
    for position, (positions, indexes, values) in sent or ():
        _, key, names, _ = next(a for a in automated if a[0] == position)
        for index, name in names.items():
            chosen = [i for i, x in enumerate(indexes) if x == index]
            rows.append((key, name, index, array.array("q", (positions[i] for i in chosen)),
                         array.array("f", (values[i] for i in chosen))))
    return tuple(rows)


class _Routing:
    """The routes of one render: the renderer's route per position (with the
    dual-mono lanes made and the key files opened) and the output's channels."""

    def __init__(self, routes, out_channels, files):
        self.routes, self.out_channels, self.files = routes, out_channels, files

    def close(self):
        for f in self.files:
            f.close()
        self.files = []


def _log_dropped(logger, width, kept):
    """The INFO line saying which channels of the chain's last signal the output file drops."""
    if width > kept:
        logger.info("The chain gives %d channels; the output file keeps the first %d (channels %d..%d are "
                    "dropped; \"render\": {\"channels\": \"chain\"} keeps them all)"
                    % (width, kept, kept, width - 1))


def _channel_routes(self, chain, entries, in_file, out_file, options):
    """The _Routing of a render whose entries (or output) ask for channel
    routes: the plan checked against the units and the file, dual-mono lanes
    made, sidechain files opened and checked; what the output drops and how
    each key fits the input are logged at INFO."""
    from .._chain import plan_routes
    from ..jobfile import JobError, key_path
    from ..vst_exceptions import VST_ChainWorkException

    keys = list(entries) or [None] * len(chain)
    listed = list(entries.values()) or [{}] * len(chain)
    plan = plan_routes(chain, listed, keys, in_file.channels, options.channels,
                       VST_ChainWorkException)
    if plan.out_channels != out_file.channels:
        raise ValueError("the output file has %d channels, but the chain's routes give %d: open it with %d"
                         % (out_file.channels, plan.out_channels, plan.out_channels))
    _log_dropped(self.logger, plan.width, plan.out_channels)
    render = _RENDER.get()
    folder = (render and render.folder) or os.getcwd()
    routes, files = list(plan.routes), []
    try:
        for i, (unit, entry, key) in enumerate(zip(chain, listed, keys)):
            where = key_path(("plugins_list", key, "sidechain"))
            if plan.lanes[i]:
                lanes = [unit] + [self._effect_unit_create(unit.host, unit.sample_rate, **entry)
                                  for _ in range(plan.lanes[i] - 1)]
                self.logger.info("VST [%s] runs as %d instances, one per channel (dual mono)"
                                 % (unit.name, len(lanes)))
                routes[i] = ((), None, tuple(lanes), None)
            side = plan.sidechains[i]
            if side is None:
                continue
            if not side.get("file"):
                raise JobError('%s: a sidechain needs its "file" (or a batch manifest\'s "sidechain" column)'
                               % where)
            path = os.path.join(folder, side["file"])
            from .._sndfile import AudioFileError, open_read

            try:
                key_file = open_read(path)
            except (OSError, AudioFileError) as exc:
                raise JobError("%s › file: cannot read the key file %s (%s): check the path (taken from the "
                               "job file's folder)" % (where, path, exc)) from None
            files.append(key_file)
            if unit.sample_rate != in_file.samplerate:
                raise JobError("%s: a sidechain is read at the input's rate, but render › process_rate runs "
                               "the plug-ins at %d Hz: leave process_rate out, or convert the input and the "
                               "key to that rate first" % (where, unit.sample_rate))
            if key_file.samplerate != in_file.samplerate:
                raise JobError("%s › file: the key file %s has a sample rate of %d Hz, the input %s %d Hz: "
                               "resample the key to the input's rate" % (where, path, key_file.samplerate,
                                                                         in_file.name, in_file.samplerate))
            main = in_file.frames - in_file.tell() if in_file.seekable() else -1
            if main >= 0 and key_file.frames != main:
                self.logger.info("Sidechain of VST [%s]: the key %s has %d frames, the input %d: %s"
                                 % (unit.name, os.path.basename(path), key_file.frames, main,
                                    "padded with silence" if key_file.frames < main
                                    else "cut to the input's length"))
            feed, chosen, _, _ = routes[i]
            routes[i] = (feed, chosen, None, key_file)
    except BaseException:
        for f in files:
            f.close()
        raise
    return _Routing(routes, plan.out_channels, files)


def _is_native(file):
    from .._render_native import AudioFile

    return isinstance(file, AudioFile)


def _check_input_read(self, in_file, start, read):
    """An input that ends before the frames its header announces (a damaged
    or cut compressed file) fails the render, or with accept_truncated only
    warns, naming both figures. `read` frames were read from frame `start` on."""
    if not in_file.seekable() or start + read >= in_file.frames:
        return
    read, announced = start + read, in_file.frames
    text = ("input %s ends after %d of the %d frames its header announces (the file is damaged or cut short)"
            % (in_file.name, read, announced))
    if not getattr(self, "_accept_truncated", False):
        raise InputTruncatedError(text + ": nothing was written; to render the frames that can be read, pass "
                                  "--accept-truncated (RenderJob(accept_truncated=True))")
    self.logger.warning(text + ": rendered the %d frames read, as accept_truncated asks" % read)


class InputTruncatedError(ValueError):
    """An input file holds fewer frames than its header announces."""


def _render_midi_to_temporary(self, render, json_data, infilepath, target, measure=False, plan=None):
    """_render_to_temporary for a MIDI input: the job's first entry (an instrument)
    plays it at the job's "sample_rate"; the output has the chain's channels."""
    from ._output import output_format
    from ..features import check_rates
    from ..midi import read_midi_file

    options = _options(self, render)
    rate = options.sample_rate or MIDI_SAMPLE_RATE
    if int(rate) != rate:
        raise ValueError("render.sample_rate %r: a MIDI input renders at a whole number of Hz" % (rate,))
    rate = int(rate)
    out_rate = output_rate_of(options, rate)
    # The instrument plays at the process rate when one is given; the output
    # is converted to the output rate (by default "sample_rate").
    rate = int(options.process_rate or rate)
    check_rates(rate, out_rate)
    wanted = options.midi_channels
    timeline = read_midi_file(infilepath, rate, None if wanted is None else [c - 1 for c in wanted])
    for text in timeline.warnings:
        self.logger.warning(text)
    render.tempo = timeline.tempo if options.bpm is None else None   # automation times in beats
    from .._chain import ROUTE_KEYS, wants_routes

    routed = [key for key, entry in json_data["plugins_list"].items()
              if isinstance(entry, dict) and wants_routes([entry])]
    if routed or options.channels not in ("input", "chain"):
        raise ValueError("%s is a MIDI file: channel routes (%s) and a fixed render › channels apply to audio "
                         "inputs; render the instrument first, then the effects from its output (entries with "
                         "routes: %s)" % (infilepath, ", ".join(ROUTE_KEYS), ", ".join(map(str, routed)) or "none"))
    chain = self._effect_unit_chain_create_list(json_data, rate)
    first = chain[0]
    if not first.is_instrument:
        raise ValueError("%s is a MIDI file: the first entry of plugins_list plays it and must be an "
                         "instrument, but VST [%s] is not one; put an instrument first"
                         % (infilepath, first.name))
    channels = chain[-1].output_channels
    if channels < 1:
        raise ValueError("VST [%s] has no outputs: a MIDI render needs a chain that ends in audio"
                         % chain[-1].name)
    if plan is not None:
        plan.check_limiter(json_data, chain)
    fmt, subtype, note = output_format(target, "FLOAT", channels=channels, samplerate=out_rate,
                                       wanted=options.subtype)
    if note:
        self.logger.info(note)
    meters = _output_meters(channels, out_rate, plan) if measure else None
    temp = _render_into_temporary(self, render, chain, None, target, (out_rate, channels, fmt, subtype), meters,
                                  timeline)
    return temp, meters


def _block_size(self):
    """The job's block size as an int, checked before anything is sized with it."""
    import operator

    n = operator.index(self._buffer_size)
    if not 1 <= n <= 2 ** 31 - 1:
        raise ValueError("buffer_size must lie in 1..%d frames, not %d" % (2 ** 31 - 1, n))
    return n


def _check_file_rate(path, rate):
    """A file whose sample rate no plug-in may be given is refused before
    anything loads, with the rate and the range."""
    from ..effect_rack import MAX_SAMPLE_RATE, MIN_SAMPLE_RATE

    if not MIN_SAMPLE_RATE <= rate <= MAX_SAMPLE_RATE:
        raise ValueError("input file %s has a sample rate of %s Hz, outside the %d..%d Hz that plug-ins "
                         "are given: resample it first (for example sox IN -r 48000 OUT)"
                         % (path, rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE))


def _file_rates(path, input_rate, options):
    """(the rate the plug-ins run at, the output's rate) for an input file at
    `input_rate`: "process_rate" and "output_rate" when given. Only a rate
    the plug-ins run at must lie in the range plug-ins are given."""
    rate = int(options.process_rate or input_rate)
    if rate == input_rate:
        _check_file_rate(path, input_rate)
    else:
        from ..effect_rack import MAX_SAMPLE_RATE, MIN_SAMPLE_RATE

        if not MIN_SAMPLE_RATE <= rate <= MAX_SAMPLE_RATE:
            raise ValueError("render.process_rate %d Hz lies outside the %d..%d Hz that plug-ins are given: "
                             "choose a rate in that range" % (rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE))
    from ..features import check_rates

    out_rate = output_rate_of(options, input_rate)
    check_rates(input_rate, rate, out_rate)
    return rate, out_rate


def _render_to_temporary(self, json_data, infilepath, target, measure=False, plan=None, render=None):
    """Build the job's chain for the input and render it into a temporary file
    beside `target`; returns (its path, the output's meters or None). Nothing
    is left behind when it fails. `render`: the render's own state (a new one
    when None), which learns what the render did."""
    render = render or _Render()
    token = _RENDER.set(render)
    try:
        return _render_in(self, render, json_data, infilepath, target, measure, plan)
    finally:
        _RENDER.reset(token)


def _options(self, render):
    """The render options of this render: its job's, else the RenderJob's
    (a jobfile.RenderOptions)."""
    if render is not None and render.options is not None:
        return render.options
    given = getattr(self, "_job_render_options", None)   # {key: value} a caller set
    return self._render_options.over(given) if given else self._render_options


def _render_in(self, render, json_data, infilepath, target, measure, plan):
    from .._sndfile import open_read
    from ..midi import is_midi_file
    from ._output import output_format

    if is_midi_file(infilepath):
        return _render_midi_to_temporary(self, render, json_data, infilepath, target, measure, plan)
    options = _options(self, render)
    with open_read(infilepath) as in_file:
        rate, out_rate = _file_rates(infilepath, in_file.samplerate, options)
        fmt, subtype, note = output_format(target, in_file.subtype, channels=in_file.channels,
                                           samplerate=out_rate, wanted=options.subtype)
        if note:
            self.logger.info(note)
        chain = self._effect_unit_chain_create_list(json_data, rate)
        if plan is not None:
            plan.check_limiter(json_data, chain)
        render.entries = json_data["plugins_list"]
        channels = in_file.channels
        out_mode = options.channels
        if out_mode != "input":
            from .._chain import plan_routes
            from ..vst_exceptions import VST_ChainWorkException

            channels = plan_routes(chain, list(render.entries.values()), list(render.entries), in_file.channels,
                                   out_mode, VST_ChainWorkException).out_channels
            if channels != in_file.channels:
                fmt, subtype, note = output_format(target, in_file.subtype, channels=channels,
                                                   samplerate=out_rate, wanted=options.subtype)
        meters = _output_meters(channels, out_rate, plan) if measure else None
        temp = _render_into_temporary(self, render, chain, in_file, target,
                                      (out_rate, channels, fmt, subtype), meters)
    return temp, meters


def _output_meters(channels, rate, plan):
    """(loudness meter, level meter) for an output; the loudness meter is None
    below its lowest rate unless a loudness target needs it."""
    from .._render_native import LevelMeter, LoudnessMeter

    try:
        loudness = LoudnessMeter(channels, rate)
    except ValueError:
        if plan is not None and plan.lufs:
            raise
        loudness = None   # only informative here: none below the meter's lowest rate
    return loudness, LevelMeter(channels)


def _render_into_temporary(self, render, chain, in_file, target, shape, meters, timeline=None):
    """Renders the chain (from the open `in_file`, or the MIDI `timeline` when
    it is None) into a new temporary file beside `target` of `shape` (rate,
    channels, format, subtype), feeding `meters`; returns its path. Nothing is
    left behind when it fails."""
    from .._files import temporary_output
    from .._sndfile import open_write

    rate, channels, fmt, subtype = shape
    temp = temporary_output(target)
    try:
        # Not synced when closed: see _replace.
        with open_write(temp, rate, channels, fmt, subtype) as out_file:
            render.meters = tuple(m for m in meters or () if m is not None)
            render.timeline = timeline
            try:
                self.effect_unit_chain_process_file(chain, in_file, out_file)
            finally:
                render.meters = ()
                render.timeline = None
    except BaseException as exc:
        told = _write_failure(exc, temp, target)
        _remove_quietly(temp)
        if told is not None:
            raise told from exc
        raise
    return temp


def _write_failure(exc, temp, target):
    """What an error of the output file means (a full disk, a folder that
    may not be written...), as an OSError naming `target`; None for others."""
    from .._sndfile import AudioFileError

    if not isinstance(exc, (OSError, AudioFileError)) or isinstance(exc, FileNotFoundError):
        return None
    from .._files import write_failure

    return write_failure(temp, target, exc)


def _replace(temp, target):
    """Moves the finished `temp` to `target`. When that replaces an existing
    file (the input itself, for one), `temp` reaches the disk first, so that a
    machine that stops right after cannot leave neither file; a new output is
    not synced (a crash then loses only that output, like any program's)."""
    from .._files import give_mode

    give_mode(temp, target)   # the mode of the file it replaces, else the umask's
    if os.path.lexists(target):
        fd = os.open(temp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    os.replace(temp, target)


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _render_job_file(self, render, json_data, infilepath, outfilepath, plan=None, measure=False):
    """Render the job into a temporary output, renamed over `outfilepath`
    only when everything succeeded; with a normalisation plan, in as many
    passes as it allows, keeping the output closest to its target. Returns
    the fields of its RenderResult that the render learnt."""
    from ._output import resolve_output

    # A link as output is followed: the file it points to is replaced.
    target = resolve_output(infilepath, outfilepath, in_place=True)
    if plan is None:
        # A caller that wants the output's figures (a batch worker) asks to
        # measure: the output is then measured while it is written.
        temp, meters = _render_to_temporary(self, json_data, infilepath, target, measure, render=render)
        figures = _render_figures(render)
        try:
            clipped = _check_clipping(self, render, outfilepath, figures)
        except ClipError:
            _remove_quietly(temp)
            raise
        _replace(temp, target)
        found = meters[0].result() if meters and meters[0] is not None else {}
        return dict(passes=1, integrated=found.get("integrated"), true_peak=found.get("true_peak"),
                    output_frames_measured=found.get("frames"), warnings=clipped, **figures)
    change = plan.first_change
    outputs = []   # (distance to the target, level, temporary file, loudness, figures)
    try:
        for number in range(1, plan.passes + 1):
            render.overrides = plan.first_overrides if number == 1 else plan.overrides(json_data, change,
                                                                                       self.logger)
            temp, (loudness, levels) = _render_to_temporary(self, json_data, infilepath, target, True, plan, render)
            found = loudness.result() if loudness is not None else {"integrated": math.nan,
                                                                     "true_peak": math.nan}
            level = plan.output_level(found, levels.levels())
            distance = abs(level - plan.target) if math.isfinite(level) else math.inf
            outputs.append((distance, level, temp, found, _render_figures(render)))
            self.logger.info("Normalised output, pass %d: integrated loudness %.2f LUFS, true peak %.2f dBTP"
                             "%s" % (number, found["integrated"], found["true_peak"],
                                     "" if plan.lufs else ", job level %.2f dB" % level))
            if plan.change_db is None or plan.within(level) or not math.isfinite(level):
                break
            change += plan.target - level   # the measured miss
        best = min(outputs, key=lambda o: o[0])
        clipped = _check_clipping(self, render, outfilepath, best[4])
        _replace(best[2], target)
    finally:
        for output in outputs:
            if os.path.exists(output[2]):
                _remove_quietly(output[2])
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


def files_read(json_data, folder):
    """[(place in the job, name as the job gives it, path)] of the files
    besides the input that a render of the parsed job `json_data` reads: each
    entry's preset and sidechain key file (a relative name starts at
    `folder`, the job file's)."""
    from ..jobfile import key_path

    entries = json_data.get("plugins_list") if isinstance(json_data, dict) else None
    found = []
    for key, entry in (entries.items() if isinstance(entries, dict) else ()):
        if not isinstance(entry, dict):
            continue
        side = entry.get("sidechain")
        for place, name in ((("preset",), entry.get("preset")),
                            (("sidechain", "file"), side.get("file") if isinstance(side, dict) else None)):
            if isinstance(name, str) and name:
                found.append((key_path(("plugins_list", key) + place), name, os.path.join(folder, name)))
    return found


def refuse_read_output(json_data, folder, outfilepath):
    """OutputError when `outfilepath` (links followed, hard links included)
    is a file the render reads besides its input (see files_read): writing
    it would replace what the render reads."""
    from ._output import OutputError

    real = os.path.realpath(outfilepath)
    if not os.path.exists(real):
        return
    for place, name, path in files_read(json_data, folder):
        if os.path.exists(path) and os.path.samefile(path, real):
            raise OutputError("output %s is the file %s names (%s), which the render reads: choose another "
                              "output" % (outfilepath, place, name))


def chain_for(self, json_data, samplerate, job_file):
    """The chain of a parsed job read from `job_file` (relative preset paths
    start at its folder), built as a render builds it."""
    section = json_data.get("render", {}) if isinstance(json_data, dict) else {}
    render = _Render(folder=os.path.dirname(os.path.abspath(job_file)),
                     options=self._render_options.over(section if isinstance(section, dict) else {}))
    render.checking = True   # no input yet: a MIDI input's tempo map is unknown
    token = _RENDER.set(render)
    try:
        return self._effect_unit_chain_create_list(json_data, samplerate)
    finally:
        _RENDER.reset(token)


def _render_figures(render):
    figures = dict(frames=render.frames, latency=render.latency, tail_frames=render.tail,
                   automation=render.sent, sample_rate=render.rate)
    figures.update(_clip_figures(render.clips))
    return figures


def _clip_figures(clips):
    """RenderResult's clip fields from render_file's clips tuple (None: none known)."""
    if clips is None:
        return {}
    count, frame, channel, peak, bad, bad_frame, bad_channel = clips
    return dict(clips=count, first_clip_frame=frame if count else None,
                first_clip_channel=channel if count else None, peak=peak, non_finite=bad,
                first_non_finite_frame=bad_frame if bad else None,
                first_non_finite_channel=bad_channel if bad else None)


class ClipError(ValueError):
    """An output that clipped or holds NaN or infinite samples, when the job's "on_clip" is "error"."""


def _clip_text(target, figures):
    """What the clipping of the output `target` was, in one line; None when it did not clip."""
    count = figures.get("clips") or 0
    if not count:
        return None
    peak = figures["peak"]
    db = 20.0 * math.log10(peak) if peak > 0 and math.isfinite(peak) else math.inf
    return ("output %s clipped: %d sample%s at or beyond full scale, the first at frame %d (channel %d); "
            "peak %.4g (%+.2f dBFS)" % (target, count, "" if count == 1 else "s", figures["first_clip_frame"],
                                         figures["first_clip_channel"] + 1, peak, db))


_NON_FINITE_ADVICE = ("a plug-in of the chain put them out: find it by rendering the chain's entries one at a "
                      "time, and check its settings")


def _non_finite_text(target, figures):
    """What the output `target` holds that is not a number, in one line; None when every sample is finite."""
    count = figures.get("non_finite") or 0
    if not count:
        return None
    return ("output %s has %d sample%s not a number or infinite (NaN, inf), the first at frame %d (channel %d); "
            "PCM outputs hold NaN as their most negative sample and infinities at full scale, float outputs "
            "keep them, codec outputs take silence and full scale"
            % (target, count, "" if count == 1 else "s", figures["first_non_finite_frame"],
               figures["first_non_finite_channel"] + 1))


def _check_clipping(self, render, target, figures):
    """Says how the output clipped and which of its samples are not finite: a
    warning each, or with "on_clip": "error" a ClipError (the output is then
    not kept). Returns the warning texts (a tuple)."""
    clipped, bad = _clip_text(target, figures), _non_finite_text(target, figures)
    if _options(self, render).on_clip == "error" and (clipped or bad):
        raise ClipError("; ".join(t for t in (clipped, bad) if t) + ": nothing was written, as on_clip \"error\" "
                        "asks; " + ("lower the level before the output (a limiter last in the chain, or less "
                                    "gain), or write a float output (--subtype FLOAT)" if clipped else
                                    _NON_FINITE_ADVICE))
    if clipped:
        self.logger.warning(clipped + ": lower the level before the output (a limiter last in the chain, or less "
                            "gain)")
    if bad:
        self.logger.warning(bad + ": " + _NON_FINITE_ADVICE)
    return tuple(t for t in (clipped, bad) if t)


def procces_file(self, job_file: "str | os.PathLike[str] | Job", infilepath: "str | os.PathLike[str]",
                 outfilepath: "str | os.PathLike[str]") -> RenderResult:
    """Run one job: read the JSON job, normalise if asked, render infilepath into
    outfilepath (written only when the render succeeds); returns what the render did.
    `job_file` may also be a job already read and checked (orvo_vst.jobfile.read)."""
    import json

    from ..jobfile import Job

    if isinstance(job_file, Job):
        return run_parsed_job(self, job_file.source, job_file, infilepath, outfilepath)
    with open(job_file, "r") as f:
        json_data = json.load(f)
    return run_parsed_job(self, job_file, json_data, infilepath, outfilepath)


def run_parsed_job(self, job_file, json_data, infilepath, outfilepath, measure=False):
    """procces_file for a job already read from `job_file`: the parsed JSON,
    checked here, or a Job (orvo_vst.jobfile.parse), checked when it was read.
    `measure`: the output's loudness is measured while it is written (a job
    that normalises always measures it). Returns the RenderResult."""
    start = time.time()
    from ..jobfile import Job, parse

    if not isinstance(json_data, Job):
        # The whole job is checked before any plug-in is loaded or file written.
        json_data = parse(json_data, strict=self._strict, source=job_file, logger=self.logger)
    job, json_data = json_data, json_data.raw
    # The job's "render" section wins over the RenderJob's own options.
    # Relative preset paths in the job start at the job file's folder (a job
    # parsed from no file: the current folder).
    folder = os.getcwd() if job_file is None else os.path.dirname(os.path.abspath(job_file))
    refuse_read_output(json_data, folder, outfilepath)
    render = _Render(folder=folder, options=self._render_options.over(job.render.as_dict(only_given=True)))
    token = _RENDER.set(render)
    self.normalisation_missed = False
    try:
        plan = None
        if "normalize" in json_data and json_data["normalize"]["enable"]:
            from ._normalise import plan as normalisation

            plan = normalisation(self, json_data, infilepath)
        self.logger.info("[ VST CHAIN START.... ] - %s " % os.path.basename(infilepath))
        figures = _render_job_file(self, render, json_data, infilepath, outfilepath, plan, measure)
    finally:
        _RENDER.reset(token)
    # Kept for callers that read it after procces_file (the result says it too).
    self.normalisation_missed = figures.get("normalisation_missed", False)
    elapsed = time.time() - start
    self.logger.info("[ VST CHAIN COMPLITE ] - from %s - saved to - %s "
                     % (os.path.basename(infilepath), os.path.basename(outfilepath)))
    self.logger.info("[ END ] - Elapsed time: [ %.3f | %.3f ]" % (elapsed, elapsed / 60))
    return RenderResult(input=os.fspath(infilepath), output=os.fspath(outfilepath), seconds=elapsed, **figures)

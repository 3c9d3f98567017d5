"""The job format: every key a job file may hold, its type, default and
meaning, and the checks a job goes through before any plug-in is loaded.

The renderer, the batch runner and the command line share this module, and
the README's job reference is the text of :func:`reference`.

    warnings = validate(job, strict=False, source="job.json")   # or raises JobError

An unknown key is a warning naming where it is and the closest known key (an
error with ``strict``, and always inside "normalize" and "render"). A value of
the wrong type or outside its range is always an error. :func:`validate`
collects every problem and raises one :class:`JobError` that lists them all.
It does not load plug-ins or open files: the entry test of chain building
(:func:`check_entry`, with its fixed messages) runs where the units are made,
and the channel maps are checked against the plug-ins' counts there (or
against the catalogue's, before loading). :func:`channel_limit_message` words
the rule of a unit's own pointer arrays for callers that drive units through
them; file renders give a wider plug-in arrays of its size.
"""
import dataclasses
import functools
import math
import os
import textwrap
import typing

from ._effect_rack_native import MAX_SAMPLE_RATE, MIN_SAMPLE_RATE
from .vst_exceptions import closest

__all__ = [
    "JobError", "LIMITER_KEY", "MAX_JOB_CHANNELS", "MAX_TAIL_SECONDS", "ENTRY_ATTR", "SEP",
    "load", "validate", "check", "reference", "check_entry", "entry_fault", "describe_entry_error",
    "channel_limit_message", "key_path", "shown", "closest", "defaults", "read", "parse",
    "Job", "Entry", "Setting", "Sidechain", "Normalize", "Limiter", "RenderOptions",
    "setting_sets_nothing",
]

SEP = " › "
# The chain entry that normalisation adjusts unless "normalize" › "limiter" names another.
LIMITER_KEY = "FabFilter Pro-L 2 (0)"
# Most inputs or outputs a plug-in of a job may have (the size of a job unit's channel arrays).
MAX_JOB_CHANNELS = 15
# Longest tail a job may ask for, in seconds.
MAX_TAIL_SECONDS = 86400
# Sample positions a render counts in (int64), and the longest beat a MIDI
# file's tempo can make (0xFFFFFF microseconds), in seconds.
MAX_POSITION = 2 ** 63 - 1
SLOWEST_MIDI_BEAT = 16.777215
# Attribute the job runner may set on an exception raised while building one
# entry's unit, holding that entry's key, so that messages can name the entry.
ENTRY_ATTR = "job_entry"


class JobError(ValueError):
    """A job that cannot run as written. ``problems`` lists each problem in
    the order met; the message lists them all (prefixed with ``source``, the
    job file's name, when known). ``warnings`` holds what validation would
    have warned about besides."""

    def __init__(self, problems, source=None, warnings=()):
        self.problems = [problems] if isinstance(problems, str) else list(problems)
        self.source = None if source is None else str(source)
        self.warnings = list(warnings)  # found beside the errors (texts as validate returns them)
        super().__init__(_listing(self.problems, self.source))


def _listing(problems, source):
    if len(problems) == 1:
        return ("%s: %s" % (source, problems[0])) if source else problems[0]
    head = ("%s has %d problems:" % (source, len(problems))) if source else \
        ("the job has %d problems:" % len(problems))
    return "\n  ".join([head] + problems)


def key_path(path):
    """("plugins_list", "Comp", "params") -> "plugins_list › Comp › params"."""
    return SEP.join(str(p) for p in path) if path else "the job"


def shown(value):
    """A JSON value as a message shows it: null, true, the string "x", 1.5, a list."""
    if value is None:
        return "null"
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, str):
        return 'the string "%s"' % (value if len(value) <= 40 else value[:37] + "...")
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, (list, tuple)):
        return "a list"
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
        return repr(value)
    if isinstance(value, int):
        text = str(value) if abs(value) < 10 ** 30 else "a %d-digit number" % len(str(abs(value)))
        return text
    return type(value).__name__


# ---------------------------------------------------------------- value checks
# Each returns None when the value is fine, else what was expected ("a number").

def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _finite(v):
    if not _is_number(v):
        return False
    try:
        return math.isfinite(v)
    except OverflowError:  # an integer beyond every float
        return False


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _boolean(v):
    ok = v is True or v is False or (_is_number(v) and v in (0, 1))
    return None if ok else "true or false (or 1/0)"


def _number(v):
    return None if _finite(v) else "a finite number"


def _db_range(low, high, unit):
    def check(v):
        if _finite(v) and low <= v <= high:
            return None
        return "a number from %g to %g %s" % (low, high, unit)
    return check


def _non_negative(v):
    return None if _finite(v) and v >= 0 else "a finite number of at least 0"


def _fullscale(v):
    return None if _finite(v) and v != 0 else "a finite number other than 0"


def _string(v):
    return None if isinstance(v, str) else "a string"


def _name(v):
    return None if isinstance(v, str) and v else "a non-empty string"


def _name_or_null(v):
    return None if v is None or (isinstance(v, str) and v) else "a parameter name (a string) or null"


def _plugin(v):
    return None if (isinstance(v, str) and v) or _is_int(v) else \
        "a plug-in name or unique id (a string, or an integer)"


def _integer(v):
    return None if _is_int(v) else "an integer"


def _channels(v):
    if _is_int(v) and 1 <= v <= MAX_JOB_CHANNELS:
        return None
    text = "a whole number from 1 to %d" % MAX_JOB_CHANNELS
    if _is_int(v) and v > MAX_JOB_CHANNELS:
        text += (" (jobs allow at most %d channels per plug-in; the Python API, "
                 "EffectUnit(..., max_channels=N), takes larger counts)" % MAX_JOB_CHANNELS)
    return text


def _program(v):
    return None if _is_int(v) and v >= 0 else "a program number (an integer of at least 0)"


def _passes(v):
    return None if _is_int(v) and v >= 1 else "a whole number of at least 1"


def _base64(v):
    if isinstance(v, str):
        import binascii
        import base64

        try:
            base64.b64decode(v, validate=True)
            return None
        except (binascii.Error, ValueError):
            pass
    return "base64 text (what EffectUnit.get_state() returns, base64-encoded)"


def _tail(v):
    if v in ("none", "auto") or (_finite(v) and 0 <= v <= MAX_TAIL_SECONDS):
        return None
    return '"none", "auto" or a number of seconds from 0 to %d (a day)' % MAX_TAIL_SECONDS


def _bpm(v):
    return None if v is None or (_finite(v) and v > 0) else "a tempo in beats per minute above 0, or null"


# Rates a render runs at or writes: those plug-ins are given, which the
# resampler converts between and every writable container holds.
_RATES = "from %d to %d" % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE)


def _sample_rate(v):
    if v is None or (_finite(v) and MIN_SAMPLE_RATE <= v <= MAX_SAMPLE_RATE):
        return None
    return "a sample rate in Hz %s, or null" % _RATES


def _converted_rate(v):
    if v is None or (_is_int(v) and MIN_SAMPLE_RATE <= v <= MAX_SAMPLE_RATE):
        return None
    return "a whole number of Hz %s, or null" % _RATES


# libsoxr's quality recipes, from quick cubic to very high (28 bits).
SRC_QUALITIES = ("qq", "lq", "mq", "hq", "vhq")


def _src_quality(v):
    return None if v in SRC_QUALITIES else "one of %s" % ", ".join('"%s"' % q for q in SRC_QUALITIES)


def _midi_channels(v):
    if v is None or (isinstance(v, list) and v and all(
            isinstance(c, int) and not isinstance(c, bool) and 1 <= c <= 16 for c in v)):
        return None
    return "a list of MIDI channels 1..16, or null"


def _automation(v):
    ok = isinstance(v, list) and v and all(
        isinstance(p, list) and len(p) == 2 and all(_finite(x) for x in p) for p in v)
    return None if ok else "a non-empty list of [time, value] breakpoints (finite numbers)"


def _time_unit(v):
    return None if v in ("seconds", "beats", "samples") else '"seconds", "beats" or "samples"'


def _curve(v):
    return None if v in ("linear", "step", "exponential") else '"linear", "step" or "exponential"'


def _control_interval(v):
    return None if _is_int(v) and 1 <= v <= 65536 else "a whole number of frames from 1 to 65536"


def _input_map(v):
    if isinstance(v, list) and all(c is None or (_is_int(c) and c >= 0) for c in v):
        return None
    return "a list with one signal channel (a whole number from 0) or null (silence) per plug-in input"


def _distinct_channels(v, repeated, wanted):
    """None for a non-empty list of distinct channel numbers; else `repeated`
    (for a list naming one twice) or `wanted` (what the list should be)."""
    if isinstance(v, list) and v and all(_is_int(c) and c >= 0 for c in v):
        return None if len(set(v)) == len(v) else repeated
    return wanted


def _output_map(v):
    return _distinct_channels(v, "a list of distinct plug-in outputs (duplicate outputs: each output may go on once)",
                              "a non-empty list of plug-in outputs (whole numbers from 0)")


def _key_inputs(v):
    return _distinct_channels(v, "a list of distinct plug-in inputs (each key input named once)",
                              "a non-empty list of the plug-in inputs that take the key (whole numbers from 0)")


def _upmix(v):
    return None if v in (None, "duplicate", "silence") else '"duplicate", "silence" or null'


def _out_channels(v):
    if v in ("input", "chain") or (_is_int(v) and v >= 1):
        return None
    return '"input", "chain" or a number of channels (at least 1)'


def _subtype(v):
    if v is None:
        return None
    if isinstance(v, str) and v:
        from ._sndfile import subtype_names

        names = subtype_names()
        if v in names:
            return None
        return "a sample subtype: one of %s, or null" % " ".join(names)
    return "a sample subtype name (PCM_16, PCM_24, FLOAT, ...), or null"


def _dither(v):
    return None if v in ("none", "tpdf") else '"none" or "tpdf"'


def _on_clip(v):
    return None if v in ("warn", "error") else '"warn" or "error"'


def _seed(v):
    return None if _is_int(v) and 0 <= v < 2 ** 64 else "an integer from 0 to 2**64 - 1"


# ---------------------------------------------------------------- the format

class Key:
    """One key of the job format. ``kind`` and ``default`` are the texts the
    reference shows; ``check`` judges a value (see above). An object has
    either fixed ``keys`` (``unknown`` says whether a key not among them is a
    "warning" or an "error") or free member names, each holding ``members``."""

    def __init__(self, name, kind, default, meaning, check=None, keys=(), members=None,
                 unknown="warning", member_label=None):
        self.name, self.kind, self.default, self.meaning = name, kind, default, meaning
        self.check = check
        self.keys = {k.name: k for k in keys}
        self.members = members
        self.unknown = unknown
        self.member_label = member_label

    @property
    def is_object(self):
        return bool(self.keys) or self.members is not None

    @property
    def value(self):
        """The value an absent key takes: the reference's default read as
        JSON ("8" -> 8, "null" -> None); None where it is a text ("none",
        "required", "the defaults below")."""
        import json

        try:
            return json.loads(self.default)
        except ValueError:
            return None


def defaults(form):
    """{key: value an absent key takes} of an object of the format (RENDER,
    ENTRY...): the one place where the job's defaults come from."""
    return dict(_defaults(form))


@functools.lru_cache(maxsize=None)
def _defaults(form):
    return {name: key.value for name, key in form.keys.items() if not key.is_object}


SETTING = Key(
    "NAME", "object", "", "How to set one parameter, named as the plug-in reports it "
    "(`orvo-vst info PLUGIN` lists the names). Settings apply in file order.",
    keys=[
        Key("value", "number", "0.0",
            "The value to set: the normalised value (0..1) when \"normalized\" is true, else the "
            "value as the plug-in displays it (for example -20 for -20 dB). A setting with neither "
            "\"value\" nor \"automation\" but an unknown key (a typo such as \"valeu\") leaves the "
            "parameter as the plug-in has it.", _number),
        Key("normalized", "boolean (or 1/0)", "true",
            "true: \"value\" is the normalised value, written directly. false: \"value\" is a "
            "displayed value, reached by searching the normalised range.", _boolean),
        Key("fullscale", "number, not 0", "1.0",
            "For displayed values: the displayed value at the end of the parameter's range "
            "(30.0 for a gain of 0..30 dB, -60.0 for a threshold of 0..-60 dB); the search "
            "starts from value / fullscale.", _fullscale),
        Key("l", "string", "\"dB\"", "Unit label of a displayed value; informative only.", _string),
        Key("automation", "list of [time, value]", "none",
            "An envelope over the render: breakpoints in time order, values normalised (0..1) "
            "or, with \"normalized\": false, displayed values (each found once, before the "
            "render, as \"value\" would be). Before the first breakpoint its value holds, after "
            "the last the last. Sent at each breakpoint's sample and, along a ramp, every "
            "render › control_interval frames. A time must give a sample position within 64 bits.",
            _automation),
        Key("time_unit", "\"seconds\", \"beats\" or \"samples\"", "\"seconds\"",
            "Unit of the automation's times; beats are quarter notes at render › bpm, or "
            "through the MIDI input's tempo map.", _time_unit),
        Key("curve", "\"linear\", \"step\" or \"exponential\"", "\"linear\"",
            "How the automation moves between breakpoints a and b: a straight line; a held until "
            "b's time; or geometric, a x (b / a)^t, when both are above 0 (a straight line when "
            "either is 0).", _curve),
    ])

SIDECHAIN = Key(
    "sidechain", "object", "none",
    "A second audio file (the key) fed to some of the plug-in's inputs, sample for sample in "
    "step with the main input; the key is delayed by the latency of the plug-ins before this "
    "one, padded with silence or cut to the main input's length, and must have its sample rate.",
    keys=[
        Key("file", "string", "required (or a batch manifest's \"sidechain\" column)",
            "The key's audio file; a relative path is taken from the job file's folder.", _name),
        Key("inputs", "list of inputs", "required",
            "The plug-in inputs that take the key's channels, in order (a mono key feeds them all).",
            _key_inputs),
    ], unknown="error")

ENTRY = Key(
    "ENTRY", "object", "", "One plug-in of the chain. The entry key is a free name (it names "
    "the entry in messages); the key \"%s\" marks the limiter that normalisation "
    "adjusts." % LIMITER_KEY,
    keys=[
        Key("path", "string", "\"\"", "File of the plug-in (a .so). A relative path is taken "
            "from the current folder, not the job file's.", _string),
        Key("plugin", "string or integer", "none",
            "Instead of \"path\": the plug-in's name or unique id (four characters or an "
            "integer), found in the catalogue of `orvo-vst scan`; \"path\" wins when both are "
            "given.", _plugin),
        Key("shell_uid", "integer", "-1",
            "Unique id of the plug-in to pick inside a shell plug-in; -1 picks none.", _integer),
        Key("max_channels", "integer 1..%d" % MAX_JOB_CHANNELS, "8",
            "Most inputs or outputs the unit's own pointer arrays take when the Python API drives "
            "it (jobs allow at most %d); a file render gives a wider plug-in pointer arrays of its "
            "own size." % MAX_JOB_CHANNELS, _channels),
        Key("preset", "string", "none",
            "An .fxp or .fxb preset file loaded right after the plug-in is made (a relative path "
            "is taken from the job file's folder).", _name),
        Key("state", "string", "none",
            "A saved state (base64 of EffectUnit.get_state()), applied after \"preset\".", _base64),
        Key("program", "integer >= 0", "none",
            "Program (built-in preset) number chosen after \"state\".", _program),
        Key("params", "object", "{}",
            "Parameter name -> setting, applied after \"preset\", \"state\" and \"program\", in "
            "file order.", members=SETTING, member_label="NAME"),
        Key("inputs", "list of channels or null", "none",
            "Which signal channel feeds each plug-in input, in input order (null: silence; inputs "
            "past the list get silence). Without it the signal's channels feed the inputs from the "
            "first, repeated when the plug-in has more inputs.", _input_map),
        Key("outputs", "list of outputs", "none",
            "Which plug-in outputs become the signal after the plug-in, in order. Without it every "
            "output goes on.", _output_map),
        Key("upmix", "\"duplicate\", \"silence\" or null", "null",
            "Inputs beyond the signal's channels: \"duplicate\" repeats the signal's channels (a "
            "mono signal on every input; also what null does), \"silence\" leaves them silent.",
            _upmix),
        Key("dual_mono", "boolean (or 1/0)", "false",
            "For a plug-in with fewer inputs than the signal has channels: run one instance per "
            "channel, each taking its channel on every input and giving its first output.",
            _boolean),
        SIDECHAIN,
    ])

LIMITER = Key(
    "limiter", "object", "the defaults below",
    "Which chain entry normalisation adjusts, and its parameter names.",
    keys=[
        Key("entry", "string", "\"%s\"" % LIMITER_KEY, "Key of the limiter's entry in "
            "\"plugins_list\".", _name),
        Key("gain", "string", "\"Gain\"", "Parameter raised (as a displayed value in dB) when the "
            "input is too quiet.", _name),
        Key("output_level", "string", "\"Output Level\"", "Parameter lowered (as a displayed value "
            "in dB) when the input is too loud.", _name),
        Key("bypass", "string or null", "\"Bypass\"", "Parameter set to 0.0 (bypass off) before a "
            "correction (null: the limiter has none).", _name_or_null),
        Key("ceiling", "string or null", "null", "Parameter that receives \"true_peak\" (null: none).",
            _name_or_null),
    ], unknown="error")

NORMALIZE = Key(
    "normalize", "object", "absent: no normalisation",
    "Bring the output toward a target level by adjusting the limiter entry once, from a "
    "measurement of the input.",
    keys=[
        Key("enable", "boolean (or 1/0)", "required",
            "Normalisation runs only when true.", _boolean),
        Key("target_rms", "number, dB", "required unless target_lufs",
            "Target on the job level scale: the mean RMS of overlapping 10240-frame blocks "
            "(channels pooled) in dB, plus 5.25 dB; a full-scale sine reads +2.24.",
            _number),
        Key("error_db", "number >= 0, dB", "required",
            "Tolerance: no correction when the measured level lies within target +/- error_db.",
            _non_negative),
        Key("target_lufs", "number -70..0, LUFS", "none",
            "Integrated loudness target (ITU-R BS.1770); replaces the target_rms rule.",
            _db_range(-70.0, 0.0, "LUFS")),
        Key("true_peak", "number -70..0, dBTP", "none",
            "True-peak ceiling handed to the limiter's \"ceiling\" parameter (which target_lufs "
            "jobs must name); an output above it is reported as missing the target.",
            _db_range(-70.0, 0.0, "dBTP")),
        Key("passes", "integer >= 1", "1",
            "Renders at most this many times, correcting the gain by the measured miss.", _passes),
        LIMITER,
    ], unknown="error")

RENDER = Key(
    "render", "object", "the defaults below", "How the file is rendered.",
    keys=[
        Key("compensate_latency", "boolean (or 1/0)", "true",
            "Drop the latency the plug-ins report, so the output lines up with the input.",
            _boolean),
        Key("tail", "\"none\", \"auto\" or seconds", "\"none\"",
            "What follows the input's end: nothing, the plug-ins' reported tail (or until the "
            "output falls silent, at most 30 s), or this many seconds (at most a day).", _tail),
        Key("bpm", "number > 0 or null", "null",
            "Tempo reported to plug-ins that ask for the transport (null: no transport).", _bpm),
        Key("activate", "boolean (or 1/0)", "false",
            "Resume and start every plug-in before the first block, stop and suspend it after "
            "the last.", _boolean),
        Key("sample_rate", "number %d..%d or null" % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE), "null",
            "Sample rate of a render whose input is a MIDI file, which has none of its own "
            "(null: 48000).", _sample_rate),
        Key("midi_channels", "list of 1..16 or null", "null",
            "MIDI channels of a MIDI input that the instrument plays (null: all).", _midi_channels),
        Key("output_rate", "integer Hz %d..%d or null" % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE), "null",
            "Sample rate of the output: the chain's output is converted to it (null: the input's "
            "rate, or a MIDI input's \"sample_rate\"). The output has exactly round(frames * "
            "output_rate / rate) frames and no added delay.", _converted_rate),
        Key("process_rate", "integer Hz %d..%d or null" % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE), "null",
            "Sample rate the plug-ins run at: the input is converted to it and the output back "
            "to the input's rate, or to \"output_rate\" (null: the input's rate). Latency and "
            "tails count frames at this rate.", _converted_rate),
        Key("src_quality", "\"qq\", \"lq\", \"mq\", \"hq\" or \"vhq\"", "\"vhq\"",
            "Quality of the sample-rate conversions (libsoxr's recipes, from quick cubic to very "
            "high).", _src_quality),
        Key("control_interval", "integer 1..65536", "32",
            "Frames between two values sent along an automation ramp (the blocks are split "
            "there, so the result does not depend on the block size).", _control_interval),
        Key("channels", "\"input\", \"chain\" or a number", "\"input\"",
            "Channels of the output file: as many as the input has, every channel the last plug-in "
            "gives, or the first N of them.", _out_channels),
        Key("subtype", "subtype name or null", "null",
            "Sample format of the output: PCM_16, PCM_24, PCM_32, FLOAT, DOUBLE, ... (null: the input's, "
            "or the container's usual one when it cannot hold it).", _subtype),
        Key("dither", "\"none\" or \"tpdf\"", "\"none\"",
            "TPDF dither of one step at the final conversion to an integer output of 24 bits or fewer "
            "(other outputs are written without).", _dither),
        Key("dither_seed", "integer >= 0", "0",
            "Seed of the dither's generator: the same seed gives the same output.", _seed),
        Key("on_clip", "\"warn\" or \"error\"", "\"warn\"",
            "What output samples at or beyond full scale, and NaN or infinite ones, do: a warning "
            "naming their count and the first, or a failed render that leaves no output.", _on_clip),
    ], unknown="error")

PLUGINS_LIST = Key(
    "plugins_list", "object", "required",
    "The chain: one entry per plug-in, processed in file order (the first entry gets the input).",
    members=ENTRY, member_label="ENTRY")

JOB = Key("job", "object", "", "A job file.", keys=[NORMALIZE, RENDER, PLUGINS_LIST])


# ---------------------------------------------------------------- reading and validation

def load(path):
    """The parsed job file at `path`, read as the runner reads it (the
    platform's default text encoding, standard JSON); a file that is not
    valid JSON raises JobError naming the file, the place and what to do."""
    import json

    try:
        with open(path) as f:
            return json.load(f)
    except json.JSONDecodeError as exc:
        raise JobError("not valid JSON: %s at line %d, column %d; fix the syntax there "
                       "(`python3 -m json.tool FILE` checks it)" % (exc.msg, exc.lineno, exc.colno),
                       path) from exc
    except UnicodeDecodeError as exc:
        raise JobError("not a text file (%s)" % exc, path) from exc
    except RecursionError as exc:
        raise JobError("nested too deeply to be a job", path) from exc
    except ValueError as exc:   # an integer beyond the interpreter's digit limit
        raise JobError("holds a number too long to read (%s): write it with fewer digits (no job "
                       "value needs more than a few)" % str(exc).split(":")[0], path) from exc


class _Report:
    def __init__(self):
        self.errors, self.warnings = [], []

    def bad(self, path, expected, value):
        self.errors.append("%s must be %s, not %s" % (key_path(path), expected, shown(value)))

    def unknown(self, path, form, kind, note=""):
        name = path[-1]
        close = closest(name, form.keys)
        hint = ("did you mean '%s'?" % close) if close else ("known keys: %s" % ", ".join(form.keys))
        (self.errors if kind == "error" else self.warnings).append((path, hint + note))


def setting_sets_nothing(setting):
    """Whether a parameter setting has neither "value" nor "automation" but
    a key the format does not know (a typo such as "valeu" or "automaton"):
    such a setting leaves the parameter as the plug-in has it, rather than
    setting the default value."""
    return (isinstance(setting, dict) and "value" not in setting and "automation" not in setting
            and any(key not in SETTING.keys for key in setting))


def _walk(form, value, path, report):
    if form.check is not None:
        expected = form.check(value)
        if expected is not None:
            report.bad(path, expected, value)
        return
    if not isinstance(value, dict):
        shape = {SETTING: " mapping parameter names to settings", ENTRY: " with one entry per plug-in"}
        report.bad(path, "an object" + shape.get(form.members, ""), value)
        return
    note = ""
    if form is SETTING and setting_sets_nothing(value):
        note = (' (with no "value" and no "automation", this setting leaves %s as the plug-in has it)'
                % path[-1])
    for key, item in value.items():
        where = path + (key,)
        if form.members is not None:
            _walk(form.members, item, where, report)
        elif key in form.keys:
            _walk(form.keys[key], item, where, report)
        else:
            report.unknown(where, form, form.unknown, note)
    if form is SETTING:
        _setting_range(value, path, report)


def _setting_range(setting, path, report):
    normalized = setting.get("normalized", True)
    points = setting.get("automation")
    if _automation(points) is None:
        from .automation import breakpoint_problems

        for i, text in breakpoint_problems(points, _boolean(normalized) is None and bool(normalized)):
            report.errors.append("%s must be %s" % (key_path(path + ("automation", i)), text))
    value = setting.get("value", 0.0)
    if _boolean(normalized) is None and normalized and _finite(value) and not 0 <= value <= 1:
        report.errors.append(
            '%s: a normalised value lies in 0..1, not %s; for the value the plug-in displays, '
            'add "normalized": false' % (key_path(path + ("value",)), shown(value)))


def _route_checks(plugins, report):
    """What an entry's channel keys need of each other: a sidechain names its
    key inputs, which no "inputs" channel also feeds; dual mono takes no maps."""
    for key, entry in plugins.items():
        if not isinstance(entry, dict):
            continue
        side = entry.get("sidechain")
        mapped = entry.get("inputs")
        if isinstance(side, dict) and "inputs" not in side:
            report.errors.append(
                '%s: a sidechain without key inputs: add "inputs", the plug-in inputs that take the '
                'key (for example [2, 3])' % key_path(("plugins_list", key, "sidechain")))
        keyed = side.get("inputs") if isinstance(side, dict) else None
        if _key_inputs(keyed) is None and _input_map(mapped) is None:
            both = sorted(i for i in keyed if i < len(mapped) and mapped[i] is not None)
            if both:
                report.errors.append(
                    '%s: plug-in input %s is fed both by "inputs" and by the sidechain: put null at '
                    'that place of "inputs"' % (key_path(("plugins_list", key, "sidechain", "inputs")),
                                                ", ".join(map(str, both))))
        dual = entry.get("dual_mono")
        if _boolean(dual) is None and dual:
            given = [name for name in ("inputs", "outputs", "sidechain") if name in entry]
            if given:
                report.errors.append(
                    '%s: dual mono feeds each instance its own channel and takes its first output: '
                    'drop %s, or drop "dual_mono"' % (key_path(("plugins_list", key, "dual_mono")),
                                                      ", ".join('"%s"' % g for g in given)))


def _automation_reach(plugins, render, report):
    """Breakpoint times whose sample position would not fit the 64-bit
    positions a render counts, at the highest rate a render runs at (and, in
    beats, at render › bpm or else at the slowest tempo of a MIDI file)."""
    from fractions import Fraction

    bpm = render.get("bpm") if isinstance(render, dict) else None
    bpm = bpm if _bpm(bpm) is None and bpm is not None else None
    for key, entry in plugins.items():
        params = entry.get("params") if isinstance(entry, dict) else None
        for name, setting in (params.items() if isinstance(params, dict) else ()):
            if not isinstance(setting, dict) or _automation(setting.get("automation")) is not None:
                continue
            unit = setting.get("time_unit", "seconds")
            if unit == "samples":
                scale, where = Fraction(1), "samples"
            elif unit == "seconds":
                scale, where = Fraction(MAX_SAMPLE_RATE), "seconds (at %d Hz)" % MAX_SAMPLE_RATE
            elif unit == "beats":
                beat = Fraction(60) / Fraction(bpm) if bpm is not None else Fraction(str(SLOWEST_MIDI_BEAT))
                scale = MAX_SAMPLE_RATE * beat
                where = "beats (at %d Hz and %s)" % (MAX_SAMPLE_RATE, "%g bpm" % bpm if bpm is not None else
                                                     "a MIDI file's slowest tempo")
            else:
                continue
            for i, (time, _) in enumerate(setting["automation"]):
                if Fraction(time) * scale > MAX_POSITION:
                    report.errors.append(
                        "%s: the time %r lies beyond the 64-bit sample positions a render counts: at most %d %s"
                        % (key_path(("plugins_list", key, "params", name, "automation", i)), time,
                           math.floor(MAX_POSITION / scale), where))
                    break


def _cross_checks(job, report):
    """What needs two keys at once: the limiter entry of an enabled
    normalisation, the channel keys of each entry, and automation times
    against the render's tempo."""
    normalize = job.get("normalize")
    plugins = job.get("plugins_list")
    if isinstance(plugins, dict):
        _route_checks(plugins, report)
        _automation_reach(plugins, job.get("render"), report)
    if not isinstance(normalize, dict) or not isinstance(plugins, dict):
        return
    if "target_lufs" in normalize and "target_rms" in normalize:
        report.warnings.append("normalize › target_rms: ignored, as target_lufs is given")
    limiter = normalize.get("limiter")
    enabled = normalize.get("enable")
    if not (_boolean(enabled) is None and enabled):
        return
    lufs = "target_lufs" in normalize
    if isinstance(limiter, dict) or lufs:
        # A loudness target needs its limiter; a job-level target without the
        # default entry only warns when it runs (its rule since the start).
        limiter = limiter if isinstance(limiter, dict) else {}
        entry = limiter.get("entry", LIMITER_KEY)
        if isinstance(entry, str) and entry and entry not in plugins:
            close = closest(entry, plugins)
            place = ("normalize", "limiter", "entry") if "entry" in limiter else ("normalize", "target_lufs")
            named = "names" if "entry" in limiter else 'needs the limiter entry'
            report.errors.append(
                '%s %s "%s", which is not an entry of plugins_list%s' % (
                    key_path(place), named, entry,
                    ("; did you mean '%s'?" % close) if close else
                    " (its entries: %s; name the limiter's entry in normalize › limiter › entry)"
                    % (", ".join(map(str, plugins)) or "none")))
        if lufs and "true_peak" in normalize and not limiter.get("ceiling"):
            report.errors.append(
                '%s: no limiter parameter receives the ceiling: name it in normalize › limiter › '
                'ceiling (for example "ceiling": "Output Level"), or drop "true_peak"'
                % key_path(("normalize", "true_peak")))


def _missing(job):
    """Required keys that are absent (the runner itself fails on them later
    with KeyError, as chain building and normalisation read them)."""
    problems = []
    if "plugins_list" not in job:
        problems.append('plugins_list is missing: a job needs "plugins_list", an object with '
                        'one entry per plug-in of the chain')
    normalize = job.get("normalize")
    if isinstance(normalize, dict):
        if "enable" not in normalize:
            problems.append('normalize › enable is missing: add "enable": true (or false)')
        elif _boolean(normalize["enable"]) is None and normalize["enable"]:
            if "target_rms" not in normalize and "target_lufs" not in normalize:
                problems.append('normalize needs a target: "target_rms" (job level, dB) or '
                                '"target_lufs" (LUFS)')
            if "error_db" not in normalize and "target_lufs" not in normalize:
                problems.append('normalize › error_db is missing: the tolerance in dB, for '
                                'example 0.5')
    return problems


def validate(job, *, strict=False, source=None, required=False):
    """Check a parsed job against the format; return its warnings (texts).

    Unknown keys are warnings that name their place in the job and the
    closest known key; inside "normalize" and "render" they are errors. With
    ``strict`` every warning is an error. Wrong types and values out of range
    are always errors. With ``required``, missing required keys are errors
    too (without it they are left to the runner, which fails on them with
    KeyError where it reads them). Every error found is listed in the one
    :class:`JobError` raised; ``source`` (the job file's name) prefixes the
    messages.
    """
    report = _Report()
    _walk(JOB, job, (), report)
    if isinstance(job, dict):
        _cross_checks(job, report)
        if required:
            report.errors.extend(_missing(job))
    kind_of_warning = "error" if strict else "warning"

    def unknown_text(item, kind):
        if isinstance(item, str):
            return item
        path, hint = item
        return "%s: unknown key%s; %s" % (key_path(path), ", ignored" if kind == "warning" else "", hint)

    errors = [unknown_text(e, "error") for e in report.errors]
    warnings = [unknown_text(w, kind_of_warning) for w in report.warnings]
    if strict:
        errors, warnings = errors + warnings, []
    prefix = ("%s: " % source) if source else ""
    warnings = [prefix + w for w in warnings]
    if errors:
        raise JobError(errors, source, warnings)
    return warnings


def check(job, *, strict=False, source=None, required=False, logger=None):
    """:func:`validate`, with each warning logged at WARNING on `logger`
    (those found beside errors too, before the JobError is raised): what a
    job runner calls before it loads a plug-in or opens a file for writing."""

    def log(texts):
        for text in texts if logger is not None else ():
            logger.warning(text)

    try:
        warnings = validate(job, strict=strict, source=source, required=required)
    except JobError as exc:
        log(exc.warnings)
        raise
    log(warnings)
    return warnings


# ---------------------------------------------------------------- the job, typed

def _typed(form, values, **extra):
    """The fields of `form`'s keys: `values` over the table's defaults, 1/0
    booleans as bool, lists as tuples (the objects are frozen)."""
    fields = defaults(form)
    for name, value in values.items():
        if name in fields:
            fields[name] = value
    for name, value in fields.items():
        if form.keys[name].check is _boolean:
            fields[name] = bool(value)
        elif isinstance(value, list):
            fields[name] = tuple(tuple(v) if isinstance(v, list) else v for v in value)
    fields.update(extra)
    return fields


@dataclasses.dataclass(frozen=True)
class Setting:
    """One parameter setting of an entry ("params" › NAME)."""
    name: str
    value: float
    normalized: bool
    fullscale: float
    l: str  # noqa: E741 (the job's own key)
    automation: "tuple[tuple[float, float], ...] | None"
    time_unit: str
    curve: str


@dataclasses.dataclass(frozen=True)
class Sidechain:
    """An entry's key signal: its file and the plug-in inputs it feeds."""
    file: str
    inputs: "tuple[int, ...]"


@dataclasses.dataclass(frozen=True)
class Entry:
    """One plug-in of the chain; `raw` is the entry as the job file holds it."""
    key: str
    path: str
    plugin: "str | int | None"
    shell_uid: int
    max_channels: int
    preset: "str | None"
    state: "str | None"
    program: "int | None"
    params: "tuple[Setting, ...]"
    inputs: "tuple[int | None, ...] | None"
    outputs: "tuple[int, ...] | None"
    upmix: "str | None"
    dual_mono: bool
    sidechain: "Sidechain | None"
    raw: "dict[str, typing.Any]" = dataclasses.field(compare=False, repr=False)


@dataclasses.dataclass(frozen=True)
class Limiter:
    """The chain entry normalisation adjusts and its parameter names."""
    entry: str
    gain: str
    output_level: str
    bypass: "str | None"
    ceiling: "str | None"


@dataclasses.dataclass(frozen=True)
class Normalize:
    """The job's "normalize" section (`limiter_given`: it names its limiter)."""
    enable: bool
    target_rms: "float | None"
    error_db: "float | None"
    target_lufs: "float | None"
    true_peak: "float | None"
    passes: int
    limiter: Limiter
    limiter_given: bool


@dataclasses.dataclass(frozen=True)
class RenderOptions:
    """The job's "render" section over the table's defaults; `given` names
    the keys the job set itself (they win over a runner's own options)."""
    compensate_latency: bool
    tail: "str | float"
    bpm: "float | None"
    activate: bool
    sample_rate: "float | None"
    midi_channels: "tuple[int, ...] | None"
    output_rate: "int | None"
    process_rate: "int | None"
    src_quality: str
    control_interval: int
    channels: "str | int"
    subtype: "str | None"
    dither: str
    dither_seed: int
    on_clip: str
    given: "frozenset[str]" = frozenset()

    @classmethod
    def of(cls, values):
        """The options `values` ({key: value}, as a job writes them) give over the defaults."""
        return cls(**_typed(RENDER, values, given=frozenset(values)))

    def over(self, values):
        """These options with `values` ({key: value}, as a job writes them) over them."""
        return RenderOptions(**_typed(RENDER, dict(self.as_dict(), **values), given=self.given | frozenset(values)))

    def as_dict(self, only_given=False):
        """{key: value} as the job format writes it (lists, not tuples); with
        `only_given`, just the keys the job set."""
        names = self.given if only_given else defaults(RENDER)
        return {name: list(v) if isinstance(v, tuple) else v
                for name, v in ((n, getattr(self, n)) for n in RENDER.keys if n in names)}


@dataclasses.dataclass(frozen=True)
class Job:
    """A job read and checked once: its chain, normalisation (None when the
    job has no "normalize") and render options, the warnings its check
    logged, and `raw`, the parsed JSON (read it, never change it)."""
    source: "str | None"
    entries: "tuple[Entry, ...]"
    normalize: "Normalize | None"
    render: RenderOptions
    warnings: "tuple[str, ...]"
    raw: "dict[str, typing.Any]" = dataclasses.field(compare=False, repr=False)

    def entry(self, key):
        """The entry named `key` (KeyError when the chain has none)."""
        for entry in self.entries:
            if entry.key == key:
                return entry
        raise KeyError(key)

    def with_render(self, values):
        """This job with the render options `values` ({key: value}, checked
        by the caller) over its "render" section: what options given on the
        command line do, as they win over the job's keys."""
        if not values:
            return self
        section = self.raw.get("render")
        raw = dict(self.raw, render=dict(section if isinstance(section, dict) else {}, **values))
        return dataclasses.replace(self, render=self.render.over(values), raw=raw)


def _entry(key, raw):
    params = tuple(Setting(**_typed(SETTING, setting, name=name))
                   for name, setting in (raw.get("params") or {}).items())
    side = raw.get("sidechain")
    sidechain = None if side is None else Sidechain(file=side.get("file"), inputs=tuple(side.get("inputs", ())))
    return Entry(**_typed(ENTRY, {k: v for k, v in raw.items() if k not in ("params", "sidechain")},
                          key=key, params=params, sidechain=sidechain, raw=raw))


def _normalize(raw):
    limiter = Limiter(**_typed(LIMITER, raw.get("limiter") or {}))
    return Normalize(**_typed(NORMALIZE, raw, limiter=limiter, limiter_given="limiter" in raw))


def parse(data, *, strict=False, source=None, required=False, logger=None):
    """The typed :class:`Job` of the parsed job `data`, checked once by
    :func:`check` (its warnings logged on `logger`; JobError when it cannot run)."""
    warnings = check(data, strict=strict, source=source, required=required, logger=logger)
    section = data.get("render") or {}
    normalize = data.get("normalize")
    return Job(source=None if source is None else str(source),
               entries=tuple(_entry(key, entry) for key, entry in (data.get("plugins_list") or {}).items()),
               normalize=None if normalize is None else _normalize(normalize),
               render=RenderOptions.of(section),
               warnings=tuple(warnings), raw=data)


def read(path, *, strict=False, required=True, logger=None):
    """The job file at `path`, read (:func:`load`) and checked (:func:`parse`) once."""
    return parse(load(path), strict=strict, source=path, required=required, logger=logger)


# ---------------------------------------------------------------- entry test and messages

def entry_fault(entry):
    """The first entry test of chain building that ``entry`` fails, as
    (key, message), or None. The tests and their order: "path" names an
    existing file (message "%s is not a file!"), "shell_uid" is an integer,
    "max_channels" an integer 1..15, "params" a mapping (no message)."""
    from collections.abc import Mapping

    path = entry.get("path", "")
    if not (isinstance(path, (str, bytes, os.PathLike)) and os.path.isfile(path)):
        return "path", "%s is not a file!" % (path,)
    fallback = _defaults(ENTRY)
    if not isinstance(entry.get("shell_uid", fallback["shell_uid"]), int):
        return "shell_uid", ""
    channels = entry.get("max_channels", fallback["max_channels"])
    if not (isinstance(channels, int) and 0 < channels < MAX_JOB_CHANNELS + 1):
        return "max_channels", ""
    if not isinstance(entry.get("params", {}), Mapping):
        return "params", ""
    return None


def check_entry(entry):
    """The entry test of chain building: AssertionError with the test's
    message (see :func:`entry_fault`); skipped when assertions are disabled."""
    if __debug__:
        fault = entry_fault(entry)
        if fault is not None:
            raise AssertionError(fault[1])


def _path_hint(path):
    if path in ("", b""):
        return 'the entry has no "path": give the path of the plug-in file'
    if not isinstance(path, (str, bytes, os.PathLike)):
        return '"path" must be a string'
    if os.path.isdir(path):
        return "that is a folder: give the plug-in file inside it"
    if not os.path.exists(path):
        relative = "" if os.path.isabs(path) else \
            " (a relative path is taken from the current folder, %s)" % os.getcwd()
        return "no such file: check the path%s" % relative
    return "not a regular file: give the plug-in file"


def describe_entry_error(key, exc, entry=None):
    """One line naming the chain entry `key` whose unit could not be made
    from `entry`, with what failed (`exc`'s own message kept) and what to do."""
    where = key_path(("plugins_list", key))
    text = str(exc)
    if isinstance(exc, AssertionError):
        fault = entry_fault(entry) if isinstance(entry, dict) else None
        if fault is not None and fault[0] == "path":
            return "%s: %s (%s)" % (where, fault[1], _path_hint(entry.get("path", "")))
        if text.endswith(" is not a file!"):
            return "%s: %s (%s)" % (where, text, _path_hint(text[:-len(" is not a file!")]))
        if fault is not None:
            form = ENTRY.keys[fault[0]]
            expected = form.check(entry.get(fault[0])) if form.check else "an object"
            return "%s must be %s, not %s" % (key_path(("plugins_list", key, fault[0])), expected,
                                              shown(entry.get(fault[0])))
        return "%s: invalid entry (%s)" % (where, text or "check path, shell_uid, max_channels, params")
    params = entry.get("params") if isinstance(entry, dict) else None
    if isinstance(exc, KeyError) and exc.args and isinstance(params, dict) and exc.args[0] in params:
        name = exc.args[0]
        close = exc.close_names() if hasattr(exc, "close_names") else []
        hint = "did you mean %s? (names are exact, case included); " % ", ".join(repr(c) for c in close) \
            if close else ""
        return ("%s: unknown parameter name for this plug-in; %s`orvo-vst info %s` lists its "
                "parameter names" % (key_path(("plugins_list", key, "params", name)), hint,
                                     entry.get("path") or entry.get("plugin") or "PLUGIN"))
    return "%s: %s" % (where, text or type(exc).__name__)


def explain_error(exc, job):
    """A UserError naming the chain entry at fault in `exc` (raised while the
    runner built or ran the chain of the parsed `job`), or None."""
    from .vst_exceptions import EffectUnitLoadException, UserError

    entries = job.get("plugins_list", {})
    key = getattr(exc, ENTRY_ATTR, None)
    if key is None and isinstance(exc, KeyError) and exc.args:
        holders = [k for k, e in entries.items() if exc.args[0] in e.get("params", {})]
        key = holders[0] if len(holders) == 1 else None
    if key is None and isinstance(exc, (EffectUnitLoadException, AssertionError)) and len(entries) == 1:
        key = next(iter(entries))
    if key is None or key not in entries:
        return None
    text = describe_entry_error(key, exc, entries[key])
    if isinstance(exc, EffectUnitLoadException):
        text += " (is %s a VST 2 plug-in built for this system?)" % entries[key].get("path", "its file")
    return UserError(text)


def channel_limit_message(key, name, inputs, outputs, max_channels):
    """Message for a plug-in of entry `key` with more inputs or outputs than
    the entry's `max_channels` allows, or None when it fits."""
    most = max(inputs, outputs)
    if most <= max_channels:
        return None
    head = ('%s: plug-in "%s" has %d inputs and %d outputs, more than the entry\'s max_channels of %d'
            % (key_path(("plugins_list", key)), name, inputs, outputs, max_channels))
    if most > MAX_JOB_CHANNELS:
        return head + ("; jobs allow at most %d channels per plug-in: drive this plug-in from the "
                       "Python API, which takes larger counts (EffectUnit(host, path, rate, "
                       "max_channels=%d, self_buffers=True))" % (MAX_JOB_CHANNELS, most))
    return head + ': set "max_channels": %d in the entry' % most


# ---------------------------------------------------------------- reference text

EXAMPLE = """\
{
  "normalize": {"enable": true, "target_rms": -14.0, "error_db": 0.5},
  "plugins_list": {
    "Compressor": {
      "path": "/usr/lib/vst/ZamCompX2-vst.so",
      "params": {
        "Threshold": {"value": -20.0, "normalized": false, "fullscale": -80.0},
        "Ratio": {"value": 4.0, "normalized": false, "fullscale": 20.0, "l": ""}
      }
    },
    "%s": {
      "path": "/path/to/limiter.so", "max_channels": 2,
      "params": {"Bypass": {"value": 1.0}, "Gain": {"value": 0.0}, "Output Level": {"value": 1.0}}
    }
  }
}""" % LIMITER_KEY

_INTRO = (
    "A job names the chain of plug-ins in processing order and, optionally, a target level. "
    "Parameter names are the plug-in's own: `orvo-vst info PLUGIN` lists them with their "
    "displayed values; `orvo-vst demo` writes a complete job for the bundled limiter.",
    "A job is a JSON object. An unknown key is reported with its place in the job and the "
    "closest known key (\"did you mean 'value'?\"): a warning, or an error with `--strict` "
    "(`RenderJob(strict=True)`); inside \"normalize\" and \"render\" an unknown key is always an "
    "error. A value of the wrong type, or out of its range, is always an error. Places are "
    "written `plugins_list › ENTRY › params › NAME › value`.",
)


def _wrap(text, indent):
    return textwrap.fill(text, width=96, initial_indent="", subsequent_indent=" " * indent)


def _section(title, form):
    lines = ["", "### %s" % title, ""]
    if form.meaning and title != "Top level":
        lines += [_wrap(form.meaning, 0), ""]
    for key in form.keys.values():
        default = key.default
        if not default.startswith(("required", "none", "absent", "the ")):
            default = "default `%s`" % default
        lines.append(_wrap("- `%s` (%s; %s): %s" % (key.name, key.kind, default, key.meaning), 2))
    return lines


def reference():
    """The job format reference: every key with its type, default and
    meaning, and an example (`orvo-vst help job`, the README)."""
    lines = ["## Job files", ""]
    for paragraph in _INTRO:
        lines += [_wrap(paragraph, 0), ""]
    lines += ["Example:", ""]
    lines += ["    " + line for line in EXAMPLE.splitlines()]
    lines += _section("Top level", JOB)
    lines += _section("`normalize`", NORMALIZE)
    lines += _section("`normalize` › `limiter`", LIMITER)
    lines += _section("`render`", RENDER)
    lines += _section("`plugins_list` › ENTRY", ENTRY)
    lines += _section("`plugins_list` › ENTRY › `sidechain`", SIDECHAIN)
    lines += _section("`plugins_list` › ENTRY › `params` › NAME", SETTING)
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    print(reference(), end="")

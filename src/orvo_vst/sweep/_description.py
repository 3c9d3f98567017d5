"""The sweep description: its keys, their checks, and the typed Sweep they make.

    {"job": "synth.json" or {...a job...},
     "entry": "Synth",                       # chain entry the parameters belong to (default: the first)
     "space": {"params": {"Cutoff": {"range": [0.1, 0.9]},
                          "Gain": {"range": [-12, 12], "units": "display", "fullscale": 30},
                          "Steps": {"range": [0, 1], "steps": 5},
                          "Shape": {"values": [0.0, 0.5, 1.0]},
                          "Mode": {"labels": ["Off", "-inf dB"]},
                          "Mix": {"fixed": 0.25, "about": "informative text, ignored"}},
               "programs": [0, 1], "presets": ["a.fxp"],
               "notes": {"pitches": [60, 64], "velocities": [100], "durations": [0.5]},
               "inputs": ["dry.wav"]},
     "sampler": {"kind": "sobol", "seed": 7, "count": 256},
     "render": {"length": 1.0, "tail": 0.5, "sample_rate": 48000, "subtype": "PCM_24", "format": "flac"},
     "checks": {"silence_db": -90}}

Messages name the key at fault as the job format does ("space › params ›
Cutoff › range") and what to write instead.
"""
import dataclasses
import os
import typing

from ..jobfile import JobError, SEP, closest, key_path, shown
from ..vst_exceptions import UserError

SAMPLERS = ("grid", "random", "lhs", "sobol")
FORMATS = ("flac", "wav")
UNITS = ("normalized", "display")
KEYS = ("job", "entry", "space", "sampler", "render", "checks")
SPACE_KEYS = ("params", "programs", "presets", "notes", "inputs")
SETTING_KEYS = ("range", "units", "fullscale", "steps", "values", "labels", "fixed", "about")
KINDS = ("range", "values", "labels", "fixed")
NOTE_KEYS = ("pitches", "velocities", "durations")
SAMPLER_KEYS = ("kind", "seed", "count")
RENDER_KEYS = ("length", "tail", "sample_rate", "subtype", "format")
CHECK_KEYS = ("silence_db",)
# Level below which an item is labelled silence, unless "checks" › "silence_db" says otherwise.
SILENCE_DB = -90.0
# Sample rate of a sweep whose "render" gives none.
SAMPLE_RATE = 48000


class SweepError(UserError, ValueError):
    """A sweep description that cannot run as written; lists every problem found."""

    def __init__(self, problems, source=None):
        self.problems = [problems] if isinstance(problems, str) else list(problems)
        self.source = None if source is None else str(source)
        # The listing of the job format's own errors, with this description's name.
        super().__init__(str(JobError(self.problems, self.source)).replace(
            "the job has", "the sweep description has"))


@dataclasses.dataclass(frozen=True)
class Axis:
    """One sampled dimension: a parameter, the programs, presets, inputs or a
    note property. `levels` is the finite set of values it takes (None: a
    continuous range from `low` to `high`)."""
    name: str
    kind: str                   # "param", "program", "preset", "input", "pitch", "velocity", "duration"
    levels: "tuple | None" = None
    low: float = 0.0
    high: float = 1.0
    units: str = "normalized"
    fullscale: float = 1.0
    labels: "tuple[str, ...] | None" = None   # an enumeration by the plug-in's display texts

    def pick(self, u):
        """The value at u (0 <= u < 1) along this axis."""
        if self.levels is None:
            return self.low + u * (self.high - self.low)
        return self.levels[min(int(u * len(self.levels)), len(self.levels) - 1)]

    def size(self):
        return None if self.levels is None else len(self.levels)


@dataclasses.dataclass(frozen=True)
class Sweep:
    """A checked sweep description. `axes` are the sampled dimensions in a
    fixed order (parameters in the order written, then programs, presets,
    notes, inputs); `fixed` the parameters set to one value in every item."""
    source: "str | None"
    job: typing.Any                          # orvo_vst.jobfile.Job
    entry: str
    axes: "tuple[Axis, ...]"
    fixed: "tuple[tuple[str, float, str, float], ...]"   # (name, value, units, fullscale)
    sampler: str
    seed: int
    count: int
    length: "float | None"
    tail: "str | float"
    sample_rate: int
    subtype: "str | None"
    format: str
    silence_db: float
    raw: "dict" = dataclasses.field(compare=False, repr=False)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v == v and abs(v) != float("inf")


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class _Problems:
    def __init__(self):
        self.texts = []

    def bad(self, path, expected, value):
        self.texts.append("%s must be %s, not %s" % (key_path(path), expected, shown(value)))

    def say(self, path, text):
        self.texts.append("%s: %s" % (key_path(path), text))

    def object(self, path, value, known):
        """`value` when it is an object whose keys are all `known`, else {} (problems noted)."""
        if not isinstance(value, dict):
            self.bad(path, "an object", value)
            return {}
        for key in value:
            if key not in known:
                close = closest(key, known)
                self.say(path + (key,), "unknown key; " + ("did you mean '%s'?" % close if close else
                                                           "known keys: %s" % ", ".join(known)))
        return value

    def non_empty_list(self, path, value, check, expected):
        if not isinstance(value, list) or not value:
            self.bad(path, "a non-empty list of %s" % expected, value)
            return ()
        good = True
        for i, item in enumerate(value):
            if not check(item):
                self.bad(path + (i,), expected, item)
                good = False
        return tuple(value) if good else ()


def _setting(name, raw, path, problems):
    """(Axis or None, fixed tuple or None) of one parameter of "space" › "params"."""
    value = problems.object(path, raw, SETTING_KEYS)
    kinds = [k for k in KINDS if k in value]
    if len(kinds) != 1:
        if value or isinstance(raw, dict):
            problems.say(path, "give exactly one of %s (found %s)"
                         % (", ".join('"%s"' % k for k in KINDS), ", ".join(kinds) or "none"))
        return None, None
    kind = kinds[0]
    units = value.get("units", "normalized")
    if units not in UNITS:
        problems.bad(path + ("units",), '"normalized" or "display"', units)
        units = "normalized"
    fullscale = value.get("fullscale", 1.0)
    if not _is_number(fullscale) or fullscale == 0:
        problems.bad(path + ("fullscale",), "a finite number other than 0", fullscale)
        fullscale = 1.0
    if "fullscale" in value and units != "display":
        problems.say(path + ("fullscale",), 'applies to display values: add "units": "display", or drop it')
    if "steps" in value and kind != "range":
        problems.say(path + ("steps",), 'applies to a "range" only: drop it')
    if kind == "labels":
        for key in ("units", "fullscale"):
            if key in value:
                problems.say(path + (key,), 'labels are the texts the plug-in displays: drop "%s"' % key)
        labels = problems.non_empty_list(path + ("labels",), value["labels"], lambda v: isinstance(v, str) and v,
                                         "a display text (a non-empty string)")
        return (Axis(name, "param", levels=labels, labels=labels) if labels else None), None
    normalised = units == "normalized"
    in_range = (lambda v: _is_number(v) and 0 <= v <= 1) if normalised else _is_number
    expected = "a normalised value (a number from 0 to 1)" if normalised else "a finite number (a displayed value)"
    hint = '; for the values the plug-in displays, add "units": "display"' if normalised else ""
    if kind == "fixed":
        if not in_range(value["fixed"]):
            problems.bad(path + ("fixed",), expected + hint, value["fixed"])
            return None, None
        return None, (name, float(value["fixed"]), units, float(fullscale))
    if kind == "values":
        levels = problems.non_empty_list(path + ("values",), value["values"], in_range, expected + hint)
        return (Axis(name, "param", levels=tuple(float(v) for v in levels), units=units, fullscale=fullscale)
                if levels else None), None
    bounds = value["range"]
    if not (isinstance(bounds, list) and len(bounds) == 2 and all(in_range(v) for v in bounds)):
        problems.bad(path + ("range",), "[low, high], two of " + expected.replace("a ", "", 1) + hint, bounds)
        return None, None
    low, high = float(bounds[0]), float(bounds[1])
    steps = value.get("steps")
    if steps is None:
        return Axis(name, "param", low=low, high=high, units=units, fullscale=fullscale), None
    if not (_is_int(steps) and steps >= 2):
        problems.bad(path + ("steps",), "a whole number of at least 2 (the values from low to high, both "
                                        "included)", steps)
        return None, None
    levels = tuple(low + k * (high - low) / (steps - 1) for k in range(steps))
    return Axis(name, "param", levels=levels, units=units, fullscale=fullscale), None


def _space(raw, folder, problems):
    space = problems.object(("space",), raw, SPACE_KEYS)
    axes, fixed = [], []
    params = space.get("params", {})
    if not isinstance(params, dict):
        problems.bad(("space", "params"), "an object mapping parameter names to their values", params)
        params = {}
    for name, setting in params.items():
        axis, one = _setting(name, setting, ("space", "params", name), problems)
        if axis is not None:
            axes.append(axis)
        if one is not None:
            fixed.append(one)
    if "programs" in space:
        levels = problems.non_empty_list(("space", "programs"), space["programs"],
                                         lambda v: _is_int(v) and v >= 0, "a program number (an integer of at least 0)")
        if levels:
            axes.append(Axis("program", "program", levels=levels))
    for key, kind, what in (("presets", "preset", "an .fxp or .fxb preset file"), ("inputs", "input", "an audio file")):
        if key not in space:
            continue
        levels = problems.non_empty_list(("space", key), space[key], lambda v: isinstance(v, str) and v,
                                         "a path (a non-empty string)")
        files = []
        for i, path in enumerate(levels):
            full = path if os.path.isabs(path) else os.path.join(folder, path)
            if not os.path.isfile(full):
                problems.say(("space", key, i), "%s not found: %s (a relative path is taken from the "
                                                "description's folder)" % (what, full))
            files.append(os.path.normpath(full))
        if levels:
            axes.append(Axis(kind, kind, levels=tuple(files)))
    if "notes" in space:
        notes = problems.object(("space", "notes"), space["notes"], NOTE_KEYS)
        checks = {"pitches": (lambda v: _is_int(v) and 0 <= v <= 127, "a MIDI note number 0..127", "pitch"),
                  "velocities": (lambda v: _is_int(v) and 1 <= v <= 127, "a velocity 1..127", "velocity"),
                  "durations": (lambda v: _is_number(v) and v > 0, "seconds (a number above 0)", "duration")}
        for key in NOTE_KEYS:
            check, expected, kind = checks[key]
            given = notes.get(key, [100] if key == "velocities" else None)
            if given is None:
                if isinstance(space["notes"], dict):
                    problems.say(("space", "notes"), '"%s" is missing: a list of %s' % (key, expected))
                continue
            levels = problems.non_empty_list(("space", "notes", key), given, check, expected)
            if levels:
                axes.append(Axis(kind, kind, levels=levels))
    if "notes" in space and "inputs" in space:
        problems.say(("space",), 'an instrument plays "notes", an effect takes "inputs": give one of them')
    elif "notes" not in space and "inputs" not in space and isinstance(raw, dict):
        problems.say(("space",), 'needs "notes" (for an instrument) or "inputs" (audio files for an effect)')
    return tuple(axes), tuple(fixed)


def _sampler(raw, axes, problems):
    sampler = problems.object(("sampler",), raw, SAMPLER_KEYS)
    kind = sampler.get("kind", "random")
    if kind not in SAMPLERS:
        close = closest(kind, SAMPLERS) if isinstance(kind, str) else None
        problems.bad(("sampler", "kind"), "one of %s" % ", ".join('"%s"' % k for k in SAMPLERS)
                     + ("; did you mean '%s'?" % close if close else ""), kind)
        kind = "random"
    seed = sampler.get("seed", 0)
    if not (_is_int(seed) and 0 <= seed < 2 ** 63):
        problems.bad(("sampler", "seed"), "an integer from 0 to 2^63-1", seed)
        seed = 0
    grid = 1
    for axis in axes:
        grid *= axis.size() or 1
    if kind == "grid":
        for axis in axes:
            if axis.levels is None:
                problems.say(("space", "params", axis.name, "range"),
                             'a grid takes finite sets: add "steps" (how many values from low to high)')
    count = sampler.get("count", grid if kind == "grid" else None)
    if count is None:
        problems.say(("sampler",), '"count" is missing: how many items to make (an integer of at least 1)')
        count = 1
    elif not (_is_int(count) and count >= 1):
        problems.bad(("sampler", "count"), "a whole number of at least 1", count)
        count = 1
    elif kind == "grid" and count > grid:
        problems.say(("sampler", "count"), "the grid has %d points, not %d: lower \"count\" or add values"
                     % (grid, count))
    return kind, seed, count


def _render(raw, instrument, problems):
    render = problems.object(("render",), raw, RENDER_KEYS)
    length = render.get("length")
    if instrument and length is None:
        problems.say(("render",), '"length" is missing: the seconds each note\'s render lasts before its tail')
    elif length is not None and not (_is_number(length) and length > 0):
        problems.bad(("render", "length"), "seconds (a number above 0)", length)
        length = None
    elif length is not None and not instrument:
        problems.say(("render", "length"), "applies to notes: an effect's item lasts as long as its input; "
                                           "drop it")
    tail = render.get("tail", "none")
    if not (tail in ("none", "auto") or (_is_number(tail) and 0 <= tail <= 86400)):
        problems.bad(("render", "tail"), '"none", "auto" or seconds from 0 to 86400', tail)
        tail = "none"
    rate = render.get("sample_rate", SAMPLE_RATE)
    if not (_is_int(rate) and 1000 <= rate <= 1536000):
        problems.bad(("render", "sample_rate"), "a whole number of Hz from 1000 to 1536000", rate)
        rate = SAMPLE_RATE
    elif "sample_rate" in render and not instrument:
        problems.say(("render", "sample_rate"), "an effect renders at its input's rate: drop it")
    fmt = render.get("format", "flac")
    if fmt not in FORMATS:
        problems.bad(("render", "format"), '"flac" or "wav"', fmt)
        fmt = "flac"
    subtype = render.get("subtype")
    if subtype is not None:
        from ..jobfile import RENDER

        expected = RENDER.keys["subtype"].check(subtype)
        if expected is not None:
            problems.bad(("render", "subtype"), expected, subtype)
            subtype = None
        elif fmt in FORMATS:
            import soundfile

            held = soundfile.available_subtypes(fmt.upper())
            if subtype.upper() not in held:
                problems.say(("render", "subtype"), '%s files cannot hold %s samples: ask for one of %s, or for '
                                                    '"format": "wav"' % (fmt.upper(), subtype, " ".join(held)))
    return length, tail, rate, subtype, fmt


def _job(raw, folder, problems):
    """The chain's job (a file name, relative to the description's folder, or the job itself)."""
    from .. import jobfile

    if raw is None:
        problems.say((), '"job" is missing: the chain, as a job file\'s name or the job itself')
        return None
    try:
        if isinstance(raw, str):
            path = raw if os.path.isabs(raw) else os.path.join(folder, raw)
            if not os.path.isfile(path):
                problems.say(("job",), "job file not found: %s (a relative path is taken from the "
                                       "description's folder)" % path)
                return None
            return jobfile.read(path)
        if isinstance(raw, dict):
            return jobfile.parse(raw, source="job", required=True)
    except JobError as exc:
        problems.texts.extend("job%s%s" % (SEP, text) for text in exc.problems)
        return None
    problems.bad(("job",), "a job file's name or a job (an object)", raw)
    return None


def parse(data, *, source=None, folder=None):
    """The Sweep of the parsed description `data`; relative paths start at `folder`
    (default: the source file's folder, else the current one). Raises SweepError
    listing every problem."""
    problems = _Problems()
    if folder is None:
        folder = os.path.dirname(os.path.abspath(source)) if source else os.getcwd()
    folder = os.path.abspath(folder)
    data = problems.object((), data, KEYS)
    job = _job(data.get("job"), folder, problems)
    entry = data.get("entry")
    if job is not None:
        keys = [e.key for e in job.entries]
        if entry is None:
            entry = keys[0] if keys else None
        elif entry not in keys:
            close = closest(entry, keys) if isinstance(entry, str) else None
            problems.say(("entry",), "%s is not an entry of the job's plugins_list; %s"
                         % (shown(entry), "did you mean '%s'?" % close if close else "its entries: %s" % ", ".join(keys)))
    if "space" not in data and isinstance(data, dict) and data:
        problems.say((), '"space" is missing: what varies from item to item')
    space = data.get("space")
    axes, fixed = _space(space, folder, problems) if "space" in data else ((), ())
    kind, seed, count = _sampler(data.get("sampler", {}), axes, problems)
    instrument = isinstance(space, dict) and "notes" in space
    length, tail, rate, subtype, fmt = _render(data.get("render", {}), instrument, problems)
    checks = problems.object(("checks",), data.get("checks", {}), CHECK_KEYS)
    silence = checks.get("silence_db", SILENCE_DB)
    if not (_is_number(silence) and silence <= 0):
        problems.bad(("checks", "silence_db"), "a level in dBFS of at most 0", silence)
    if instrument and length is not None:
        for axis in axes:
            if axis.kind == "duration" and max(axis.levels) > length:
                problems.say(("space", "notes", "durations"), "a note lasts at most render › length (%g s), "
                                                              "not %g s" % (length, max(axis.levels)))
    if problems.texts:
        raise SweepError(problems.texts, source)
    return Sweep(source=None if source is None else str(source), job=job, entry=entry, axes=axes, fixed=fixed,
                 sampler=kind, seed=seed, count=count, length=length, tail=tail, sample_rate=rate,
                 subtype=subtype, format=fmt, silence_db=float(silence), raw=data)


def read(path):
    """The Sweep described by the JSON file at `path`."""
    import json

    try:
        with open(path) as f:
            data = json.load(f)
    except json.JSONDecodeError as exc:
        raise SweepError("not valid JSON: %s at line %d, column %d; fix the syntax there"
                         % (exc.msg, exc.lineno, exc.colno), path) from exc
    except OSError as exc:
        raise SweepError("cannot read the sweep description: %s" % exc.strerror, path) from exc
    return parse(data, source=path)

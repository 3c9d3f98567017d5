"""Reading a job file, and checking a parsed job against the schema: every
error and warning found, each with its place in the job."""
import math

from .._effect_rack_native import MAX_SAMPLE_RATE
from ..vst_exceptions import closest
from . import values
from .errors import JobError, key_path, shown
from .schema import ENTRY, JOB, LIMITER_KEY, SETTING

# Sample positions a render counts in (int64), and the longest beat a MIDI
# file's tempo can make (0xFFFFFF microseconds), in seconds.
MAX_POSITION = 2 ** 63 - 1
SLOWEST_MIDI_BEAT = 16.777215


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
    if values.automation(points) is None:
        from ..automation import breakpoint_problems

        for i, text in breakpoint_problems(points, values.boolean(normalized) is None and bool(normalized)):
            report.errors.append("%s must be %s" % (key_path(path + ("automation", i)), text))
    value = setting.get("value", 0.0)
    if values.boolean(normalized) is None and normalized and values.finite(value) and not 0 <= value <= 1:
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
        if values.key_inputs(keyed) is None and values.input_map(mapped) is None:
            both = sorted(i for i in keyed if i < len(mapped) and mapped[i] is not None)
            if both:
                report.errors.append(
                    '%s: plug-in input %s is fed both by "inputs" and by the sidechain: put null at '
                    'that place of "inputs"' % (key_path(("plugins_list", key, "sidechain", "inputs")),
                                                ", ".join(map(str, both))))
        dual = entry.get("dual_mono")
        if values.boolean(dual) is None and dual:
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
    bpm = bpm if values.bpm(bpm) is None and bpm is not None else None
    for key, entry in plugins.items():
        params = entry.get("params") if isinstance(entry, dict) else None
        for name, setting in (params.items() if isinstance(params, dict) else ()):
            if not isinstance(setting, dict) or values.automation(setting.get("automation")) is not None:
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
    if not (values.boolean(enabled) is None and enabled):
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
        elif values.boolean(normalize["enable"]) is None and normalize["enable"]:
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

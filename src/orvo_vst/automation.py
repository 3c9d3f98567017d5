"""Parameter automation: envelopes (breakpoint lists) and audio-rate arrays that
a render applies between sub-blocks, independent of the block size.

Python resolves each breakpoint once: its time to a sample position (seconds:
round(t * rate); beats: through the render's tempo or the MIDI file's tempo
map; samples as given) and, for display values, its value to a normalised value
through the plug-in's own display (the same search as a single display-value
write). The native hook (native/core/automation.h) computes the ramps and sends
every setParameter through the unit's door.

    out = unit.process(audio, automation={"Cutoff": [[0.0, 0.2], [2.0, 0.8]]})
    sent = {}
    out = unit.process(audio, automation={1: ramp_array, "Cutoff": [[0, 0.1], [1, 0.9]]}, sent=sent)
    sent["Cutoff"]          # (positions, values): what the plug-in received, and where

Curves between two breakpoints a (earlier) and b (later), t the fraction of
the way from one to the other: "linear" a + (b - a) t; "step" a until b's
time; "exponential" a (b / a)^t (geometric) when a and b are both above 0,
linear when either is 0. Before the first breakpoint its value holds, after
the last one the last value.
"""
import math
import numbers
import re

__all__ = ["CURVES", "TIME_UNITS", "CONTROL_INTERVAL", "breakpoint_problems", "positions_of", "envelope_lane",
           "lanes_for", "sent_by_lane", "write_sent"]

CURVES = ("linear", "step", "exponential")
TIME_UNITS = ("seconds", "beats", "samples")
# Frames between two sends along a ramp unless a job or caller says otherwise.
CONTROL_INTERVAL = 32
_NUMBER = re.compile(r"[-+]?\d*\.?\d+(?:[eE][-+]?\d+)?")


def _finite(v):
    return isinstance(v, numbers.Real) and not isinstance(v, bool) and math.isfinite(v)


def breakpoint_problems(points, normalized=True):
    """What is wrong with a breakpoint list, as (breakpoint index or None, text)
    pairs: not a list of [time, value] pairs of finite numbers, a negative time,
    a time before the previous one, a normalised value outside 0..1."""
    if not isinstance(points, (list, tuple)) or not points:
        return [(None, "a non-empty list of [time, value] breakpoints")]
    problems, previous = [], None
    for i, point in enumerate(points):
        if not (isinstance(point, (list, tuple)) and len(point) == 2 and all(_finite(x) for x in point)):
            problems.append((i, "a [time, value] pair of finite numbers"))
            continue
        time, value = point
        if time < 0:
            problems.append((i, "a time of 0 or more, not %r" % (time,)))
        elif previous is not None and time < previous:
            problems.append((i, "a time of at least the previous breakpoint's %r (times in order), not %r"
                             % (previous, time)))
        previous = time if previous is None or time > previous else previous
        if normalized and not 0 <= value <= 1:
            problems.append((i, 'a normalised value in 0..1, not %r; for the value the plug-in displays, '
                             'add "normalized": false' % (value,)))
    return problems


def positions_of(times, time_unit, rate, tempo=None, bpm=None):
    """Sample positions of breakpoint times: "seconds" round(t * rate), "beats"
    through the tempo map rows `tempo` or at `bpm`, "samples" as given (whole numbers)."""
    if time_unit == "seconds":
        from .midi import beat_positions

        return beat_positions(times, rate, bpm=60.0)   # at 60 bpm a beat is a second: one rounding rule
    if time_unit == "beats":
        if not tempo and bpm is None:
            raise ValueError('times in beats need a tempo: give "bpm" (render › bpm in a job) or a MIDI input')
        from .midi import beat_positions

        return beat_positions(times, rate, tempo=tempo, bpm=bpm)
    if time_unit == "samples":
        if any(int(t) != t for t in times):
            raise ValueError("times in samples must be whole numbers")
        return [int(t) for t in times]
    raise ValueError('time_unit must be one of %s, not %r' % (", ".join(TIME_UNITS), time_unit))


def _display_to_normalised(unit, index, value, fullscale, label):
    """The normalised value at which the parameter's display shows `value`, by
    the display search of a single display-value write; the parameter gets back
    its value afterwards. ValueError when `value` lies beyond the display's range."""
    before = unit.parameter_value(index=index)
    try:
        unit.parameter_value(index=index, normalized=False, value=value, fullscale=fullscale, l=label)
        found = unit.parameter_value(index=index)
        if found <= 1e-6 or found >= 1 - 1e-6:
            shown = unit.parameter_display(index)
            number = _NUMBER.search(shown)
            if number is not None and abs(float(number.group())) < abs(value) - 1e-9:
                raise ValueError("the display value %r lies beyond the parameter's range (its end shows %r)"
                                 % (value, shown.strip()))
        return found
    finally:
        unit.parameter_value(index=index, value=before)


def envelope_lane(unit, index, setting, rate, tempo=None, bpm=None, where="automation"):
    """The native lane (index, curve, positions, values) of a job-style setting
    {"automation": [[time, value], ...], "time_unit", "curve", "normalized",
    "fullscale", "l"}; ValueError naming `where` and the breakpoint at fault."""
    points = setting["automation"]
    normalized = bool(setting.get("normalized", True))
    for i, text in breakpoint_problems(points, normalized):
        raise ValueError("%s%s must be %s" % (where, "" if i is None else " › %d" % i, text))
    curve = setting.get("curve", "linear")
    if curve not in CURVES:
        raise ValueError("%s: curve must be one of %s, not %r" % (where, ", ".join(CURVES), curve))
    try:
        positions = positions_of([t for t, _ in points], setting.get("time_unit", "seconds"), rate, tempo, bpm)
    except ValueError as exc:
        raise ValueError("%s: %s" % (where, exc)) from None
    if normalized:
        values = [float(v) for _, v in points]
    else:
        cache = {}
        values = []
        for i, (_, v) in enumerate(points):
            if v not in cache:
                try:
                    cache[v] = _display_to_normalised(unit, index, v, setting.get("fullscale", 1.0),
                                                      setting.get("l", "dB"))
                except ValueError as exc:
                    raise ValueError("%s › %d: %s" % (where, i, exc)) from None
            values.append(cache[v])
    return (index, curve, positions, values)


def _index_of(unit, key):
    if isinstance(key, bool) or not isinstance(key, (int, str)):
        raise TypeError("automation keys are parameter names or indexes, not %r" % (key,))
    if isinstance(key, str):
        return unit.parameters_indexes_dict[key]    # KeyError for an unknown name
    if not 0 <= key < unit.parameters_num:
        raise IndexError("automation of parameter %d: the plug-in has parameters 0..%d"
                         % (key, unit.parameters_num - 1))
    return key


def lanes_for(unit, automation, rate, frames=None, time_unit="seconds", curve="linear", bpm=None, tempo=None):
    """(native lanes, parameter index -> the caller's key) for `automation`, a
    mapping of parameter names or indexes to: an array at audio rate (one
    normalised value per frame, `frames` long), a list of [time, value]
    breakpoints (normalised values, times in `time_unit`, `curve`), or a
    job-style setting dict ("automation", "time_unit", "curve", "normalized", ...)."""
    if not hasattr(automation, "items"):
        raise TypeError("automation must map parameter names or indexes to arrays or breakpoint lists")
    lanes, keys = [], {}
    for key, given in automation.items():
        index = _index_of(unit, key)
        if index in keys:
            raise ValueError("automation gives parameter %d twice (as %r and %r)" % (index, keys[index], key))
        keys[index] = key
        where = "automation[%r]" % (key,)
        if hasattr(given, "dtype") and hasattr(given, "ndim"):
            import numpy as np

            samples = np.ascontiguousarray(given, dtype=np.float32)
            if samples.ndim != 1 or (frames is not None and len(samples) != frames):
                raise ValueError("%s: an array holds one value per frame (%s frames), not shape %s"
                                 % (where, frames, samples.shape))
            bad = np.flatnonzero(~((samples >= 0) & (samples <= 1)))
            if len(bad):
                raise ValueError("%s: frame %d holds %r, not a normalised value in 0..1"
                                 % (where, bad[0], float(samples[bad[0]])))
            lanes.append((index, "samples", samples))
            continue
        setting = dict(given) if isinstance(given, dict) else {"automation": given}
        setting.setdefault("time_unit", time_unit)
        setting.setdefault("curve", curve)
        lanes.append(envelope_lane(unit, index, setting, rate, tempo=tempo, bpm=bpm, where=where))
    return lanes, keys


def sent_by_lane(columns, keys):
    """{caller's key: (positions, values)} from the native (positions, indexes,
    values) columns, in send order; array.array columns (int64 positions, float32 values)."""
    import array

    positions, indexes, values = columns
    found = {}
    for position, index, value in zip(positions, indexes, values):
        lane = found.setdefault(keys.get(index, index), (array.array("q"), array.array("f")))
        lane[0].append(position)
        lane[1].append(value)
    return found


def write_sent(path, lanes, sample_rate):
    """Writes the values sent to `path`: .csv (entry, parameter, index, position,
    seconds, value; one row per send) or .npz (columns entry, parameter, index,
    position, value and sample_rate). `lanes`: (entry, parameter name, index,
    positions, values) tuples."""
    import os

    path = os.fspath(path)
    ext = os.path.splitext(path)[1].lower()
    if ext == ".csv":
        import csv

        with open(path, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(["entry", "parameter", "index", "position", "seconds", "value"])
            for entry, name, index, positions, values in lanes:
                for position, value in zip(positions, values):
                    out.writerow([entry, name, index, position, repr(position / sample_rate), repr(value)])
        return
    if ext != ".npz":
        raise ValueError("%s: the automation is written as .csv or .npz, not %r" % (path, ext or "no extension"))
    import numpy as np

    counts = [len(lane[3]) for lane in lanes]
    np.savez(path,
             entry=np.array([lane[0] for lane, n in zip(lanes, counts) for _ in range(n)], dtype=str),
             parameter=np.array([lane[1] for lane, n in zip(lanes, counts) for _ in range(n)], dtype=str),
             index=np.concatenate([np.full(n, lane[2], dtype=np.int32) for lane, n in zip(lanes, counts)]
                                  or [np.zeros(0, np.int32)]),
             position=np.concatenate([np.frombuffer(lane[3], dtype=np.int64) for lane in lanes]
                                     or [np.zeros(0, np.int64)]),
             value=np.concatenate([np.frombuffer(lane[4], dtype=np.float32) for lane in lanes]
                                  or [np.zeros(0, np.float32)]),
             sample_rate=np.float64(sample_rate))

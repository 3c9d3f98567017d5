"""Rendering a sweep's items: each through the job renderer (RenderJob) with a
fresh chain, its file written under a temporary name and renamed, one manifest
row per item, and the labels and summary at the end.

Out folder:  000000.flac ... (item id, six digits or more), manifest.jsonl (one
row per item, in item order), manifest.parquet (when pyarrow is installed),
summary.json (counts per label).
"""
import copy
import dataclasses
import json
import math
import os
import typing

from ._description import SweepError
from ._sampler import point

__all__ = ["Item", "item", "Plugin", "run", "file_name", "MANIFEST", "SUMMARY", "LABELS", "labels_of"]

MANIFEST = "manifest.jsonl"
PARQUET = "manifest.parquet"
SUMMARY = "summary.json"
LABELS = ("silence", "clipping", "non-finite", "duplicate")
# Normalised values looked at to find where a parameter displays a label.
LABEL_SCAN = 1000
# Tempo and division of the notes' MIDI files: 1920 ticks a second.
_TEMPO, _TICKS_PER_BEAT = 500000, 960


@dataclasses.dataclass(frozen=True)
class Item:
    """What item `id` of a sweep is: its parameter settings (name, value,
    units, fullscale; a label's value is its text until a Plugin resolves
    it), program, preset, note (pitch, velocity, seconds) and input."""
    id: int
    params: "tuple[tuple[str, typing.Any, str, float], ...]"
    program: "int | None" = None
    preset: "str | None" = None
    note: "tuple[int, int, float] | None" = None
    input: "str | None" = None


def item(sweep, i):
    """Item i of `sweep`: a pure function of the description, its seed and i."""
    values = {}
    params = list(sweep.fixed)
    for axis, u in zip(sweep.axes, point(sweep, i)):
        value = axis.pick(u)
        if axis.kind == "param":
            params.append((axis.name, value if axis.labels else float(value), "label" if axis.labels else axis.units,
                           float(axis.fullscale)))
        else:
            values[axis.kind] = value
    note = None
    if "pitch" in values:
        note = (int(values["pitch"]), int(values["velocity"]), float(values["duration"]))
    return Item(i, tuple(params), values.get("program"), values.get("preset"), note, values.get("input"))


def file_name(sweep, i):
    return "%06d.%s" % (i, sweep.format)


class Plugin:
    """The swept entry's plug-in, loaded once: it checks the parameter names,
    finds the normalised value of each label, and shows each item's settings
    as `orvo-vst info` would (normalised value and display text)."""

    def __init__(self, sweep):
        from ..effect_rack import EffectRack
        from ..effect_unit import EffectUnit

        from ..catalogue import entry_plugin

        entry = sweep.job.entry(sweep.entry)
        path, shell_uid = entry_plugin(entry.raw)   # as the render finds it: "path", else the catalogue's
        self.host = EffectRack(sweep.sample_rate, 1024)
        self.unit = EffectUnit(self.host, path, sweep.sample_rate, 1024, max_channels=64,
                               shell_uid=shell_uid, self_buffers=True)
        self.base_program = entry.program
        self.indexes = self.unit.parameters_indexes_dict
        names = [p[0] for p in sweep.fixed] + [a.name for a in sweep.axes if a.kind == "param"]
        problems = []
        for name in names:
            if name not in self.indexes:
                from ..jobfile import closest

                close = closest(name, list(self.indexes))
                problems.append('space › params › %s: "%s" has no parameter of that name; %s'
                                % (name, self.unit.name, "did you mean '%s'?" % close if close else
                                   "`orvo-vst sweep --describe PLUGIN` lists them"))
        if problems:
            raise SweepError(problems, sweep.source)
        self.labels = {}
        for axis in sweep.axes:
            if axis.labels:
                self.labels[axis.name] = self._find_labels(sweep, axis)

    def _find_labels(self, sweep, axis):
        """{label: the middle of the first run of normalised values that display it}."""
        index = self.indexes[axis.name]
        runs = {}
        for k in range(LABEL_SCAN + 1):
            self.unit.parameter_value(index, None, True, k / LABEL_SCAN)
            text = self.unit.parameter_display(index).strip()
            first, last = runs.get(text, (k, k))
            if last in (k - 1, k):
                runs[text] = (first, k)
        found, problems = {}, []
        for j, label in enumerate(axis.labels):
            if label.strip() in runs:
                first, last = runs[label.strip()]
                found[label] = (first + last) / 2 / LABEL_SCAN
            else:
                shown = sorted(runs, key=lambda t: runs[t][0])
                problems.append('space › params › %s › labels › %d: "%s" is never displayed by that parameter; it '
                                'displays %s' % (axis.name, j, label, ", ".join('"%s"' % t for t in shown[:12])
                                                 + (", ..." if len(shown) > 12 else "")))
        if problems:
            raise SweepError(problems, sweep.source)
        return found

    def resolved(self, it):
        """`it` with every label replaced by its normalised value."""
        params = tuple((name, self.labels[name][value], "normalized", 1.0) if units == "label"
                       else (name, value, units, fullscale) for name, value, units, fullscale in it.params)
        return dataclasses.replace(it, params=params)

    def shown(self, it):
        """{name: {"normalized": value, "display": text}} of the item's parameters once set."""
        program = it.program if it.program is not None else self.base_program
        if program is not None:
            self.unit.program = program
        for name, value, units, fullscale in it.params:
            self.unit.parameter_value(name=name, normalized=units == "normalized", value=value, fullscale=fullscale)
        out = {}
        for name, *_ in it.params:
            index = self.indexes[name]
            out[name] = {"normalized": float(self.unit.parameter_value(index)),
                         "display": self.unit.parameter_display(index).strip()}
        return out


def job_for(sweep, it):
    """The job that renders item `it` (labels resolved): the chain's job with
    its settings, program and preset on the swept entry, and the render's options."""
    raw = copy.deepcopy(sweep.job.raw)
    entry = raw["plugins_list"][sweep.entry]
    params = entry.setdefault("params", {})
    for name, value, units, fullscale in it.params:
        setting = {"value": value, "normalized": units == "normalized"}
        if units == "display":
            setting["fullscale"] = fullscale
        params[name] = setting
    if it.program is not None:
        entry["program"] = it.program
    if it.preset is not None:
        entry["preset"] = it.preset
    render = raw.setdefault("render", {})
    render["tail"] = sweep.tail
    render["on_clip"] = "warn"   # a clipping item is labelled, not refused
    if sweep.subtype is not None:
        render["subtype"] = sweep.subtype
    if it.note is not None:
        render["sample_rate"] = sweep.sample_rate
    return raw


def note_file(folder, sweep, note):
    """A MIDI file playing `note` (pitch, velocity, seconds) from 0, its music lasting render › length."""
    import mido

    pitch, velocity, seconds = note
    path = os.path.join(folder, "note-%d-%d-%r.mid" % (pitch, velocity, seconds))
    if os.path.exists(path):
        return path
    ticks = _TICKS_PER_BEAT * 1000000 / _TEMPO
    off, end = round(seconds * ticks), round(sweep.length * ticks)
    track = mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=_TEMPO, time=0),
                            mido.Message("note_on", note=pitch, velocity=velocity, time=0),
                            mido.Message("note_off", note=pitch, velocity=0, time=off),
                            mido.MetaMessage("end_of_track", time=end - off)])
    song = mido.MidiFile(type=0, ticks_per_beat=_TICKS_PER_BEAT)
    song.tracks.append(track)
    song.save(path + ".tmp")
    os.replace(path + ".tmp", path)
    return path


def labels_of(result, silence_db):
    """The labels a render's figures give (clipping, non-finite, silence)."""
    labels = []
    peak = result.peak or 0.0
    if result.clips:
        labels.append("clipping")
    if result.non_finite:
        labels.append("non-finite")
    if not result.non_finite and (peak <= 0 or 20 * math.log10(peak) < silence_db):
        labels.append("silence")
    return labels


def _audio_of(path):
    """(hash of the samples as read back, frames, sample rate) of a written item."""
    import hashlib

    import soundfile

    data, rate = soundfile.read(path, dtype="float32", always_2d=True)
    return hashlib.sha256(data.tobytes()).hexdigest(), len(data), rate


def render_item(sweep, plugin, it, out_dir, notes_dir, renderer):
    """Render item `it` into out_dir; its manifest row (without duplicate label)."""
    from ..jobfile import parse

    it = plugin.resolved(it)
    shown = plugin.shown(it)
    raw = job_for(sweep, it)
    job = parse(raw, source=sweep.job.source or sweep.source)
    source = note_file(notes_dir, sweep, it.note) if it.note is not None else it.input
    name = file_name(sweep, it.id)
    result = renderer.procces_file(job, source, os.path.join(out_dir, name))
    peak = result.peak or 0.0
    digest, frames, rate = _audio_of(os.path.join(out_dir, name))
    row = {"item": it.id, "seed": sweep.seed, "file": name, "params": shown,
           "program": it.program, "preset": it.preset, "input": it.input,
           "note": None if it.note is None else dict(zip(("pitch", "velocity", "duration"), it.note)),
           "frames": frames, "duration": frames / rate, "sample_rate": rate,
           "peak_db": 20 * math.log10(peak) if peak > 0 and math.isfinite(peak) else None,
           "clips": result.clips, "non_finite": result.non_finite,
           "hash": digest,
           "labels": labels_of(result, sweep.silence_db)}
    return row


def _read_rows(path):
    rows = {}
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            try:
                row = json.loads(line)
            except json.JSONDecodeError:   # a line cut short when a run was stopped
                continue
            if isinstance(row, dict) and isinstance(row.get("item"), int):
                rows[row["item"]] = row
    return rows


def _write_text(target, text):
    """`text` written under a temporary name beside `target` and renamed over it."""
    from .._files import temporary_output

    temp = temporary_output(target)
    with open(temp, "w") as f:
        f.write(text)
    os.replace(temp, target)


def _write_final(out_dir, rows, summary):
    """The manifest in item order with its duplicate labels (an item whose audio equals
    that of a lower item), the Parquet copy when pyarrow is there, the summary."""
    first = {}
    for i in sorted(rows):
        row = rows[i]
        row["labels"] = [label for label in row["labels"] if label != "duplicate"]
        earlier = first.setdefault(row["hash"], i)
        row["duplicate_of"] = earlier if earlier != i else None
        if earlier != i:
            row["labels"].append("duplicate")
    _write_text(os.path.join(out_dir, MANIFEST), "".join(json.dumps(rows[i], sort_keys=True) + "\n"
                                                         for i in sorted(rows)))
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        pass
    else:
        table = pyarrow.Table.from_pylist([dict(rows[i], params=json.dumps(rows[i]["params"], sort_keys=True))
                                           for i in sorted(rows)])
        pyarrow.parquet.write_table(table, os.path.join(out_dir, PARQUET))
    summary["items"] = len(rows)
    summary["labels"] = {label: sum(label in row["labels"] for row in rows.values()) for label in LABELS}
    _write_text(os.path.join(out_dir, SUMMARY), json.dumps(summary, indent=1, sort_keys=True) + "\n")
    return summary


def _versions(sweep):
    """What the items' values come from: a design of scipy's depends on its version."""
    import numpy

    from .. import __version__

    versions = {"orvo_vst": __version__, "numpy": numpy.__version__}
    if sweep.sampler in ("lhs", "sobol"):
        import scipy

        versions["scipy"] = scipy.__version__
    return versions


def run(sweep, out_dir, items=None, resume=False, logger=None, progress=None):
    """Render the sweep's items `items` (a range; default all) into `out_dir`.
    With `resume`, an item whose file and manifest row exist is not rendered
    again; without it, an out folder that already holds a manifest is refused.
    Returns the summary (also written as summary.json)."""
    import shutil
    import tempfile
    import time

    from ..render_job import RenderJob

    items = range(sweep.count) if items is None else items
    if items.start < 0 or items.stop > sweep.count or items.step != 1:
        raise SweepError("--items %d:%d: this sweep has items 0 to %d" % (items.start, items.stop, sweep.count - 1),
                         sweep.source)
    os.makedirs(out_dir, exist_ok=True)
    manifest = os.path.join(out_dir, MANIFEST)
    rows = _read_rows(manifest)
    if rows and not resume:
        raise SweepError("%s already holds a sweep's manifest: add --resume to go on with it, or give another "
                         "--out-dir" % out_dir, sweep.source)
    done = {i for i, row in rows.items() if os.path.isfile(os.path.join(out_dir, row.get("file", "")))}
    rows = {i: rows[i] for i in done}
    wanted = [i for i in items if i not in done]
    from .._files import remove_stale_partials

    # What a run that was killed left half-written (its manifest and summary too).
    remove_stale_partials([os.path.join(out_dir, file_name(sweep, i)) for i in wanted] +
                          [os.path.join(out_dir, name) for name in (MANIFEST, SUMMARY)])
    start = time.monotonic()
    plugin = Plugin(sweep)
    renderer = RenderJob(1024, logger=logger) if logger is not None else RenderJob(1024)
    notes_dir = tempfile.mkdtemp(prefix="orvo-sweep-notes-")
    rendered = 0
    try:
        with open(manifest, "a+") as f:
            if f.tell() > 0:
                f.seek(f.tell() - 1)
                if f.read(1) != "\n":   # a row cut short when a run was stopped: its own line
                    f.write("\n")
            for i in wanted:
                row = render_item(sweep, plugin, item(sweep, i), out_dir, notes_dir, renderer)
                f.write(json.dumps(row, sort_keys=True) + "\n")
                f.flush()
                rows[i] = row
                rendered += 1
                if progress is not None:
                    progress(rendered, len(wanted))
    finally:
        shutil.rmtree(notes_dir, ignore_errors=True)
    seconds = time.monotonic() - start
    summary = {"rendered": rendered, "skipped": len(items) - len(wanted), "seconds": round(seconds, 3),
               "sampler": sweep.sampler, "seed": sweep.seed, "count": sweep.count, "versions": _versions(sweep)}
    return _write_final(out_dir, rows, summary)

"""Batch rendering: one job over many files, on every core of this machine
(spawned worker processes) or on a Dask cluster, with crash isolation,
retries, resume and a JSON-lines report.

    from orvo_vst.batch import render_batch
    results = render_batch("job.json", [("in/a.wav", "out/a.wav"), ...], workers=2, retries=1)

Every file is rendered by exactly what ``RenderJob.procces_file`` does. The
plug-ins are re-created for every file, so a file's output is the same
whether it is rendered alone or after others.
"""
import dataclasses
import json
import logging
import os
import time
import typing

from .._children import usable_cores
from .._files import size_and_mtime

__all__ = ["BatchResult", "BatchError", "render_batch", "check_items", "summary", "job_fingerprint",
           "isolated_jobs", "ISOLATIONS"]

# "missed": rendered, but the output misses the job's normalisation target
# (loudness or job level) or true-peak ceiling (the error says which and by
# how much).
STATUSES = ("ok", "missed", "failed", "crashed", "timeout", "skipped")
# "worker": a worker renders file after file; "file": every file in a fresh
# process; "auto": "file" for the jobs with a plug-in that needs it.
ISOLATIONS = ("auto", "worker", "file")

log = logging.getLogger("orvo_vst.batch")


class BatchError(ValueError):
    """The batch cannot start (bad items, a job whose chain cannot be built)."""


@dataclasses.dataclass
class BatchResult:
    """How one file of a batch ended."""

    input: str
    output: str
    status: str                  # one of STATUSES
    error: "str | None" = None   # one line, naming the file (and chain entry) at fault
    signal: "str | None" = None  # e.g. "SIGSEGV" when the worker died of a signal
    seconds: float = 0.0         # rendering time of the last attempt
    frames: int = 0              # frames written
    input_level: "float | None" = None   # see level_unit
    output_level: "float | None" = None
    level_unit: "str | None" = None      # "dB RMS" (the job level of a target_rms job) or "LUFS"
    input_scale: "str | None" = None     # scale of input_level: "LUFS" or "job level"
    output_scale: "str | None" = None    # scale of output_level: "LUFS" or "job level"
    attempts: int = 0
    host: "str | None" = None    # host name of the worker that rendered it
    note: "str | None" = None    # what else happened (an ok file whose levels were not measured)
    clips: int = 0               # output samples at or beyond full scale (see RenderResult.clips)
    non_finite: int = 0          # output samples NaN or infinite (see RenderResult.non_finite)
    warnings: "tuple[str, ...]" = ()   # the job's warnings (unknown keys...), then the render's

    def as_dict(self):
        return dataclasses.asdict(self)


def _key(path):
    return os.path.normcase(os.path.realpath(os.fspath(path)))


def check_items(items):
    """[(input, output)] as strings; BatchError for two items with the same
    output or an output that is its input."""
    pairs = [(os.fspath(i), os.fspath(o)) for i, o in items]
    seen = {}
    for n, (inp, out) in enumerate(pairs, 1):
        if _key(inp) == _key(out):
            raise BatchError("item %d: output %s is its input: give another output path" % (n, out))
        first = seen.setdefault(_key(out), n)
        if first != n:
            raise BatchError("items %d and %d both write %s: give each file its own output"
                             % (first, n, out))
    return pairs


def _file_identity(path):
    """Real path, size and modification time of a file, as text."""
    if not path:
        return "none"
    real = os.path.realpath(path)
    try:
        st = os.stat(real)
    except OSError:
        return "missing:%s" % real
    return "%s|%d|%d" % (real, st.st_size, st.st_mtime_ns)


def _plugin_file(entry):
    """The plug-in file a chain entry loads ("path", else the catalogue's
    answer for "plugin"), or None when it cannot be told."""
    if isinstance(entry.get("path"), str):
        return entry["path"]
    try:
        from ..catalogue import entry_path

        return entry_path(entry)
    except Exception:
        return None


def job_fingerprint(job_path):
    """A digest of what a job renders with: its content (read as JSON, keys
    sorted, so spacing does not count) and the identity (real path, size,
    modification time) of every file a render reads besides its input: each
    chain entry's plug-in file, preset file and sidechain key file. Resume
    keeps an output only when its record has the job's fingerprint."""
    import hashlib

    from ..render import files_read

    with open(job_path, "rb") as f:
        data = f.read()
    try:
        job = json.loads(data)
    except ValueError:
        return hashlib.sha256(data).hexdigest()[:32]
    parts = [json.dumps(job, sort_keys=True)]
    entries = job.get("plugins_list") if isinstance(job, dict) else None
    folder = os.path.dirname(os.path.abspath(job_path))
    for entry in (entries.values() if isinstance(entries, dict) else ()):
        if isinstance(entry, dict):
            parts.append(_file_identity(_plugin_file(entry)))
    parts.extend(_file_identity(path) for _, _, path in files_read(job, folder))
    return hashlib.sha256("\0".join(parts).encode("utf-8", "surrogateescape")).hexdigest()[:32]


def _record(result, extra):
    """The report line of a result: its fields and what resume checks (the
    input as it was before it was read, the output as it was left, the job's
    fingerprint)."""
    record = result.as_dict()
    record.update(extra)
    if result.status == "ok":
        record["output_size"], record["output_mtime"] = size_and_mtime(result.output)
    return record


def _done_before(report):
    """{(input key, output key): record} of the files a report says are ok."""
    done = {}
    if report is None or not os.path.isfile(report):
        return done
    with open(report) as f:
        for line in f:
            try:
                record = json.loads(line)
            except ValueError:
                continue  # a line cut short by a killed batch
            if isinstance(record, dict) and "input" in record and "output" in record:
                key = (_key(record["input"]), _key(record["output"]))
                if record.get("status") in ("ok", "skipped"):
                    done[key] = record
                else:
                    done.pop(key, None)
    return done


# What a skipped file's record carries over from the record it matched, so
# that the next resume finds it again.
_RESUME_KEYS = ("job", "fingerprint", "input_size", "input_mtime", "output_size", "output_mtime")


def _still_done(record, inp, out, job_path, fingerprint):
    """True when the record was made by the same job (its file and
    fingerprint) and the input and output are as it found them. (A manifest
    row's job file is named by its content: a record of a row job that was
    shared between batches names none of today's.)"""
    size, mtime = size_and_mtime(inp)
    out_size, out_mtime = size_and_mtime(out)
    return (record.get("fingerprint") == fingerprint and record.get("output_size") is not None
            and isinstance(record.get("job"), str) and _key(record["job"]) == _key(job_path)
            and out_size == record["output_size"]
            and record.get("output_mtime", out_mtime) == out_mtime
            and size == record.get("input_size") and mtime == record.get("input_mtime"))


def summary(results, wall_seconds):
    """Counts by status, audio seconds, wall seconds and speed (× real time)."""
    counts = {status: 0 for status in STATUSES}
    audio = 0.0
    for r in results:
        counts[r.status] += 1
        if r.status in ("ok", "missed") and r.frames:
            audio += r.frames / _rate(r.output)
    return {"summary": True, "counts": counts, "files": len(results), "audio_seconds": audio,
            "wall_seconds": wall_seconds, "speed": audio / wall_seconds if wall_seconds > 0 else None}


def _rate(path):
    from .._sndfile import info

    try:
        return info(path).samplerate
    except Exception:
        return float("inf")


def isolated_jobs(job_paths, isolation="auto", exact=False):
    """The job files of `job_paths` whose files each render in a fresh
    process. With "auto": the jobs with a plug-in whose validator verdict
    (catalogue.verdict) does not show it instance-independent, and with
    `exact` also those with a plug-in never validated; each such plug-in is
    said once in the log."""
    distinct = list(dict.fromkeys(job_paths))
    if isolation not in ISOLATIONS:
        raise BatchError("isolation must be one of %s, not %r" % (", ".join(ISOLATIONS), isolation))
    if isolation != "auto":
        return set(distinct) if isolation == "file" else set()
    from .. import catalogue, jobfile

    known = catalogue.verdicts()
    if not known and not exact:
        return set()   # nothing validated: no job is looked into (nor a plug-in name looked up)
    said, out = set(), set()
    for path in distinct:
        try:
            entries = jobfile.load(path).get("plugins_list") or {}
            plugins = [catalogue.entry_plugin(e) for e in entries.values() if isinstance(e, dict)]
        except Exception:
            continue   # the workers report what is wrong with the job
        for plugin, uid in plugins:
            found = catalogue.verdict(plugin, uid, known)
            if found is not None and found.get("instance_independent") is True:
                continue
            if found is None and not exact:
                continue
            out.add(path)
            if (plugin, uid) not in said:
                said.add((plugin, uid))
                why = ("the validator found it not instance-independent" if found is not None and
                       found.get("instance_independent") is False else
                       "its validation did not show it instance-independent" if found is not None else
                       "it was never validated (`orvo-vst validate`) and exact reproducibility was asked for")
                log.warning("batch: %s: %s: every file of a job using it renders in a fresh process",
                            plugin, why)
    return out


def render_batch(job, items, *, workers=None, retries=0, timeout=None, resume=False, report=None,
                 client=None, progress=True, jobs=None, force=False, isolation="auto",
                 exact=False, options=None, strict=False) -> "list[BatchResult]":
    """Render every (input, output) of `items` through `job` (a job file), or
    `jobs`, one job file per item; one BatchResult per item, in their order.

    workers: local worker processes (default: the usable cores); retries: how
    many more times a crashed or timed-out file, or one that failed on an I/O
    error, is tried (other failures would only repeat); timeout: seconds one
    file may take; isolation: "worker" (a worker renders file after file),
    "file" (each file in a fresh process) or "auto" ("file" for
    jobs with a plug-in the validator did not find instance-independent, or,
    with `exact`, never validated; see isolated_jobs); resume: skip the files
    the report says are ok, rendered by the same job (its content and the
    files it reads) from the input as it is now, into the output as it was left;
    report: JSON-lines file, one line per file as it finishes and a summary
    line; client: a dask.distributed.Client to render on its cluster instead
    (each Dask worker thread renders through a worker process of its own, as
    local workers do; a chain that can render none of the files then fails
    each file rather than the batch); force: replace outputs that are
    read-only (refused otherwise); options: render options ({"subtype":
    "PCM_16"}) that win over each job's; strict: see _job_warnings.
    BatchError before anything starts for bad items, read-only outputs, or a
    chain that can render none of the files; KeyboardInterrupt (with
    ``.results``) after the files in flight were ended and reported."""
    start = time.monotonic()
    pairs = check_items(items)
    job_paths = _batch_job_paths(pairs, job, jobs, resume, report)
    job_warnings = _job_warnings(job_paths, strict)
    options = dict(options or {})
    fingerprints = _batch_fingerprints(job_paths, options, report)
    fresh_jobs = isolated_jobs(job_paths, isolation, exact)
    results: "list[BatchResult | None]" = [None] * len(pairs)
    extras = [{"job": path, "fingerprint": fingerprints.get(path)} for path in job_paths]
    todo = _skip_done(pairs, job_paths, fingerprints, report if resume else None, results, extras)
    _refuse_read_only([pairs[n][1] for n in todo], force)
    for folder in sorted({os.path.dirname(os.path.abspath(pairs[n][1])) for n in todo}):
        _output_folder(folder)

    report_file = _open_report(report) if report is not None else None
    bar = _progress([pairs[n][0] for n in todo], progress)
    try:
        def write(n):
            if report_file is not None:
                report_file.write(json.dumps(_record(results[n], extras[n])) + "\n")
                report_file.flush()

        for n, result in enumerate(results):
            if result is not None:
                write(n)

        def finished(k, fields):
            n = todo[k]
            result = BatchResult(**{f.name: fields.get(f.name, getattr(BatchResult, f.name, None))
                                    for f in dataclasses.fields(BatchResult)})
            result.warnings = tuple(job_warnings.get(job_paths[n], ())) + tuple(result.warnings or ())
            results[n] = result
            # The input as it was before its last attempt read it: an input
            # replaced during the render does not match the record later.
            extras[n].update(input_size=fields.get("input_size"), input_mtime=fields.get("input_mtime"))
            write(n)
            if bar is not None:
                bar.advance(result)

        try:
            _run_batch(pairs, todo, job_paths, fresh_jobs, finished, client=client, workers=workers,
                       retries=retries, timeout=timeout, options=options)
        except KeyboardInterrupt as exc:
            exc.results = [r for r in results if r is not None]
            _write_summary(report_file, exc.results, start, interrupted=True)
            raise
        finals = typing.cast("list[BatchResult]", results)
        _write_summary(report_file, finals, start)
        return finals
    finally:
        if bar is not None:
            bar.close()
        if report_file is not None:
            report_file.close()


def _write_summary(report_file, results, start, interrupted=False):
    """The report's summary line (when there is a report), marked when the
    batch was interrupted."""
    if report_file is not None:
        final = summary(results, time.monotonic() - start)
        if interrupted:
            final = dict(final, interrupted=True)
        report_file.write(json.dumps(final) + "\n")


def _batch_job_paths(pairs, job, jobs, resume, report):
    """The job file of each item, checked: one per item, each one a file,
    and a report to resume from when resuming; BatchError otherwise."""
    job = os.fspath(job)
    job_paths = [os.fspath(j) for j in jobs] if jobs is not None else [job] * len(pairs)
    if len(job_paths) != len(pairs):
        raise BatchError("jobs must give one job file per item")
    if resume and report is None:
        raise BatchError("resume needs the report of the earlier batch: give report=PATH")
    for path in set(job_paths):
        if not os.path.isfile(path):
            raise BatchError("job file not found: %s" % path)
    return job_paths


def _job_warnings(job_paths, strict):
    """{job path: its warnings} of each distinct job, each warning logged
    once on the batch's log; with `strict`, BatchError for a job that has
    any (as `render --strict` fails on it). A job that cannot be read or
    checked is left to the workers, which fail its files with the reason."""
    from .. import jobfile

    found = {}
    for path in dict.fromkeys(job_paths):
        try:
            found[path] = jobfile.read(path).warnings
        except Exception:
            continue
        if strict and found[path]:
            try:
                jobfile.read(path, strict=True)
            except jobfile.JobError as exc:
                raise BatchError("%s\n(strict: a job's warnings are errors; fix the job, or leave out --strict)"
                                 % exc) from None
        for text in found[path]:
            log.warning(text)
    return found


def _batch_fingerprints(job_paths, options, report):
    """Each job file's fingerprint for the report (none without a report),
    the batch's render options (checked here) folded in."""
    if options:
        from ..render import render_options

        render_options(options, "the batch's render options")   # JobError naming the key
    fingerprints = {path: job_fingerprint(path) for path in set(job_paths)} if report is not None else {}
    if options:   # an output made with other options is not done
        fingerprints = {path: "%s+%s" % (print_, json.dumps(options, sort_keys=True))
                        for path, print_ in fingerprints.items()}
    return fingerprints


def _skip_done(pairs, job_paths, fingerprints, resumed, results, extras):
    """Fill `results` and `extras` for the items the report `resumed` (None
    when not resuming) shows still done; returns the indices left to render."""
    done = _done_before(resumed) if resumed is not None else {}
    todo = []
    for n, (inp, out) in enumerate(pairs):
        record = done.get((_key(inp), _key(out)))
        if record is not None and _still_done(record, inp, out, job_paths[n], fingerprints.get(job_paths[n])):
            fields = {k: record.get(k) for k in ("seconds", "frames", "input_level", "output_level",
                                                 "level_unit", "input_scale", "output_scale",
                                                 "host")}
            results[n] = BatchResult(inp, out, "skipped", attempts=0,
                                     **{k: v for k, v in fields.items() if v is not None})
            extras[n] = {k: record.get(k) for k in _RESUME_KEYS}
        else:
            todo.append(n)
    return todo


def _run_batch(pairs, todo, job_paths, fresh_jobs, finished, *, client, workers, retries, timeout,
               options):
    """Render the items `todo` on the Dask cluster of `client`, or else on
    local worker processes, calling `finished` for each as it ends."""
    sub_items = [pairs[n] for n in todo]
    sub_jobs = [job_paths[n] for n in todo]
    if not sub_items:
        return
    if client is not None:
        from ._dask import run_dask

        run_dask(client, sub_items, sub_jobs, retries, timeout, finished,
                 fresh=[j in fresh_jobs for j in sub_jobs], options=options or None)
        return
    from ._pool import ChainError, run_local
    from .._files import remove_stale_partials

    # What a killed batch's workers left half-written (a Dask
    # worker's process ids are not this machine's to check).
    remove_stale_partials([out for _, out in pairs])
    count = workers if workers is not None else usable_cores()
    try:
        run_local(sub_items, sub_jobs, max(1, int(count)), retries, timeout, finished,
                  fresh=[j in fresh_jobs for j in sub_jobs], options=options or None)
    except ChainError as exc:
        raise BatchError(str(exc)) from None


def _output_folder(folder):
    """Make an output folder; BatchError when it cannot be made or written
    (every file into it would fail the same way)."""
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        raise BatchError("cannot make the output folder %s (%s): choose another output folder"
                         % (folder, exc.strerror or exc)) from None
    if not os.access(folder, os.W_OK | os.X_OK):
        raise BatchError("the output folder %s is not writable: make it writable, or choose "
                         "another output folder" % folder)


def _refuse_read_only(outputs, force):
    """BatchError naming the existing outputs nobody may write, unless `force`."""
    from .._files import read_only

    locked = [out for out in outputs if read_only(os.path.realpath(out))]
    if locked and not force:
        raise BatchError("%d output%s read-only, so the batch would not replace %s: %s%s; make "
                         "%s writable, or pass --force (force=True) to replace %s anyway"
                         % (len(locked), " is" if len(locked) == 1 else "s are",
                            "it" if len(locked) == 1 else "them", ", ".join(locked[:5]),
                            " ..." if len(locked) > 5 else "", "it" if len(locked) == 1 else "them",
                            "it" if len(locked) == 1 else "them"))


def _open_report(path):
    """The report for appending, its last line ended first (a killed batch
    can leave one cut short, which must not swallow the next record)."""
    cut = False
    try:
        with open(path, "rb") as f:
            f.seek(-1, os.SEEK_END)
            cut = f.read(1) != b"\n"
    except OSError:
        pass   # no report yet, or an empty one
    f = open(path, "a")
    if cut:
        f.write("\n")
    return f


class _Progress:
    """One bar over the files' frames: frames per second and time left."""

    def __init__(self, inputs):
        import sys

        from tqdm import tqdm

        from .._sndfile import info

        self.frames = {}
        for path in inputs:
            try:
                self.frames[path] = info(path).frames
            except Exception:
                self.frames[path] = 0
        self.files, self.done = len(inputs), 0
        self.bar = tqdm(total=sum(self.frames.values()), unit="frames", unit_scale=True,
                        file=sys.stderr, desc="files 0/%d" % self.files, leave=False)

    def advance(self, result):
        self.done += 1
        self.bar.set_description("files %d/%d" % (self.done, self.files), refresh=False)
        self.bar.update(self.frames.get(result.input, 0))

    def close(self):
        self.bar.close()


def _progress(inputs, enabled):
    import sys

    if not enabled or not inputs or not sys.stderr.isatty():
        return None
    return _Progress(inputs)

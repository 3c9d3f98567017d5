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

__all__ = ["BatchResult", "BatchError", "render_batch", "check_items", "summary", "isolated_jobs",
           "ISOLATIONS"]

STATUSES = ("ok", "failed", "crashed", "timeout", "skipped")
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
    level_unit: "str | None" = None      # "dB RMS" (the job's normalisation figures) or "LUFS"
    attempts: int = 0
    host: "str | None" = None    # host name of the worker that rendered it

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


def _stat(path):
    try:
        st = os.stat(path)
    except OSError:
        return None, None
    return st.st_size, st.st_mtime


def _record(result):
    """The report line of a result: its fields and the sizes resume checks."""
    record = result.as_dict()
    record["input_size"], record["input_mtime"] = _stat(result.input)
    record["output_size"] = _stat(result.output)[0] if result.status == "ok" else None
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


def _still_done(record, inp, out):
    """True when the output and input are as the record found them."""
    size, mtime = _stat(inp)
    return (record.get("output_size") is not None and _stat(out)[0] == record["output_size"]
            and size == record.get("input_size") and mtime == record.get("input_mtime"))


def summary(results, wall_seconds):
    """Counts by status, audio seconds, wall seconds and speed (× real time)."""
    counts = {status: 0 for status in STATUSES}
    audio = 0.0
    for r in results:
        counts[r.status] += 1
        if r.status == "ok" and r.frames:
            audio += r.frames / _rate(r.output)
    return {"summary": True, "counts": counts, "files": len(results), "audio_seconds": audio,
            "wall_seconds": wall_seconds, "speed": audio / wall_seconds if wall_seconds > 0 else None}


def _rate(path):
    import soundfile

    try:
        return soundfile.info(path).samplerate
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
    from . import catalogue, jobfile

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
                 client=None, progress=True, jobs=None, isolation="auto",
                 exact=False) -> "list[BatchResult]":
    """Render every (input, output) of `items` through `job` (a job file);
    `jobs`, when given, is one job file per item (manifest rows with their own
    job). Returns one BatchResult per item, in the items' order.

    workers: local worker processes (default: the usable cores); retries: how
    many more times a failed, crashed or timed-out file is tried; timeout:
    seconds one file may take (local workers); isolation: "worker" (a worker
    renders file after file), "file" (each file in a fresh process) or "auto"
    ("file" for jobs with a plug-in the validator did not find
    instance-independent, or, with `exact`, never validated; see
    isolated_jobs); resume: skip the files the
    report says are ok and are unchanged since; report: JSON-lines file, one
    line per file as it finishes and a summary line; client: a
    dask.distributed.Client to render on its cluster instead.

    BatchError before anything starts for bad items or a chain that cannot
    be built; KeyboardInterrupt (with ``.results``) after the files in
    flight were ended and reported."""
    start = time.monotonic()
    pairs = check_items(items)
    job = os.fspath(job)
    job_paths = [os.fspath(j) for j in jobs] if jobs is not None else [job] * len(pairs)
    if len(job_paths) != len(pairs):
        raise BatchError("jobs must give one job file per item")
    if resume and report is None:
        raise BatchError("resume needs the report of the earlier batch: give report=PATH")
    for path in set(job_paths):
        if not os.path.isfile(path):
            raise BatchError("job file not found: %s" % path)
    fresh_jobs = isolated_jobs(job_paths, isolation, exact)
    if fresh_jobs and client is not None:
        if isolation == "file":
            raise BatchError('isolation "file" needs local workers: a Dask worker renders file after file')
        log.warning("batch: Dask workers render file after file: the plug-ins above are not isolated "
                    "per file")
    results: "list[BatchResult | None]" = [None] * len(pairs)
    done = _done_before(report) if resume else {}
    todo = []
    for n, (inp, out) in enumerate(pairs):
        record = done.get((_key(inp), _key(out)))
        if record is not None and _still_done(record, inp, out):
            fields = {k: record.get(k) for k in ("seconds", "frames", "input_level", "output_level",
                                                 "level_unit", "host")}
            results[n] = BatchResult(inp, out, "skipped", attempts=0,
                                     **{k: v for k, v in fields.items() if v is not None})
        else:
            todo.append(n)
    for n in todo:
        folder = os.path.dirname(os.path.abspath(pairs[n][1]))
        os.makedirs(folder, exist_ok=True)

    report_file = _open_report(report) if report is not None else None
    bar = _progress([pairs[n][0] for n in todo], progress)
    try:
        def write(result):
            if report_file is not None:
                report_file.write(json.dumps(_record(result)) + "\n")
                report_file.flush()

        for result in results:
            if result is not None:
                write(result)

        def finished(k, fields):
            n = todo[k]
            result = BatchResult(**{f.name: fields.get(f.name, getattr(BatchResult, f.name, None))
                                    for f in dataclasses.fields(BatchResult)})
            results[n] = result
            write(result)
            if bar is not None:
                bar.advance(result)

        sub_items = [pairs[n] for n in todo]
        sub_jobs = [job_paths[n] for n in todo]
        try:
            if not sub_items:
                pass
            elif client is not None:
                from ._batch_dask import run_dask

                run_dask(client, sub_items, sub_jobs, retries, timeout, finished)
            else:
                from ._batch_pool import ChainError, remove_stale_partials, run_local

                # What a killed batch's workers left half-written (a Dask
                # worker's process ids are not this machine's to check).
                remove_stale_partials([out for _, out in pairs])
                count = workers if workers is not None else _usable_cores()
                try:
                    run_local(sub_items, sub_jobs, max(1, int(count)), retries, timeout, finished,
                              fresh=[j in fresh_jobs for j in sub_jobs])
                except ChainError as exc:
                    raise BatchError(str(exc)) from None
        except KeyboardInterrupt as exc:
            exc.results = [r for r in results if r is not None]
            if report_file is not None:
                final = dict(summary(exc.results, time.monotonic() - start), interrupted=True)
                report_file.write(json.dumps(final) + "\n")
            raise
        finals = typing.cast("list[BatchResult]", results)
        if report_file is not None:
            report_file.write(json.dumps(summary(finals, time.monotonic() - start)) + "\n")
        return finals
    finally:
        if bar is not None:
            bar.close()
        if report_file is not None:
            report_file.close()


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


def _usable_cores():
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:
        return os.cpu_count() or 1


class _Progress:
    """One bar over the files' frames: frames per second and time left."""

    def __init__(self, inputs):
        import sys

        import soundfile
        from tqdm import tqdm

        self.frames = {}
        for path in inputs:
            try:
                self.frames[path] = soundfile.info(path).frames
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

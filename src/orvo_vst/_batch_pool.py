"""Local batch workers: spawned processes, one file in flight each, so a
crash (signal) or a hang past the timeout fails exactly one file; the worker
is then replaced and the batch goes on."""
import collections
import os
import signal
import time


class ChainError(Exception):
    """The job's chain cannot be built at all: the batch stops before any file."""


def signal_name(exitcode):
    """'SIGSEGV' for a worker killed by a signal, else 'exit code N'."""
    if exitcode is not None and exitcode < 0:
        try:
            return signal.Signals(-exitcode).name
        except ValueError:
            return "signal %d" % -exitcode
    return "exit code %s" % exitcode


def identity(path):
    """What tells a file from its replacement; None when there is none."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


def retried(result):
    """Whether a file that ended so is worth another attempt: crashes,
    timeouts and I/O errors may pass; any other failure (a chain that cannot
    carry the file, a corrupt input, a job error) would only repeat itself."""
    return result["status"] in ("crashed", "timeout") or bool(result.get("transient"))


def ended_after_rename(result, before, reason):
    """`result` (a file whose worker stopped, or whose task was lost) as it
    truly ended when its output is no longer what it was when the file was
    sent (`before`, see identity()): the job runner renames only a finished
    render into place, so the output is complete and the file is ok; only
    the levels measured after the rename are missing, and `note` says so.
    None when the output was not replaced."""
    now = identity(result["output"])
    if now is None or now == before:
        return None
    from ._sndfile import info

    try:
        frames = info(result["output"]).frames
    except Exception:
        frames = 0
    return dict(result, status="ok", error=None, signal=None, frames=frames, input_level=None,
                output_level=None, level_unit=None,
                note="the render finished and its output is in place, but its levels were not "
                     "measured: %s" % reason)


def _messages(conn):
    """The messages waiting on `conn` (none once the other end is gone)."""
    while True:
        try:
            if not conn.poll():
                return
            yield conn.recv()
        except (EOFError, OSError):
            return


class _Worker:
    """One spawned worker process and the file it renders."""

    def __init__(self, ctx, job_path, log_level, checks=None, options=None):
        from ._batch_worker import worker_main

        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=worker_main, args=(child, job_path, log_level, checks, options),
                                daemon=True)
        self.proc.start()
        child.close()
        self.ready = False
        self.checks = checks  # what it was asked to check before it is ready
        self.used = False     # it has rendered a file (or has one in flight)
        self.work = None      # (index, attempt) in flight
        self.before = None    # identity() of its output when it was sent
        self.deadline = None
        self.host = None

    def send(self, index, attempt, args, timeout):
        self.used = True
        self.work = (index, attempt)
        self.before = identity(args[2])
        self.deadline = None if timeout is None else time.monotonic() + timeout
        self.conn.send(args)

    def kill(self):
        if self.proc.is_alive():
            self.proc.kill()
        self.proc.join()
        self.conn.close()

    def stop(self):
        try:
            self.conn.send(None)
        except OSError:
            pass
        self.proc.join(5)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()
        self.conn.close()


class _CtrlC:
    """Ctrl-C while the batch runs is noted (and the wait woken up) rather
    than raised wherever the parent happens to be: the loop acts on it between
    messages, so a file that finished is never lost on its way to the report."""

    def __init__(self):
        import threading

        self.seen = False
        self.fd, self._wake = os.pipe()
        os.set_blocking(self._wake, False)
        self._previous = None
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous = signal.signal(signal.SIGINT, self._note)

    def _note(self, signum, frame):
        self.seen = True
        try:
            os.write(self._wake, b"\0")
        except OSError:
            pass   # already awake

    def close(self):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        os.close(self.fd)
        os.close(self._wake)


def _channels(path):
    """Channels of an audio file by its header; None when it cannot be read
    (the file then fails on its own, with its reader's message)."""
    from ._sndfile import info

    try:
        return info(path).channels
    except Exception:
        return None


def chain_checks(job_path, channels, job_paths):
    """{job path: sorted channel counts of its inputs} for `job_path` (the
    first file's job): what the first worker checks before any file is
    sent. `channels` holds each item's count (None: unreadable). Other jobs
    (manifest rows with their own) are built when their files render."""
    return {job_path: sorted({c for c, job in zip(channels, job_paths)
                              if job == job_path and c is not None})}


def refused_by_checks(items, job_paths, channels, failures):
    """{index: error} of the items whose job cannot render them, from the
    checking worker's failures [(job path, channels or None for every file, error)]."""
    by_job = {(job, count): error for job, count, error in failures}
    refused = {}
    for n, ((inp, _), job, count) in enumerate(zip(items, job_paths, channels)):
        error = by_job.get((job, None), by_job.get((job, count)))
        if error is not None:
            refused[n] = error if inp in error else "%s: %s" % (inp, error)
    return refused


def run_local(items, job_paths, workers, retries, timeout, finished, log_level="ERROR", fresh=None,
              options=None):
    """Render `items` [(input, output)] with `job_paths[i]` each; calls
    finished(index, result dict) once per item as its last attempt ends.
    Before any file, the first worker checks the first file's job against
    the inputs' channel counts: when it can render none of the files,
    ChainError; files it cannot carry fail at once (never retried). An item
    whose `fresh[i]` is true is rendered by a worker that has rendered
    nothing before and is replaced after it. Raises
    ChainError when the main job's chain cannot be built, KeyboardInterrupt
    after ending (and reporting) the files in flight. `options`: the
    workers' render options (a job's "render" section wins)."""
    import multiprocessing
    from multiprocessing.connection import wait

    from ._files import remove_partials, size_and_mtime

    ctx = multiprocessing.get_context("spawn")
    pending = collections.deque((i, 1) for i in range(len(items)))
    fresh = fresh or [False] * len(items)
    main_job = job_paths[0] if job_paths else None
    pool = []
    checked = []   # set once the checking worker answered
    started = {}   # index -> size_and_mtime() of its input when its last attempt was sent

    def spawn(checks=None):
        pool.append(_Worker(ctx, main_job, log_level, checks, options))

    def end(worker, status, error, sig=None, last=False):
        """The file in flight of a stopped `worker` did not report: its
        temporary file goes; an output it renamed into place stays (the
        render finished: the file is ok, without levels)."""
        index, attempt = worker.work
        worker.work = None
        out = items[index][1]
        remove_partials(out, worker.proc.pid)
        result = {"input": items[index][0], "output": out, "status": status,
                  "error": error, "signal": sig, "seconds": 0.0, "frames": 0, "host": worker.host,
                  "input_level": None, "output_level": None, "level_unit": None}
        placed = ended_after_rename(result, worker.before, error)
        settle(index, attempt, placed or result, last or placed is not None)

    def settle(index, attempt, result, last=False):
        if result["status"] != "ok" and attempt <= retries and not last and retried(result):
            pending.append((index, attempt + 1))
            return
        result["attempts"] = attempt
        result["input_size"], result["input_mtime"] = started.get(index, (None, None))
        finished(index, result)

    def refuse(failures):
        """Settle the items the checks refused; ChainError when that is all of them."""
        refused = refused_by_checks(items, job_paths, channels, failures) if failures else {}
        if refused and len(refused) == len(items):
            texts = sorted({error for _, _, error in failures})
            raise ChainError("the job's chain can render none of the %d files: %s"
                             % (len(items), "; ".join(texts)))
        for index in sorted(refused):
            pending.remove((index, 1))
            settle(index, 1, {"input": items[index][0], "output": items[index][1], "status": "failed",
                              "error": refused[index], "signal": None, "seconds": 0.0, "frames": 0,
                              "host": None, "input_level": None, "output_level": None,
                              "level_unit": None}, last=True)

    def stop_in_flight():
        for worker in pool:
            if worker.work is None:
                continue
            worker.proc.kill()
            worker.proc.join()
            for kind, payload in _messages(worker.conn):
                if kind == "done":   # it finished before it was stopped
                    index, attempt = worker.work
                    worker.work = None
                    settle(index, attempt, payload, last=True)
            if worker.work is not None:
                end(worker, "failed", "interrupted (Ctrl-C) while rendering %s"
                    % items[worker.work[0]][0], last=True)

    ctrl_c = _CtrlC()
    try:
        channels = [_channels(inp) for inp, _ in items]
        for n in range(min(workers, len(items))):
            spawn(chain_checks(main_job, channels, job_paths) if n == 0 else None)
        while pending or any(w.work is not None for w in pool):
            if ctrl_c.seen:
                raise KeyboardInterrupt
            for worker in list(pool):
                if checked and worker.ready and worker.work is None and pending:
                    take = next((k for k, (i, _) in enumerate(pending)
                                 if not (worker.used and fresh[i])), None)
                    if take is None:   # only files for a fresh process are left: a new worker
                        worker.stop()
                        pool.remove(worker)
                        spawn()
                        continue
                    index, attempt = pending[take]
                    del pending[take]
                    inp, out = items[index]
                    started[index] = size_and_mtime(inp)   # before the worker reads it
                    worker.send(index, attempt, (job_paths[index], inp, out), timeout)
            deadlines = [w.deadline for w in pool if w.work is not None and w.deadline is not None]
            wait_for = None if not deadlines else max(0.0, min(deadlines) - time.monotonic())
            ready = wait([w.conn for w in pool] + [w.proc.sentinel for w in pool] + [ctrl_c.fd],
                         wait_for)
            for worker in list(pool):
                replace = False
                for kind, payload in _messages(worker.conn):
                    if kind == "init_error":
                        raise ChainError(payload)
                    if kind == "ready":
                        worker.ready, worker.host = True, payload[0]
                        if worker.checks is not None:
                            refuse(payload[1])
                            checked.append(True)
                    elif kind == "done":
                        index, attempt = worker.work
                        worker.work = None
                        settle(index, attempt, payload)
                        replace = replace or fresh[index]
                if replace and worker.work is None and worker.proc.is_alive():
                    worker.stop()   # it rendered a file that needs a fresh process: it renders no other
                    pool.remove(worker)
                    if pending:
                        spawn()
                    continue
                if worker.proc.sentinel in ready:
                    worker.proc.join()
                    name = signal_name(worker.proc.exitcode)
                    if not worker.ready:
                        raise ChainError("building the job's chain killed its worker (%s): check "
                                         "the plug-ins of %s" % (name, main_job))
                    if worker.work is not None:
                        inp = items[worker.work[0]][0]
                        end(worker, "crashed", "the worker died of %s while rendering %s"
                            % (name, inp), name if name.startswith("SIG") else None)
                    replace = True
                elif (worker.work is not None and worker.deadline is not None
                      and time.monotonic() >= worker.deadline):
                    worker.proc.kill()
                    worker.proc.join()
                    inp = items[worker.work[0]][0]
                    end(worker, "timeout", "%s took longer than %g s: the worker was stopped"
                        % (inp, timeout))
                    replace = True
                if replace:
                    worker.conn.close()
                    pool.remove(worker)
                    if pending:
                        spawn()
            if pending and not pool:
                spawn()
    except KeyboardInterrupt:
        stop_in_flight()
        raise
    finally:
        ctrl_c.close()
        for worker in pool:
            if worker.work is None:
                worker.stop()
            else:
                worker.kill()

"""Local batch workers: spawned processes, one file in flight each, so a
crash (signal) or a hang past the timeout fails exactly one file; the worker
is then replaced and the batch goes on."""
import collections
import glob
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


def _partials(outfiles):
    """(path, writer's process id) of every temporary file the job runner
    made for one of `outfiles` beside it (see _job.temporary_writer)."""
    from ._job import temporary_writer

    folders = collections.defaultdict(dict)
    for out in outfiles:
        real = os.path.realpath(out)   # the runner writes beside the file a link points to
        folders[os.path.dirname(real)][os.path.basename(real)] = real
    for folder, outputs in folders.items():
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            real = outputs.get(name[1:].rsplit(".partial-", 1)[0]) if name.startswith(".") else None
            pid = None if real is None else temporary_writer(name, real)
            if pid is not None:
                yield os.path.join(folder, name), pid


def remove_partials(outfile, pid):
    """Delete what a worker with process id `pid` left half-written for `outfile`."""
    from ._job import _remove_quietly

    for path, writer in list(_partials([outfile])):
        if writer == pid:
            _remove_quietly(path)


def remove_stale_partials(outfiles):
    """Before a batch starts: delete the temporary files of its own outputs
    whose writer is no longer running (left by a batch that was killed).
    A running writer's files and every other file are left alone."""
    from ._job import _remove_quietly

    if os.name != "posix":
        return   # the liveness check below is POSIX's
    for path, writer in list(_partials(outfiles)):
        if not _running(writer):
            _remove_quietly(path)


def _running(pid):
    """False when no process `pid` exists or it is a zombie (dead, waiting to
    be reaped: it writes nothing any more)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (OSError, OverflowError):
        return True   # another user's process, or no answer: keep its files
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return True


def _identity(path):
    """What tells a file from its replacement; None when there is none."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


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

    def __init__(self, ctx, job_path, log_level):
        from ._batch_worker import worker_main

        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=worker_main, args=(child, job_path, log_level), daemon=True)
        self.proc.start()
        child.close()
        self.ready = False
        self.used = False     # it has rendered a file (or has one in flight)
        self.work = None      # (index, attempt) in flight
        self.before = None    # _identity of its output when it was sent
        self.deadline = None
        self.host = None

    def send(self, index, attempt, args, timeout):
        self.used = True
        self.work = (index, attempt)
        self.before = _identity(args[2])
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


def run_local(items, job_paths, workers, retries, timeout, finished, log_level="ERROR", fresh=None):
    """Render `items` [(input, output)] with `job_paths[i]` each; calls
    finished(index, result dict) once per item as its last attempt ends.
    An item whose `fresh[i]` is true is rendered by a worker that has
    rendered nothing before and is replaced after it.
    Raises ChainError when the job's chain cannot be built, KeyboardInterrupt
    after ending (and reporting) the files in flight."""
    import multiprocessing
    from multiprocessing.connection import wait

    ctx = multiprocessing.get_context("spawn")
    pending = collections.deque((i, 1) for i in range(len(items)))
    fresh = fresh or [False] * len(items)
    main_job = job_paths[0] if job_paths else None
    pool = []

    def spawn():
        pool.append(_Worker(ctx, main_job, log_level))

    def end(worker, status, error, sig=None, last=False):
        """The file in flight of a stopped `worker` did not finish: nothing of
        it stays, not even an output it renamed into place before it could
        report (a file not ok leaves no new output)."""
        index, attempt = worker.work
        worker.work = None
        out = items[index][1]
        remove_partials(out, worker.proc.pid)
        if _identity(out) not in (None, worker.before):
            from ._job import _remove_quietly

            _remove_quietly(os.path.realpath(out))
        result = {"input": items[index][0], "output": out, "status": status,
                  "error": error, "signal": sig, "seconds": 0.0, "frames": 0, "host": worker.host,
                  "input_level": None, "output_level": None, "level_unit": None}
        settle(index, attempt, result, last)

    def settle(index, attempt, result, last=False):
        if result["status"] != "ok" and attempt <= retries and not last:
            pending.append((index, attempt + 1))
            return
        result["attempts"] = attempt
        finished(index, result)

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
        for _ in range(min(workers, len(items))):
            spawn()
        while pending or any(w.work is not None for w in pool):
            if ctrl_c.seen:
                raise KeyboardInterrupt
            for worker in list(pool):
                if worker.ready and worker.work is None and pending:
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
                        worker.ready, worker.host = True, payload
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

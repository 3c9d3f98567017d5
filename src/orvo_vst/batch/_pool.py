"""Local batch workers: spawned processes, one file in flight each, so a
crash (signal) or a hang past the timeout fails exactly one file; the worker
is then replaced and the batch goes on."""
import collections
import os
import signal
import threading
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
    from .._sndfile import info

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
        """`ctx`: a multiprocessing context to spawn the worker with, or None
        for a plain child process (_Child); `options`: the batch's render options."""
        if ctx is None:
            import multiprocessing

            self.conn, child = multiprocessing.Pipe()
            try:
                self.proc = _Child(child)
            finally:
                child.close()
            self.conn.send((job_path, log_level, checks, options))
        else:
            from ._worker import worker_main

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


class _Child:
    """A worker started as a plain process (`python -c` running
    _worker.serve), with the face of multiprocessing.Process that the
    pool uses (pid, sentinel, exitcode, is_alive, join, kill). A daemonic
    process, such as a Dask worker under its nanny, may not start
    multiprocessing children; it may start these. `conn`: the child's end of
    a multiprocessing Pipe, handed down by file descriptor."""

    def __init__(self, conn):
        import subprocess
        import sys
        import weakref

        # The sentinel: a pipe whose one writer is the child, readable once it is gone.
        self.sentinel, write = os.pipe()
        weakref.finalize(self, os.close, self.sentinel)
        env = dict(os.environ)
        # The package as this process imports it, also when only sys.path finds it here.
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env["PYTHONPATH"] = os.pathsep.join([here] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
        try:
            self._popen = subprocess.Popen(
                [sys.executable, "-c", "from orvo_vst.batch._worker import serve; serve()",
                 str(conn.fileno()), str(write), str(os.getpid())],
                pass_fds=(conn.fileno(), write), env=env)
        finally:
            os.close(write)
        self.pid = self._popen.pid

    @property
    def exitcode(self):
        return self._popen.poll()

    def is_alive(self):
        return self._popen.poll() is None

    def join(self, timeout=None):
        import subprocess

        try:
            self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            pass

    def kill(self):
        self._popen.kill()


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
    from .._sndfile import info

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
    """Render `items` [(input, output)] with `job_paths[i]` each on
    `workers` spawned processes (see Pool.run), ended when it returns.
    `options`: the workers' render options (they win over a job's "render" keys)."""
    pool = Pool(workers, log_level, options=options)
    try:
        pool.run(items, job_paths, retries, timeout, finished, fresh=fresh)
    finally:
        pool.close()


class Pool:
    """Up to `size` worker processes, each rendering one file at a time. The
    workers outlive a run, so that successive runs (the tasks of one Dask
    batch on one Dask worker thread) pay their start-up once; close() ends
    them. `plain`: start them as plain child processes (_Child) instead of
    spawning them through multiprocessing. One thread runs a pool's runs
    (the kernel ends a worker when the thread that started it ends)."""

    def __init__(self, size, log_level="ERROR", plain=False, options=None):
        import multiprocessing

        self.size = max(1, int(size))
        self.log_level = log_level
        self.options = options   # render options of the batch (--subtype...), for every worker
        self.ctx = None if plain else multiprocessing.get_context("spawn")
        self.workers = []
        self.busy = False
        self._ctrl_c = None   # the wake-up of the run in progress
        self._lock = threading.Lock()   # interrupt() against the run's end closing it

    def interrupt(self):
        """From any thread: the run in progress ends its files in flight and
        raises KeyboardInterrupt, as on Ctrl-C."""
        with self._lock:
            if self._ctrl_c is not None:
                self._ctrl_c._note(None, None)

    def close(self):
        """End the workers (between runs, or after a run that raised)."""
        for worker in self.workers:
            if worker.work is None:
                worker.stop()
            else:
                worker.kill()
        self.workers = []

    def run(self, items, job_paths, retries, timeout, finished, fresh=None, attempts=None,
            whole=True, watcher=None):
        """Render `items` [(input, output)] with `job_paths[i]` each; calls
        finished(index, result dict) once per item as its last attempt ends
        (`attempts[i]`: the number of item i's first attempt here, default
        1). When the pool has no worker yet, the first one checks the first
        file's job against the inputs' channel counts before any file: files
        it cannot carry fail at once (never retried), and when that is all of
        them and `whole`, ChainError. An item whose `fresh[i]` is true is
        rendered by a worker that has rendered nothing before and is replaced
        after it. Raises ChainError when the main job's chain cannot be
        built, KeyboardInterrupt after ending (and reporting) the files in
        flight. `watcher`, when given, is told of the run:
        watcher.sending(index) as each attempt goes to a worker, and
        watcher.waiting() each time the run is about to wait for its workers
        (it returns None, or the seconds after which it is asked again at the
        latest). The workers are kept when it returns, ended when it raises."""
        self.busy = True
        try:
            self._run(items, job_paths, retries, timeout, finished, fresh, attempts, whole, watcher)
        except BaseException:
            self.close()
            raise
        finally:
            self.busy = False

    def _run(self, items, job_paths, retries, timeout, finished, fresh, attempts, whole, watcher):
        """run()'s loop: send files to idle workers, read their answers, and
        replace the workers that died, timed out or rendered a fresh file."""
        run = _PoolRun(self, items, job_paths, retries, timeout, finished, fresh, attempts, whole,
                       watcher)
        ctrl_c = self._ctrl_c = _CtrlC()   # read by interrupt()
        try:
            run.start()
            while run.pending or any(w.work is not None for w in run.pool):
                if ctrl_c.seen:
                    raise KeyboardInterrupt
                for worker in list(run.pool):
                    run.send_next(worker)
                ready = run.wait(ctrl_c)
                if ctrl_c.seen:
                    # Before the workers' ends are read: a SIGTERM sent to the whole process
                    # group has ended them too, and they are interrupted, not crashed.
                    raise KeyboardInterrupt
                for worker in list(run.pool):
                    run.collect(worker, ready)
                if run.pending and not run.pool:
                    run.spawn()
        except KeyboardInterrupt:
            run.stop_in_flight()
            raise
        finally:
            with self._lock:
                self._ctrl_c = None
                ctrl_c.close()


class _PoolRun:
    """The state of one Pool.run: the attempts pending, each input's state
    when its last attempt was sent, and the pool's workers."""

    def __init__(self, owner, items, job_paths, retries, timeout, finished, fresh, attempts, whole,
                 watcher):
        self.owner = owner
        self.items, self.job_paths = items, job_paths
        self.retries, self.timeout, self.finished = retries, timeout, finished
        self.whole, self.watcher = whole, watcher
        self.first = attempts or [1] * len(items)
        self.pending = collections.deque((i, self.first[i]) for i in range(len(items)))
        self.fresh = fresh or [False] * len(items)
        self.main_job = job_paths[0] if job_paths else None
        self.pool = owner.workers
        # set once the checking worker answered; workers of an earlier run checked theirs
        self.checked = [True] if self.pool else []
        self.started = {}   # index -> size_and_mtime() of its input when its last attempt was sent
        self.channels = None   # each item's channel count (None: unreadable)

    def start(self):
        """Spawn the workers the items need; the first of a new pool checks
        the chain against the inputs' channel counts, read from their headers
        here. A pool whose workers checked theirs in an earlier run reads no
        header: the next task of a Dask worker thread sends its first file at once."""
        if not self.pool:
            self.channels = [_channels(inp) for inp, _ in self.items]
        for n in range(len(self.pool), min(self.owner.size, len(self.items))):
            self.spawn(chain_checks(self.main_job, self.channels, self.job_paths) if n == 0 else None)

    def spawn(self, checks=None):
        """One more worker in the pool."""
        owner = self.owner
        self.pool.append(_Worker(owner.ctx, self.main_job, owner.log_level, checks, owner.options))

    def send_next(self, worker):
        """Send an idle, ready worker the next file it may render, or replace
        it when only files for a fresh process are left."""
        from .._files import size_and_mtime

        pending = self.pending
        if not (self.checked and worker.ready and worker.work is None and pending):
            return
        take = next((k for k, (i, _) in enumerate(pending)
                     if not (worker.used and self.fresh[i])), None)
        if take is None:   # only files for a fresh process are left: a new worker
            worker.stop()
            self.pool.remove(worker)
            self.spawn()
            return
        index, attempt = pending[take]
        del pending[take]
        inp, out = self.items[index]
        self.started[index] = size_and_mtime(inp)   # before the worker reads it
        if self.watcher is not None:
            self.watcher.sending(index)
        worker.send(index, attempt, (self.job_paths[index], inp, out), self.timeout)

    def wait(self, ctrl_c):
        """Wait for a worker's message or end, Ctrl-C, the nearest deadline,
        or the time the watcher wants to be asked again."""
        from multiprocessing.connection import wait

        pool = self.pool
        deadlines = [w.deadline for w in pool if w.work is not None and w.deadline is not None]
        again = self.watcher.waiting() if self.watcher is not None else None
        if again is not None:
            deadlines.append(time.monotonic() + again)
        wait_for = None if not deadlines else max(0.0, min(deadlines) - time.monotonic())
        return wait([w.conn for w in pool] + [w.proc.sentinel for w in pool] + [ctrl_c.fd], wait_for)

    def collect(self, worker, ready):
        """Read a worker's messages, and replace it when it rendered a file
        for a fresh process, died or timed out."""
        replace = self.read(worker)
        if replace and worker.work is None and worker.proc.is_alive():
            worker.stop()   # it rendered a file that needs a fresh process: it renders no other
            self.pool.remove(worker)
            if self.pending:
                self.spawn()
            return
        if self.ended(worker, ready):
            replace = True
        if replace:
            worker.conn.close()
            self.pool.remove(worker)
            if self.pending:
                self.spawn()

    def read(self, worker):
        """Handle the messages waiting from `worker`; whether it rendered a
        file that needs a fresh process."""
        replace = False
        for kind, payload in _messages(worker.conn):
            if kind == "init_error":
                raise ChainError(payload)
            if kind == "ready":
                worker.ready, worker.host = True, payload[0]
                if worker.checks is not None:
                    self.refuse(payload[1])
                    self.checked.append(True)
            elif kind == "done":
                index, attempt = worker.work
                worker.work = None
                self.settle(index, attempt, payload)
                replace = replace or self.fresh[index]
        return replace

    def ended(self, worker, ready):
        """Whether `worker` died or was stopped past its deadline (its file
        in flight then ends as crashed or timeout)."""
        items = self.items
        if worker.proc.sentinel in ready:
            worker.proc.join()
            name = signal_name(worker.proc.exitcode)
            if not worker.ready:
                raise ChainError("building the job's chain killed its worker (%s): check "
                                 "the plug-ins of %s" % (name, self.main_job))
            if worker.work is not None:
                inp = items[worker.work[0]][0]
                self.end(worker, "crashed", "the worker died of %s while rendering %s"
                         % (name, inp), name if name.startswith("SIG") else None)
            return True
        if (worker.work is not None and worker.deadline is not None
                and time.monotonic() >= worker.deadline):
            worker.proc.kill()
            worker.proc.join()
            inp = items[worker.work[0]][0]
            self.end(worker, "timeout", "%s took longer than %g s: the worker was stopped"
                     % (inp, self.timeout))
            return True
        return False

    def end(self, worker, status, error, sig=None, last=False):
        """The file in flight of a stopped `worker` did not report: its
        temporary file goes; an output it renamed into place stays (the
        render finished: the file is ok, without levels)."""
        from .._files import remove_partials

        index, attempt = worker.work
        worker.work = None
        out = self.items[index][1]
        remove_partials(out, worker.proc.pid)
        result = {"input": self.items[index][0], "output": out, "status": status,
                  "error": error, "signal": sig, "seconds": 0.0, "frames": 0, "host": worker.host,
                  "input_level": None, "output_level": None, "level_unit": None}
        placed = ended_after_rename(result, worker.before, error)
        self.settle(index, attempt, placed or result, last or placed is not None)

    def settle(self, index, attempt, result, last=False):
        """An attempt's result: another attempt when it may pass, else the item's end."""
        if result["status"] != "ok" and attempt <= self.retries and not last and retried(result):
            self.pending.append((index, attempt + 1))
            return
        result["attempts"] = attempt
        result["input_size"], result["input_mtime"] = self.started.get(index, (None, None))
        self.finished(index, result)

    def refuse(self, failures):
        """Settle the items the checks refused; ChainError when that is all of them (and `whole`)."""
        items, first = self.items, self.first
        refused = refused_by_checks(items, self.job_paths, self.channels, failures) if failures else {}
        if refused and len(refused) == len(items) and self.whole:
            texts = sorted({error for _, _, error in failures})
            raise ChainError("the job's chain can render none of the %d files: %s"
                             % (len(items), "; ".join(texts)))
        for index in sorted(refused):
            self.pending.remove((index, first[index]))
            self.settle(index, first[index], {"input": items[index][0], "output": items[index][1],
                                              "status": "failed", "error": refused[index],
                                              "signal": None, "seconds": 0.0, "frames": 0,
                                              "host": None, "input_level": None,
                                              "output_level": None, "level_unit": None}, last=True)

    def stop_in_flight(self):
        """After Ctrl-C: stop the workers with a file in flight and settle
        each file as it ended (done, or interrupted)."""
        for worker in self.pool:
            if worker.work is None:
                continue
            worker.proc.kill()
            worker.proc.join()
            for kind, payload in _messages(worker.conn):
                if kind == "done":   # it finished before it was stopped
                    index, attempt = worker.work
                    worker.work = None
                    self.settle(index, attempt, payload, last=True)
            if worker.work is not None:
                self.end(worker, "failed", "interrupted (Ctrl-C) while rendering %s"
                         % self.items[worker.work[0]][0], last=True)

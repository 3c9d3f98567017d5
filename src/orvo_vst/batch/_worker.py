"""What a batch worker does: check that the job's chain can be built, then
render files one at a time with the job runner's own code.

Units are re-created for every file (the runner builds the chain per file):
a plug-in's state never carries from one file to the next, so a file renders
the same alone or after others. The worker keeps what survives between files:
the imported modules, the parsed jobs and the loaded plug-in libraries.
"""
import os
import socket
import time

# Sample rate of the chain a worker builds once, before any file, to fail
# fast on a job whose chain cannot be built at all.
_CHECK_RATE = 44100


class Renderer:
    """One RenderJob and the jobs it has met, each read once, for many files."""

    def __init__(self, log_level="ERROR", options=None):
        from ..render_job import RenderJob

        # `options`: render options of the batch (--subtype...): they win over a job's "render" keys.
        self.options = dict(options or {})
        self.runner = RenderJob(1024, log_level=log_level, **self.options)
        self.runner.logger.setLevel(log_level)
        self.jobs = {}
        self.host = socket.gethostname()

    def parsed(self, job_path):
        """The job of `job_path` (a frozen jobfile.Job), read and checked once:
        its warnings are logged once, and every file renders from it."""
        if job_path not in self.jobs:
            from .. import jobfile

            self.jobs[job_path] = jobfile.read(job_path, logger=self.runner.logger).with_render(self.options)
        return self.jobs[job_path]

    def check_chain(self, job_path, channel_counts=()):
        """Build the job's chain once and let it go; raises what building
        raises. Returns {channels: error} for the counts in `channel_counts`
        that the chain (with its entries' channel routes) cannot carry."""
        from .._chain import check_channels, plan_routes, wants_routes
        from ..jobfile import JobError
        from ..vst_exceptions import VST_ChainWorkException

        job = self.parsed(job_path)
        chain = self.runner.chain_for(job.raw, _CHECK_RATE, job_path)
        entries = [entry.raw for entry in job.entries]
        out_mode = job.render.channels
        refused = {}
        for channels in channel_counts:
            try:
                if wants_routes(entries, out_mode):
                    plan_routes(chain, entries, [entry.key for entry in job.entries], channels, out_mode,
                                VST_ChainWorkException)
                else:
                    check_channels(chain, channels, VST_ChainWorkException)
            except (VST_ChainWorkException, JobError) as exc:
                refused[channels] = str(exc)
        del chain
        return refused

    def check_jobs(self, checks):
        """[(job path, channels or None, error)] for what the jobs of
        `checks` {job path: channel counts} cannot render: None when a job's
        chain cannot be built at all."""
        failures = []
        for job_path, counts in checks.items():
            try:
                refused = self.check_chain(job_path, counts)
            except Exception as exc:
                failures.append((job_path, None, _error_text(exc, None, job_path)))
                continue
            failures.extend((job_path, channels, "job %s: %s" % (job_path, error))
                            for channels, error in sorted(refused.items()))
        return failures

    def render(self, job_path, infile, outfile):
        """Render one file; a dict of BatchResult fields (status ok or failed)."""
        start = time.monotonic()
        result = {"input": infile, "output": outfile, "host": self.host, "signal": None,
                  "error": None, "frames": 0, "input_level": None, "output_level": None,
                  "level_unit": None}
        job = None
        try:
            from ..render import run_parsed_job

            job = self.parsed(job_path)
            # The output's loudness is measured while it is written.
            done = run_parsed_job(self.runner, job_path, job, infile, outfile, measure=True)
            result.update(_levels(job, infile, done))
            result["clips"], result["non_finite"] = done.clips, done.non_finite
            result["warnings"] = list(done.warnings)
            result["status"] = "ok"
            if done.normalisation_missed:
                # Rendered, but not to the job's target: said by a status of its own.
                result["status"] = "missed"
                result["error"] = "%s: %s" % (infile, "; ".join(done.warnings))
        except Exception as exc:  # one file fails, the worker goes on
            result["status"] = "failed"
            result["error"] = _error_text(exc, job, infile)
            result["transient"] = isinstance(exc, OSError)   # I/O may pass on another attempt
        result["seconds"] = time.monotonic() - start
        return result


def _levels(job, infile, done):
    """Input and output levels on the scale of the job's target when it
    normalised (integrated loudness for "target_lufs", the job level for
    "target_rms", as the normalisation measured them), else the integrated
    loudness of both; frames of the output. Each level is labelled with its
    scale ("LUFS" or "job level"). `job`: the jobfile.Job; `done`: the render's RenderResult."""
    from ..loudness import measure

    measured = done.input_level
    if measured is not None:
        lufs = "target_lufs" in job.raw["normalize"]   # the normalisation's own rule
        scale = "LUFS" if lufs else "job level"
        return {"frames": done.frames, "input_level": _finite(measured),
                "output_level": _finite(done.output_level), "level_unit": "LUFS" if lufs else "dB RMS",
                "input_scale": scale, "output_scale": scale}
    # The output was measured while it was written; the input is read again,
    # in the worker's own thread (the batch keeps every core busy already).
    # These figures only inform: one that cannot be computed (a sample rate
    # below the loudness meter's lowest; a MIDI input, which has no audio
    # level) is None, never a failure.
    from ..midi import is_midi_file

    before = None
    if not is_midi_file(infile):
        try:
            before = measure(infile, threads=False).integrated
        except Exception:
            before = None
    return {"frames": done.frames, "input_level": _finite(before),
            "output_level": _finite(done.integrated), "level_unit": "LUFS",
            "input_scale": "LUFS", "output_scale": "LUFS"}


def _finite(value):
    return value if value is not None and abs(value) != float("inf") and value == value else None


def _error_text(exc, job, infile):
    """The error in one line, naming the chain entry at fault when known."""
    better = None
    if job is not None:
        from ..jobfile import explain_error

        try:
            better = explain_error(exc, job.raw)
        except Exception:
            better = None
    text = str(better) if better is not None else "%s: %s" % (type(exc).__name__, exc)
    if infile not in text:
        text = "%s: %s" % (infile, text)
    return text


def _end_with_parent(parent_pid=None):
    """A worker never outlives its batch. A waiting worker learns of the
    parent's death from its pipe, but one inside a render may be in a
    plug-in's code for minutes (or for ever, when it hangs) and never read
    it; a thread watching the pipe would not help either, as a plug-in call
    may hold the interpreter. So on Linux the kernel kills the worker when
    the parent dies (PR_SET_PDEATHSIG; the signal follows the thread that
    started the worker, and run_local starts and waits for all its workers
    in one thread). Its temporary output stays behind; the next batch over
    the same outputs removes it. Elsewhere a thread on the parent's sentinel
    ends the worker as soon as the interpreter lets it run (a worker started
    as a plain process, `parent_pid` given, watches its parent's process id).
    The same holds for a worker started by a Dask worker's thread."""
    import multiprocessing
    import signal
    import sys
    import threading

    sentinel = None
    if parent_pid is None:
        parent = multiprocessing.parent_process()
        if parent is None:
            return
        parent_pid, sentinel = parent.pid, parent.sentinel
    if sys.platform.startswith("linux"):
        import ctypes

        pr_set_pdeathsig = 1
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, int(signal.SIGKILL), 0, 0, 0)
        if os.getppid() != parent_pid:   # the parent died before the request was made
            os._exit(1)
        return

    def watch():
        from multiprocessing.connection import wait

        if sentinel is not None:
            wait([sentinel])
        while os.getppid() == parent_pid:
            time.sleep(1.0)
        os._exit(1)

    threading.Thread(target=watch, name="parent watch", daemon=True).start()


def serve():
    """Entry of a worker started as a plain process (_pool._Child):
    `python -c ... CONN SENTINEL PARENT`, the file descriptors of its pipe
    end and of the pipe whose closing tells the parent it is gone, and the
    parent's process id; the pipe's first message is (job path, log level,
    checks, render options), then as worker_main."""
    import sys
    from multiprocessing.connection import Connection

    fd, sentinel, parent = (int(arg) for arg in sys.argv[1:4])
    for inherited in (fd, sentinel):   # not handed on to what a plug-in may start
        os.set_inheritable(inherited, False)
    conn = Connection(fd)
    try:
        job_path, log_level, checks, options = conn.recv()
    except EOFError:
        return
    worker_main(conn, job_path, log_level, checks, options, parent_pid=parent)


def worker_main(conn, job_path, log_level, checks=None, options=None, parent_pid=None):
    """Entry of a spawned worker: ("ready", (host, failures)) or ("init_error",
    text), then one ("done", result) per (job, input, output) received until
    None. `checks` {job path: channel counts}: what to check first (see
    Renderer.check_jobs); failures lists what they found. `options`: the
    batch's render options (--subtype...). `parent_pid`: the parent of a
    worker not spawned by multiprocessing."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)   # the parent ends the batch on Ctrl-C
    # SIGTERM (to the worker, or to the batch's whole process group) ends the
    # render in flight, which removes its temporary output, then the worker
    # dies of it as it would have without a handler.
    signal.signal(signal.SIGTERM, _terminated)
    try:
        _serve_files(conn, job_path, log_level, checks, options, parent_pid)
    except _Terminated:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)


class _Terminated(BaseException):
    """SIGTERM reached a worker: passes through every `except Exception`."""


def _terminated(signum, frame):
    raise _Terminated


def _serve_files(conn, job_path, log_level, checks, options, parent_pid):
    """worker_main's work: check the chains, then render what arrives."""
    _end_with_parent(parent_pid)
    try:
        renderer = Renderer(log_level, options)
        if checks:
            failures = renderer.check_jobs(checks)
        else:
            renderer.check_chain(job_path)
            failures = []
    except Exception as exc:
        conn.send(("init_error", _error_text(exc, None, job_path)))
        return
    conn.send(("ready", (renderer.host, failures)))
    while True:
        try:
            work = conn.recv()
        except EOFError:
            return
        if work is None:
            return
        conn.send(("done", renderer.render(*work)))

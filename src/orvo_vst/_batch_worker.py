"""What a batch worker does: check that the job's chain can be built, then
render files one at a time with the job runner's own code.

Units are re-created for every file (the runner builds the chain per file):
a plug-in's state never carries from one file to the next, so a file renders
the same alone or after others. The worker keeps what survives between files:
the imported modules, the parsed jobs and the loaded plug-in libraries.
"""
import copy
import os
import socket
import time

# Sample rate of the chain a worker builds once, before any file, to fail
# fast on a job whose chain cannot be built at all.
_CHECK_RATE = 44100


class Renderer:
    """One RenderJob and the parsed jobs it has met, for many files."""

    def __init__(self, log_level="ERROR"):
        from .render_job import RenderJob

        self.runner = RenderJob(1024, log_level=log_level)
        self.runner.logger.setLevel(log_level)
        self.runner._measure_output = True   # the output's loudness, measured while written
        self.jobs = {}
        self.host = socket.gethostname()

    def parsed(self, job_path):
        """The checked job of `job_path`, read once."""
        if job_path not in self.jobs:
            from . import jobfile

            job = jobfile.load(job_path)
            jobfile.check(job, source=job_path, required=True)
            self.jobs[job_path] = job
        return self.jobs[job_path]

    def check_chain(self, job_path):
        """Build the job's chain once and let it go; raises what building raises."""
        job = copy.deepcopy(self.parsed(job_path))
        self.runner._job_folder = os.path.dirname(os.path.abspath(job_path))
        chain = self.runner._effect_unit_chain_create_list(job, _CHECK_RATE)
        del chain

    def render(self, job_path, infile, outfile):
        """Render one file; a dict of BatchResult fields (status ok or failed)."""
        start = time.monotonic()
        result = {"input": infile, "output": outfile, "host": self.host, "signal": None,
                  "error": None, "frames": 0, "input_level": None, "output_level": None,
                  "level_unit": None}
        job = None
        try:
            from ._job import run_parsed_job

            job = self.parsed(job_path)
            measured = run_parsed_job(self.runner, job_path, copy.deepcopy(job), infile, outfile)
            result.update(_levels(self.runner, infile, outfile, measured))
            result["status"] = "ok"
        except Exception as exc:  # one file fails, the worker goes on
            result["status"] = "failed"
            result["error"] = _error_text(exc, job, infile)
        result["seconds"] = time.monotonic() - start
        return result


def _levels(runner, infile, outfile, measured):
    """The job's normalisation figures (RMS dB) when it normalised, else the
    integrated loudness (LUFS) of input and output; frames of the output."""
    from .loudness import measure

    if measured is not None:
        out = runner.rms_peak_measurment(outfile)[1]
        import soundfile

        frames = soundfile.info(outfile).frames
        return {"frames": frames, "input_level": _finite(measured), "output_level": _finite(out),
                "level_unit": "dB RMS"}
    # The output was measured while it was written; the input is read again,
    # in the worker's own thread (the batch keeps every core busy already).
    out = runner.output_meters[0].result()
    from ._job import is_midi_file

    if is_midi_file(infile):   # no audio in: only the output has a level
        return {"frames": out["frames"], "input_level": None,
                "output_level": _finite(out["integrated"]), "level_unit": "LUFS"}
    return {"frames": out["frames"], "input_level": _finite(measure(infile, threads=False).integrated),
            "output_level": _finite(out["integrated"]), "level_unit": "LUFS"}


def _finite(value):
    return value if value is not None and abs(value) != float("inf") and value == value else None


def _error_text(exc, job, infile):
    """The error in one line, naming the chain entry at fault when known."""
    better = None
    if job is not None:
        from .commands.render import explain

        try:
            better = explain(exc, job)
        except Exception:
            better = None
    text = str(better) if better is not None else "%s: %s" % (type(exc).__name__, exc)
    if infile not in text:
        text = "%s: %s" % (infile, text)
    return text


def _end_with_parent():
    """A worker never outlives its batch. A waiting worker learns of the
    parent's death from its pipe, but one inside a render may be in a
    plug-in's code for minutes (or for ever, when it hangs) and never read
    it; a thread watching the pipe would not help either, as a plug-in call
    may hold the interpreter. So on Linux the kernel kills the worker when
    the parent dies (PR_SET_PDEATHSIG; the signal follows the thread that
    started the worker, and run_local starts and waits for all its workers
    in one thread). Its temporary output stays behind; the next batch over
    the same outputs removes it. Elsewhere a thread on the parent's sentinel
    ends the worker as soon as the interpreter lets it run."""
    import multiprocessing
    import signal
    import sys
    import threading

    parent = multiprocessing.parent_process()
    if parent is None:
        return
    if sys.platform.startswith("linux"):
        import ctypes

        pr_set_pdeathsig = 1
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, int(signal.SIGKILL), 0, 0, 0)
        if os.getppid() != parent.pid:   # the parent died before the request was made
            os._exit(1)
        return

    def watch():
        from multiprocessing.connection import wait

        wait([parent.sentinel])
        os._exit(1)

    threading.Thread(target=watch, name="parent watch", daemon=True).start()


def worker_main(conn, job_path, log_level):
    """Entry of a spawned worker: ("ready", host) or ("init_error", text), then
    one ("done", result) per (job, input, output) received until None."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)   # the parent ends the batch on Ctrl-C
    _end_with_parent()
    try:
        renderer = Renderer(log_level)
        renderer.check_chain(job_path)
    except Exception as exc:
        conn.send(("init_error", _error_text(exc, None, job_path)))
        return
    conn.send(("ready", renderer.host))
    while True:
        try:
            work = conn.recv()
        except EOFError:
            return
        if work is None:
            return
        conn.send(("done", renderer.render(*work)))

"""The probe's parent side: one child process per plug-in file, its outcome
as a status. The child is ``python -m orvo_vst.catalogue._probe`` (see _probe.py)."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading

# Seconds a probe may take before its process is killed.
DEFAULT_TIMEOUT = 20.0
# Characters of the child's standard error kept in an error message.
STDERR_TAIL = 300

_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_child(argv, **options):
    """Starts one probe process (subprocess.Popen); the one place where the
    scanner starts processes."""
    return subprocess.Popen(argv, **options)


def _child_environment():
    env = dict(os.environ)
    # The child imports this very copy of the package.
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
    return env


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def _tail(path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace").strip()
    except OSError:
        return ""
    lines = text.splitlines()
    return lines[-1][-STDERR_TAIL:] if lines else ""


class Prober:
    """Runs probes, several at a time from worker threads; stop() kills the
    children that are running and makes later probes return at once."""

    def __init__(self, timeout=DEFAULT_TIMEOUT):
        self.timeout = timeout
        self._lock = threading.Lock()
        self._running = set()
        self._stopped = False

    def stop(self):
        with self._lock:
            self._stopped = True
            running = list(self._running)
        for process in running:
            _kill_group(process)

    def probe(self, path):
        """{"status": ..., "message": ..., fields...} for the file at path."""
        with tempfile.TemporaryDirectory(prefix="orvo-probe-") as folder:
            result = os.path.join(folder, "result.json")
            errors = os.path.join(folder, "stderr.txt")
            with open(errors, "wb") as stderr:
                with self._lock:
                    if self._stopped:
                        return {"status": "error", "message": "the scan was interrupted"}
                    process = start_child(
                        [sys.executable, "-m", "orvo_vst.catalogue._probe", path, result],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                        env=_child_environment(), start_new_session=True)
                    self._running.add(process)
                try:
                    code = process.wait(self.timeout)
                except subprocess.TimeoutExpired:
                    _kill_group(process)
                    code = process.wait()
                    if not os.path.exists(result):  # else it hung only on its way out
                        return {"status": "timeout",
                                "message": "no answer within %g s; the probe was killed" % self.timeout}
                finally:
                    with self._lock:
                        self._running.discard(process)
            return _outcome(code, result, errors)


def _outcome(code, result, errors):
    if os.path.exists(result):
        # Written once the probe was done: a crash or hang after it (while
        # the interpreter exits) does not undo what was read.
        try:
            with open(result, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError) as exc:
            return {"status": "error", "message": "unreadable probe result: %s" % exc}
    if code < 0:
        return {"status": "crashed", "message": _signal_name(-code)}
    detail = _tail(errors)
    return {"status": "error", "message": "the probe process ended with status %d%s"
            % (code, ": " + detail if detail else "")}


def _kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass

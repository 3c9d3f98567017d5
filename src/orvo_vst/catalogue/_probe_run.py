"""The probe's parent side: one child process per plug-in file, its outcome
as a status. The child is ``python -m orvo_vst.catalogue._probe`` (see _probe.py)."""
import json
import os
import subprocess
import sys
import tempfile

from .._children import ChildSet, child_environment, kill_group, signal_name

# Seconds a probe may take before its process is killed.
DEFAULT_TIMEOUT = 20.0
# Characters of the child's standard error kept in an error message.
STDERR_TAIL = 300

def start_child(argv, **options):
    """Starts one probe process (subprocess.Popen); the one place where the
    scanner starts processes."""
    return subprocess.Popen(argv, **options)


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
        self._children = ChildSet()

    def stop(self):
        self._children.stop()

    def probe(self, path):
        """{"status": ..., "message": ..., fields...} for the file at path."""
        with tempfile.TemporaryDirectory(prefix="orvo-probe-") as folder:
            result = os.path.join(folder, "result.json")
            errors = os.path.join(folder, "stderr.txt")
            with open(errors, "wb") as stderr:
                process = self._children.start(lambda: start_child(
                    [sys.executable, "-m", "orvo_vst.catalogue._probe", path, result],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                    env=child_environment(), start_new_session=True))
                if process is None:
                    return {"status": "error", "message": "the scan was interrupted"}
                try:
                    code = process.wait(self.timeout)
                except subprocess.TimeoutExpired:
                    kill_group(process)
                    code = process.wait()
                    if not os.path.exists(result):  # else it hung only on its way out
                        return {"status": "timeout",
                                "message": "no answer within %g s; the probe was killed" % self.timeout}
                finally:
                    self._children.forget(process)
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
        return {"status": "crashed", "message": signal_name(-code)}
    detail = _tail(errors)
    return {"status": "error", "message": "the probe process ended with status %d%s"
            % (code, ": " + detail if detail else "")}

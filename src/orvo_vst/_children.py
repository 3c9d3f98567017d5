"""Child processes that run plug-in code for the catalogue's probes and the
validator: their environment, how they are killed, and the set of those
running, which a stop kills."""
import contextlib
import os
import signal
import threading

# The folder holding this copy of the package, put first on a child's path.
_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def child_environment():
    """os.environ, with this very copy of the package first on PYTHONPATH."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
    return env


def signal_name(number):
    """"SIGSEGV" for 11; "signal N" for a number that names none."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def kill_group(process):
    """SIGKILL to the process group a child leads (start_new_session=True)."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def usable_cores():
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:
        return os.cpu_count() or 1


class ChildSet:
    """The children running now, started from several threads; stop() kills
    them, and no child starts after it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.stopped = False

    def stop(self):
        with self.lock:
            self.stopped = True
            running = list(self.running)
        for process in running:
            kill_group(process)

    def start(self, make):
        """make() under the lock, its process kept; None once stopped."""
        with self.lock:
            if self.stopped:
                return None
            process = make()
            self.running.add(process)
            return process

    def forget(self, process):
        with self.lock:
            self.running.discard(process)


@contextlib.contextmanager
def stopped_on_failure(futures, stop):
    """Runs the body that waits for `futures`; when it fails (an error, an
    interrupt), cancels those not started and calls stop() to end the children
    of those running, then re-raises."""
    try:
        yield
    except BaseException:
        for f in futures:
            f.cancel()
        stop()
        raise

"""Shared fixtures: our own test plug-ins (built once per session) and the
third-party plug-ins from Debian's lsp-plugins-vst and zam-plugins packages."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
PLUGIN_SOURCES = HERE / "plugins"

LSP_DIR = Path("/usr/lib/vst/lsp-plugins")
ZAM_DIR = Path("/usr/lib/vst")
REAL_PLUGINS = {
    "lsp_limiter": (LSP_DIR / "limiter-stereo.so", "lsp-plugins-vst"),
    "lsp_compressor": (LSP_DIR / "compressor-stereo.so", "lsp-plugins-vst"),
    "lsp_limiter_mono": (LSP_DIR / "limiter-mono.so", "lsp-plugins-vst"),
    "lsp_comp_delay_mono": (LSP_DIR / "comp-delay-mono.so", "lsp-plugins-vst"),
    "lsp_sc_compressor": (LSP_DIR / "sc-compressor-stereo.so", "lsp-plugins-vst"),
    "zam_comp": (ZAM_DIR / "ZamComp-vst.so", "zam-plugins"),
    "zam_comp_x2": (ZAM_DIR / "ZamCompX2-vst.so", "zam-plugins"),
    "zam_eq2": (ZAM_DIR / "ZamEQ2-vst.so", "zam-plugins"),
    "zam_maximx2": (ZAM_DIR / "ZaMaximX2-vst.so", "zam-plugins"),
    "amsynth": (ZAM_DIR / "amsynth_vst.so", "amsynth"),
    "zynaddsubfx": (ZAM_DIR / "ZynAddSubFX.so", "zynaddsubfx-vst"),
}


def build_test_plugins(target: Path, extra_flags: str = "") -> Path:
    """Configure and build the test plug-in project into `target`."""
    target.mkdir(parents=True, exist_ok=True)
    configure = ["cmake", "-S", str(PLUGIN_SOURCES), "-B", str(target), "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    if extra_flags:
        configure.append("-DCMAKE_CXX_FLAGS=%s" % extra_flags)
    for cmd in (configure, ["cmake", "--build", str(target), "-j", str(os.cpu_count() or 2)]):
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("building the test plug-ins failed:\n%s\n%s" % (done.stdout, done.stderr))
    return target


# Where the test plug-ins are built and kept between runs. CMake and Ninja
# rebuild only what changed, so a run with unchanged sources costs a no-op build.
PLUGIN_CACHE = HERE.parent / "build" / "test-plugins"


def cached_test_plugins(target: Path = PLUGIN_CACHE, extra_flags: str = "") -> Path:
    """Build (or bring up to date) the test plug-ins in a persistent folder;
    one build at a time per folder, also across processes."""
    import fcntl

    target.mkdir(parents=True, exist_ok=True)
    with open(target / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (target / "CMakeCache.txt").is_file():
            return build_test_plugins(target, extra_flags)
        done = subprocess.run(["cmake", "--build", str(target), "-j", str(os.cpu_count() or 2)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            shutil.rmtree(target / "CMakeFiles", ignore_errors=True)
            (target / "CMakeCache.txt").unlink(missing_ok=True)
            return build_test_plugins(target, extra_flags)
    return target


@pytest.fixture(scope="session")
def plugins_dir() -> Path:
    """Folder of the built test plug-ins: $ORVO_TEST_PLUGINS_DIR when set
    (prebuilt by a sanitizer run), else the persistent build/test-plugins."""
    prebuilt = os.environ.get("ORVO_TEST_PLUGINS_DIR")
    if prebuilt:
        return Path(prebuilt)
    return cached_test_plugins()


@pytest.fixture(scope="session")
def plugin(plugins_dir):
    """plugin("gain") -> path of the test plug-in variant gain.so."""

    def path_of(name: str) -> str:
        path = plugins_dir / ("%s.so" % name)
        assert path.is_file(), "test plug-in %s was not built" % path
        return str(path)

    return path_of


def real_plugin_path(key: str) -> str:
    path, package = REAL_PLUGINS[key]
    if not path.is_file():
        reason = ("%s is missing: install Debian's %s package (apt-get install %s)"
                  % (path, package, package))
        if os.environ.get("CI"):
            pytest.fail("CI must run the real plug-in tests: " + reason)
        pytest.skip(reason)
    return str(path)


@pytest.fixture
def real_plugin():
    """real_plugin("lsp_limiter") -> path, or a skip naming the missing package."""
    return real_plugin_path


@pytest.fixture
def sample_rate_conversion():
    """Skips a test that converts sample rates when this build has no libsoxr
    (the reason says how to get it)."""
    from orvo_vst.features import SAMPLE_RATE_CONVERSION, built_out

    why = built_out().get(SAMPLE_RATE_CONVERSION)
    if why is not None:
        pytest.skip(why)


@pytest.fixture
def rack():
    from orvo_vst.effect_rack import EffectRack

    return EffectRack(44100, 1024)


@pytest.fixture(autouse=True)
def _no_stray_init_host():
    yield
    import orvo_vst._effect_unit_native as eu

    eu._init_host = None


# ---------------------------------------------------------------- shared helpers

import ctypes
import json
import textwrap
import types


def four_cc(code: str) -> int:
    """Four characters packed into a signed 32-bit int, first one most significant."""
    value = int.from_bytes(code.encode("latin-1"), "big")
    return value - (1 << 32) if value >= (1 << 31) else value


class ProbeResults(ctypes.Structure):
    """What one probe instance recorded about its host (tests/plugins/probe_results.h)."""

    _fields_ = [("struct_size", ctypes.c_int32), ("last_frames", ctypes.c_int32),
                ("process_calls", ctypes.c_int64), ("frames_total", ctypes.c_int64)] + \
               [(n, ctypes.c_int64) for n in (
                   "version", "current_id", "sample_rate", "block_size", "process_level",
                   "vendor_version", "can_do_offline", "can_do_receive_events", "idle",
                   "time_info_address", "vendor_string_answer", "product_string_answer")] + \
               [("time_info", ctypes.c_uint8 * 88), ("vendor", ctypes.c_uint8 * 64),
                ("product", ctypes.c_uint8 * 64)]


assert ctypes.sizeof(ProbeResults) == 336


class ProbeLibrary:
    """ctypes view of a probe plug-in library; shares its state with the host's load."""

    def __init__(self, path: str):
        lib = ctypes.CDLL(path)
        lib.probe_events.restype = ctypes.c_char_p
        lib.probe_events.argtypes = []
        lib.probe_reset_events.restype = None
        lib.probe_reset_events.argtypes = []
        lib.probe_entry_result.restype = ctypes.c_int64
        lib.probe_entry_result.argtypes = [ctypes.c_int]
        lib.probe_results.restype = ctypes.POINTER(ProbeResults)
        lib.probe_results.argtypes = [ctypes.c_void_p]
        for f in (lib.probe_call, lib.probe_call_from_thread):
            f.restype = ctypes.c_int64
            f.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int64,
                          ctypes.c_void_p, ctypes.c_float]
        self.lib = lib

    def events(self) -> str:
        return self.lib.probe_events().decode()

    def reset_events(self) -> None:
        self.lib.probe_reset_events()

    def entry_result(self, which: int) -> int:
        return self.lib.probe_entry_result(which)

    def results(self, instance: int) -> ProbeResults:
        """A copy of the instance's results (they live inside the instance)."""
        pointer = self.lib.probe_results(instance)
        assert pointer, "no live probe instance at %#x" % instance
        return ProbeResults.from_buffer_copy(pointer.contents)

    def call(self, instance, opcode, index=0, value=0, ptr=None, opt=0.0, thread=False) -> int:
        """The plug-in calls its host (on this thread, or on a new one)."""
        f = self.lib.probe_call_from_thread if thread else self.lib.probe_call
        return f(instance, opcode, index, value, ptr, opt)


@pytest.fixture(scope="session")
def probe_lib(plugin):
    """probe_lib("probe") -> ProbeLibrary of that probe variant."""
    cache = {}

    def load(name: str = "probe") -> ProbeLibrary:
        if name not in cache:
            cache[name] = ProbeLibrary(plugin(name))
        return cache[name]

    return load


class RecordingLogger:
    """Stands in for a unit's or host's logger: keeps every call, whatever the level."""

    level = 10

    def __init__(self):
        self.records = []

    def _keep(self, method):
        return lambda message: self.records.append((method, message))

    def __getattr__(self, method):
        if method in ("debug", "info", "warning", "error"):
            return self._keep(method)
        raise AttributeError(method)


@pytest.fixture
def recording_logger():
    return RecordingLogger()


@pytest.fixture
def unraisables(monkeypatch):
    """Collects what reaches sys.unraisablehook during the test: object, exc_type and
    the message of each report (not the exception itself, whose traceback would tie
    the test's frame, and the units in it, into a reference cycle)."""
    seen = []

    def keep(report):
        seen.append(types.SimpleNamespace(object=report.object, exc_type=report.exc_type,
                                          message=str(report.exc_value)))

    monkeypatch.setattr(sys, "unraisablehook", keep)
    return seen


@pytest.fixture(scope="session")
def run_isolated(plugins_dir):
    """Runs Python code in a fresh interpreter, so that a crash of native code fails
    one test instead of the whole session. The code sees PLUGINS (the folder of the
    test plug-ins, a pathlib.Path), `report(obj)`, which hands a JSON value back, and
    `outcome(callable)`, which gives ["ok", repr(result)] or [exception name, message]:
    run_isolated(code, "-O") -> (CompletedProcess, reported value or None)."""
    prelude = textwrap.dedent("""
        import json, os, pathlib, sys
        PLUGINS = pathlib.Path(os.environ["ORVO_ISOLATED_PLUGINS"])
        def report(obj):
            sys.stdout.write("\\n@@REPORT@@" + json.dumps(obj) + "\\n")
            sys.stdout.flush()
        def outcome(call):
            try:
                result = call()
            except Exception as exc:
                return [type(exc).__name__, str(exc)]
            return ["ok", repr(result)]
    """)

    def run(code: str, *flags: str, timeout: float = 120):
        env = dict(os.environ, ORVO_ISOLATED_PLUGINS=str(plugins_dir))
        done = subprocess.run([sys.executable, *flags, "-c", prelude + textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=timeout, env=env)
        reported = None
        for line in done.stdout.splitlines():
            if line.startswith("@@REPORT@@"):
                reported = json.loads(line[len("@@REPORT@@"):])
        return done, reported

    return run


# --- X server for the editor tests -----------------------------------------

EXAMPLES_DIR = HERE.parent / "examples"


def _x_server_answers(display: str) -> bool:
    """True when an X server answers at `display` (checked in a child process,
    so that no X library is loaded into the test process)."""
    probe = ("import sys; sys.path.insert(0, sys.argv[1]); import x11window; "
             "sys.exit(0 if x11window.can_connect(sys.argv[2]) else 1)")
    done = subprocess.run([sys.executable, "-c", probe, str(EXAMPLES_DIR), display],
                          capture_output=True, timeout=60)
    return done.returncode == 0


def _start_xvfb():
    """Start Xvfb on a display number it picks itself (-displayfd); returns
    (process, display, error text)."""
    import select
    import tempfile

    read_end, write_end = os.pipe()
    errors = tempfile.TemporaryFile()
    try:
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
    finally:
        os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([pipe], [], [], 30)
            chunk = pipe.read(16) if ready else b""
            if not chunk:
                break
            number += chunk
    if not number.strip().isdigit():
        proc.kill()
        proc.wait()
        errors.seek(0)
        text = errors.read().decode(errors="replace")[-500:]
        errors.close()
        return None, None, "Xvfb did not start: %s" % text
    errors.close()  # the server keeps its own handle
    return proc, ":%d" % int(number), None


@pytest.fixture(scope="session")
def x_display():
    """An X display for editor tests: $DISPLAY when a server answers there, else
    a private Xvfb started for the session. Skips (fails under CI) when there
    is none."""
    current = os.environ.get("DISPLAY")
    if current and _x_server_answers(current):
        yield current
        return
    if not shutil.which("Xvfb"):
        reason = "no X server: DISPLAY is not usable and Xvfb is missing (apt-get install xvfb)"
    else:
        proc, display, reason = _start_xvfb()
        if proc is not None:
            if _x_server_answers(display):
                try:
                    yield display
                finally:
                    proc.terminate()
                    try:
                        proc.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
                return
            proc.kill()
            proc.wait()
            reason = "Xvfb started at %s but no X client can connect to it" % display
    if os.environ.get("CI"):
        pytest.fail("CI must run the editor tests under X: " + reason)
    pytest.skip(reason)


@pytest.fixture
def with_display(x_display, monkeypatch):
    """DISPLAY set to an answering X server for the test and the interpreters it
    starts: editor calls are refused where no X display can be opened."""
    monkeypatch.setenv("DISPLAY", x_display)
    return x_display


# --- job runner helpers: captured log records, the bundled limiter ------------

import logging


class _KeepRecords(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.NOTSET)
        self.records = []

    def emit(self, record):
        self.records.append(record)


class CapturedLog:
    """A private logger (not propagating) that keeps its records in a list."""

    _count = 0

    def __init__(self, level):
        CapturedLog._count += 1
        self.logger = logging.Logger("orvo_tests.capture%d" % CapturedLog._count)
        self.logger.setLevel(level)
        self.logger.propagate = False
        self._handler = _KeepRecords()
        self.logger.addHandler(self._handler)

    @property
    def records(self):
        return self._handler.records

    def messages(self, level=None):
        """Messages in order, optionally only those logged at `level` (a name)."""
        return [r.getMessage() for r in self.records
                if level is None or r.levelname == level]

    def clear(self):
        self._handler.records.clear()


@pytest.fixture
def captured_log():
    """captured_log("INFO") -> CapturedLog; pass .logger as the `logger` keyword."""
    return CapturedLog


@pytest.fixture(scope="session")
def limiter_path():
    """Path of the example limiter installed inside the package."""
    import orvo_vst

    path = os.path.join(os.path.dirname(orvo_vst.__file__), "plugins", "orvo_limiter.so")
    assert os.path.isfile(path), "the bundled limiter is not installed at %s" % path
    return path


@pytest.fixture
def wrap_recorder():
    """Code that, run before importing the package in an isolated interpreter,
    records every function OrvoLogger.wrap decorates (`wrapped`) and every call
    of the decorated functions (`calls`)."""
    return """
import orvo_vst.logger as logger_module
original_wrap = logger_module.OrvoLogger.wrap
wrapped = []
calls = []

def recording_wrap(level="DEBUG"):
    decorate = original_wrap(level)
    def decorator(func):
        name = getattr(func, "__name__", repr(func))
        wrapped.append([level, name])
        inner = decorate(func)
        def counted(*args, **kwargs):
            calls.append(name)
            return inner(*args, **kwargs)
        return counted
    return decorator

logger_module.OrvoLogger.wrap = staticmethod(recording_wrap)
"""


@pytest.fixture(autouse=True)
def _name_the_test_in_sanitizer_reports(request):
    """Under tools/sanitize.sh: a sanitizer report of the test process names the
    test that was running (the script prints this note beside the report)."""
    folder = os.environ.get("ORVO_SANITIZE_LOG_DIR")
    if folder:
        with open(os.path.join(folder, "process.%d" % os.getpid()), "w") as note:
            note.write("test process, running: %s\n" % request.node.nodeid)
    yield

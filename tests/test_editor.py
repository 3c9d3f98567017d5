"""Editor window: edit_open / edit_get_rect / edit_close / edit_idle.

The first group uses the fake editor test plug-ins (no window is made); the
second opens real editors inside an X11 window under an X server (Xvfb), each
in a child process since a real editor may take the interpreter down."""
import ctypes
import json
import logging
import os
import struct
import subprocess
import sys

import pytest

from conftest import EXAMPLES_DIR

EDITOR_VARIANTS = ["editor", "editor_null_rect", "editor_silent_rect", "editor_refuse_close"]
RECT_400_300 = {"top": 0, "left": 0, "bottom": 300, "right": 400}
ZERO_RECT = {"top": 0, "left": 0, "bottom": 0, "right": 0}


class Recorder:
    """A gui_callback that keeps every call."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


class ListHandler(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def accessors(path):
    """The fake editor's exported accessors (same library handle as the host's)."""
    lib = ctypes.CDLL(path)
    lib.editor_parent.restype = ctypes.c_int64
    lib.editor_idle_count.restype = ctypes.c_int32
    lib.editor_is_open.restype = ctypes.c_int32
    for f in (lib.editor_parent, lib.editor_idle_count, lib.editor_is_open):
        f.argtypes = [ctypes.c_void_p]
    return lib


@pytest.fixture(autouse=True)
def _display(with_display):
    """Editor calls are refused where no X display can be opened."""


@pytest.fixture
def make_unit(plugin):
    """make_unit(variant, host=None, **kwargs) -> (host, unit, accessors)."""
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    def make(variant, host=None, **kwargs):
        host = host if host is not None else EffectRack(44100, 1024)
        path = plugin(variant)
        return host, EffectUnit(host, path, **kwargs), accessors(path)

    return make


# --- opening ------------------------------------------------------------------


@pytest.mark.parametrize("variant", EDITOR_VARIANTS)
def test_size_requests_while_opening_reach_the_callable(make_unit, variant):
    host, unit, lib = make_unit(variant)
    seen = Recorder()
    unit.edit_open(0x5A00001, seen)
    assert seen.calls == [
        ("audioMasterSizeWindow", unit.instance, 400, 300, 0, 0.0),
        ("audioMasterUpdateDisplay", unit.instance, 0, 0, 0, 0.0),
    ]
    assert [type(a) for a in seen.calls[0]] == [str, int, int, int, int, float]
    assert host.gui_callback is seen
    assert lib.editor_is_open(unit.instance) == 1


@pytest.mark.parametrize("explicit_none", [False, True])
def test_open_without_callable_clears_it_and_calls_nothing(make_unit, explicit_none):
    host, unit, lib = make_unit("editor")
    earlier = Recorder()
    host.gui_callback = earlier
    if explicit_none:
        unit.edit_open(77, None)
    else:
        unit.edit_open(77)
    assert host.gui_callback is None
    assert earlier.calls == []
    assert lib.editor_is_open(unit.instance) == 1  # the size requests were answered


@pytest.mark.parametrize("handle", [1, 0x3C00007, 0, 2**63 - 1, -2])
def test_window_handle_reaches_the_plugin(make_unit, handle):
    _, unit, lib = make_unit("editor")
    unit.edit_open(handle)
    assert lib.editor_parent(unit.instance) == handle
    unit.edit_close(handle + 1)  # the handle given to edit_close is not sent
    assert lib.editor_parent(unit.instance) == handle


def test_window_handle_that_is_not_an_integer(make_unit):
    _, unit, lib = make_unit("editor")
    with pytest.raises(TypeError):
        unit.edit_open("0x400001")
    assert lib.editor_is_open(unit.instance) == 0


def test_callable_that_raises_does_not_stop_the_opening(make_unit, monkeypatch):
    host, unit, lib = make_unit("editor")
    reported = []  # (type, text) only: the report's traceback would hold this frame
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda u: reported.append((type(u.exc_value), str(u.exc_value))))

    def broken(*args):
        raise ValueError("from the gui callback")

    unit.edit_open(5, broken)
    assert lib.editor_is_open(unit.instance) == 1
    assert reported == [(ValueError, "from the gui callback")] * 2  # size, display


# --- closing ------------------------------------------------------------------


@pytest.mark.parametrize("variant, open_after_close", [("editor", 0), ("editor_refuse_close", 1)])
def test_close_clears_the_callable(make_unit, variant, open_after_close):
    host, unit, lib = make_unit(variant)
    seen = Recorder()
    unit.edit_open(9, seen)
    unit.edit_close(9)
    assert host.gui_callback is None
    assert lib.editor_is_open(unit.instance) == open_after_close
    # A later size request of the plug-in no longer reaches the callable.
    seen.calls.clear()
    assert host.host_callback(unit.instance, 15, 640, 480, 0, 0.0) == (0, None)
    assert seen.calls == []


def test_open_and_close_again(make_unit):
    host, unit, lib = make_unit("editor")
    first, second = Recorder(), Recorder()
    unit.edit_open(1, first)
    unit.edit_close(1)
    unit.edit_open(2, second)
    assert host.gui_callback is second
    assert len(first.calls) == 2 and len(second.calls) == 2
    assert lib.editor_parent(unit.instance) == 2 and lib.editor_is_open(unit.instance) == 1
    unit.edit_close(2)
    assert lib.editor_is_open(unit.instance) == 0


# --- rectangle and log ----------------------------------------------------------


# Runs in a child process (a read through a null rectangle pointer would take
# the interpreter down): argv = plug-in path; prints two answers and the types.
RECT_SCRIPT = r"""
import ctypes, json, sys
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
unit = EffectUnit(EffectRack(44100, 1024), sys.argv[1])
ctypes.memset(unit._c_rect_buff, 0x5A, 16)  # stale bytes must not come back
first = unit.edit_get_rect()
second = unit.edit_get_rect()  # read afresh
print("RESULT " + json.dumps({"first": list(first.items()), "second": list(second.items()),
                              "types": sorted({type(v).__name__ for v in first.values()})}))
"""


@pytest.mark.parametrize("variant, rect", [
    ("editor", RECT_400_300),
    ("editor_refuse_close", RECT_400_300),
    ("editor_null_rect", ZERO_RECT),    # the plug-in stores a null pointer
    ("editor_silent_rect", ZERO_RECT),  # the plug-in writes nothing
])
def test_rectangle(plugin, variant, rect):
    done = subprocess.run([sys.executable, "-c", RECT_SCRIPT, plugin(variant)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.split("RESULT ", 1)[1])
    expected = [list(item) for item in rect.items()]  # keys in this order
    assert out == {"first": expected, "second": expected, "types": ["int"]}


@pytest.mark.parametrize("variant, rect_text", [
    ("editor", "{'top': 0, 'left': 0, 'bottom': 300, 'right': 400}"),
    ("editor_silent_rect", "{'top': 0, 'left': 0, 'bottom': 0, 'right': 0}"),
])
def test_debug_log_texts(make_unit, variant, rect_text):
    logger = logging.getLogger("test_editor.%s" % variant)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    handler = ListHandler()
    logger.addHandler(handler)
    try:
        _, unit, _ = make_unit(variant, logger=logger)
        handler.records.clear()
        unit.edit_open(3)
        unit.edit_get_rect()
        unit.edit_close(3)
    finally:
        logger.removeHandler(handler)
    assert [(r.levelno, r.getMessage()) for r in handler.records] == [
        (logging.DEBUG, "EDIT OPEN..."),
        (logging.DEBUG, "EDIT GET RECT: " + rect_text),
        (logging.DEBUG, "EDIT CLOSE..."),
    ]


def test_log_level_warning_hides_the_editor_texts(make_unit):
    logger = logging.getLogger("test_editor.quiet")
    logger.setLevel(logging.WARNING)
    logger.propagate = False
    handler = ListHandler()
    logger.addHandler(handler)
    try:
        _, unit, _ = make_unit("editor", logger=logger)
        unit.edit_open(3)
        unit.edit_get_rect()
        unit.edit_close(3)
    finally:
        logger.removeHandler(handler)
    assert handler.records == []


# --- idle ---------------------------------------------------------------------


def test_idle_reaches_the_plugin(make_unit):
    host, unit, lib = make_unit("editor")
    _, other, _ = make_unit("editor", host=host)
    unit.edit_open(4)
    for _ in range(3):
        assert unit.edit_idle() is None
    assert lib.editor_idle_count(unit.instance) == 3
    assert lib.editor_idle_count(other.instance) == 0


# --- several units ------------------------------------------------------------


def test_units_on_two_hosts_keep_their_own_callables(make_unit):
    host1, unit1, lib = make_unit("editor")
    host2, unit2, _ = make_unit("editor")
    cb1, cb2 = Recorder(), Recorder()
    unit1.edit_open(101, cb1)
    assert host1.gui_callback is cb1 and host2.gui_callback is None
    unit2.edit_open(202, cb2)
    assert host1.gui_callback is cb1 and host2.gui_callback is cb2
    assert {c[1] for c in cb1.calls} == {unit1.instance}
    assert {c[1] for c in cb2.calls} == {unit2.instance}
    assert lib.editor_parent(unit1.instance) == 101 and lib.editor_parent(unit2.instance) == 202
    unit1.edit_close(101)
    assert host1.gui_callback is None and host2.gui_callback is cb2


def test_finalising_a_twin_keeps_the_binding(make_unit):
    """Two instances of one plug-in (same unique ID): destroying one must not
    take away the other's host."""
    host1, unit1, _ = make_unit("editor")
    host2, unit2, _ = make_unit("editor")
    del unit2
    cb = Recorder()
    unit1.edit_open(5, cb)
    assert host1.gui_callback is cb and host2.gui_callback is None
    assert len(cb.calls) == 2
    unit1.edit_close(5)
    assert host1.gui_callback is None


def test_units_on_one_host_share_its_callable(make_unit):
    host, unit1, _ = make_unit("editor")
    _, unit2, _ = make_unit("editor", host=host)
    cb1, cb2 = Recorder(), Recorder()
    unit1.edit_open(1, cb1)
    unit2.edit_open(2, cb2)
    assert host.gui_callback is cb2  # the last opening wins
    unit1.edit_close(1)
    assert host.gui_callback is None  # any closing clears it


# --- real editors under X --------------------------------------------------------

# Runs in a child process: argv = examples folder, plug-in path, screenshot path.
REAL_EDITOR_SCRIPT = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
from x11window import X11Window, coverage, grab, x_errors
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit

host = EffectRack(44100, 1024)
unit = EffectUnit(host, sys.argv[2])
out = {"has_editor_flag": bool(unit.flags & 1)}
requests = []
win = X11Window(64, 48, "orvo editor test")
out["children_before"] = win.children()
unit.edit_open(win.id, lambda name, plugin, index, value, ptr, opt:
               requests.append([name, plugin == unit.instance, index, value]))
out["gui_callback_set"] = host.gui_callback is not None
rect = unit.edit_get_rect()
out["rect"] = rect
width, height = rect["right"] - rect["left"], rect["bottom"] - rect["top"]
if width > 0 and height > 0:
    win.resize(width, height)
# Pump events and give idle time until the editor's window is there and drew.
children, drawn, idle_calls = [], 0.0, 0
for step in range(400):
    win.pump()
    unit.edit_idle()
    idle_calls += 1
    children = win.children()
    if children and step % 5 == 0:
        drawn = coverage(grab(win.display, win.id)[2])
        if drawn > 0.5:
            break
    time.sleep(0.02)
out["idle_calls"] = idle_calls
out["children"] = children
out["child_geometry"] = [win.geometry(c) for c in children]
out["drawn"] = drawn
win.screenshot(sys.argv[3])
unit.edit_close(win.id)
out["gui_callback_after_close"] = host.gui_callback is None
for step in range(200):  # the editor takes its window away
    win.pump()
    out["children_after_close"] = win.children()
    if not out["children_after_close"]:
        break
    time.sleep(0.01)
win.close()
del unit
out["requests"] = requests
out["x_errors"] = x_errors()
print("RESULT " + json.dumps(out))
"""


def child_env(display, home):
    env = dict(os.environ, DISPLAY=display, HOME=str(home))  # the editor's settings go to HOME
    return env


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


@pytest.mark.real
@pytest.mark.parametrize("key", ["lsp_limiter", "zam_comp"])
def test_real_editor_in_an_x11_window(x_display, real_plugin, tmp_path, key):
    path = real_plugin(key)
    shot = tmp_path / "editor.png"
    done = subprocess.run([sys.executable, "-c", REAL_EDITOR_SCRIPT, str(EXAMPLES_DIR), path, str(shot)],
                          env=child_env(x_display, tmp_path), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    line = [l for l in done.stdout.splitlines() if l.startswith("RESULT ")]
    assert line, done.stdout[-2000:] + done.stderr[-2000:]
    out = json.loads(line[-1][len("RESULT "):])

    assert out["has_editor_flag"]
    assert out["children_before"] == []
    assert out["gui_callback_set"] and out["gui_callback_after_close"]
    rect = out["rect"]
    width, height = rect["right"] - rect["left"], rect["bottom"] - rect["top"]
    assert width > 0 and height > 0
    # The editor made exactly one window inside ours, of the rectangle's size, shown.
    assert len(out["children"]) == 1
    x, y, w, h, viewable = out["child_geometry"][0]
    assert (w, h) == (width, height) and viewable
    assert out["drawn"] > 0.5, "the editor drew (nearly) nothing"
    assert png_size(shot) == (width, height)
    # Size requests, if any, name this plug-in and the rectangle's size.
    for name, own, index, value in out["requests"]:
        assert own
        if name == "audioMasterSizeWindow":
            assert (index, value) == (width, height)
    # Closing removed the editor's window; nothing went wrong on the X side.
    assert out["children_after_close"] == []
    assert out["x_errors"] == []


EXAMPLE = EXAMPLES_DIR / "editor.py"


def run_example(display, home, *args):
    return subprocess.run([sys.executable, str(EXAMPLE), *args], env=child_env(display, home),
                          capture_output=True, text=True, timeout=300)


def tk_available():
    try:
        import tkinter  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("window", ["--x11", "tk"])
def test_example_sizes_the_window_from_the_size_request(x_display, plugin, tmp_path, window):
    if window == "tk" and not tk_available():
        pytest.skip("tkinter is not available in this Python")
    args = [plugin("editor"), "--seconds", "0.2"] + ([window] if window == "--x11" else [])
    done = run_example(x_display, tmp_path, *args)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "editor rectangle: %s" % RECT_400_300 in done.stdout
    assert "window size: 400x300" in done.stdout
    assert ("window: Tk" in done.stdout) == (window == "tk")


@pytest.mark.real
def test_example_shows_a_real_editor(x_display, real_plugin, tmp_path):
    shot = tmp_path / "example.png"
    done = run_example(x_display, tmp_path, real_plugin("lsp_limiter"), "--seconds", "1",
                       "--screenshot", str(shot), "--verbose")
    assert done.returncode == 0, done.stderr[-3000:]
    assert "EDIT OPEN..." in done.stderr and "EDIT CLOSE..." in done.stderr
    size = [l for l in done.stdout.splitlines() if l.startswith("window size: ")]
    assert size, done.stdout
    width, height = map(int, size[-1][len("window size: "):].split("x"))
    assert png_size(shot) == (width, height)

"""X protocol errors of plug-in editors: logged on the unit's logger instead of
ending the process; the caller's own X error handler is kept for its own errors.

Real editors run under an X server (Xvfb), each in a child interpreter with a
timeout: Xlib's default error handler ends the process it runs in."""
import json
import os
import subprocess
import sys

import pytest

from conftest import EXAMPLES_DIR

BAD_ATOM_WARNING = ("X error in the plug-in's editor, caught and ignored: request code 18 (minor 0), "
                    "error code 5 (BadAtom), resource id 0x0; further errors of this kind are not logged")
XLIB_DEATH = "X Error of failed request"


@pytest.fixture
def x_plugin(plugins_dir):
    """x_plugin("editor_x_errors") -> path; these variants need libX11's headers to build."""

    def path_of(name):
        path = plugins_dir / ("%s.so" % name)
        if not path.is_file():
            reason = "%s was not built: install libX11's development files (apt-get install libx11-dev)" % path
            if os.environ.get("CI"):
                pytest.fail(reason)
            pytest.skip(reason)
        return str(path)

    return path_of


def run_child(args, display, home, timeout=120):
    env = dict(os.environ, DISPLAY=display, HOME=str(home))
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=timeout)


def result_of(done):
    lines = [l for l in done.stdout.splitlines() if l.startswith("RESULT ")]
    assert lines, "no result:\n" + done.stdout[-2000:] + done.stderr[-3000:]
    return json.loads(lines[-1][len("RESULT "):])


# --- an editor with failing X requests inside a window ---------------------------

# argv = examples folder, plug-in path, "tk" or "x11", x_errors ("default": not given).
EDITOR_SCRIPT = r"""
import ctypes, json, logging, sys
sys.path.insert(0, sys.argv[1])
import x11window
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit

path, window_kind, mode = sys.argv[2:5]


class Keep(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append([record.levelname, record.getMessage()])


logger = logging.Logger("x_errors_test")
logger.setLevel(logging.DEBUG)
keep = Keep()
logger.addHandler(keep)
lib = ctypes.CDLL(path)
lib.editor_x_failed_requests.argtypes = [ctypes.c_void_p]
xlib = x11window.libx11()


def installed_handler():
    # XSetErrorHandler answers the handler it replaces; put it straight back.
    found = xlib.XSetErrorHandler(x11window.ERROR_HANDLER())
    xlib.XSetErrorHandler(ctypes.cast(found, x11window.ERROR_HANDLER))
    return found


def children(window):
    display = xlib.XOpenDisplay(None)
    root, parent = x11window.Window(), x11window.Window()
    kids, count = ctypes.POINTER(x11window.Window)(), ctypes.c_uint()
    xlib.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                    ctypes.byref(count))
    found = [kids[i] for i in range(count.value)]
    if kids:
        xlib.XFree(kids)
    xlib.XCloseDisplay(display)
    return found


if window_kind == "tk":
    import tkinter as tk
    root = tk.Tk()
    frame = tk.Frame(root, width=400, height=300)
    frame.pack()
    root.update()
    window, pump, win = frame.winfo_id(), root.update, None
else:
    win = x11window.X11Window(400, 300, "x errors")
    window, pump = win.id, win.pump

out = {}
unit = EffectUnit(EffectRack(44100, 1024), path, logger=logger)
keep.messages.clear()
before = installed_handler()
if mode == "default":
    unit.edit_open(window)
else:
    unit.edit_open(window, x_errors=mode)
out["ours_while_open"] = installed_handler() != before
for _ in range(10):
    pump()
    unit.edit_idle()
if hasattr(lib, "editor_x_fail_from_thread"):
    # The editor's UI thread fails, outside any call of ours; the warning
    # comes with the next editor call.
    lib.editor_x_fail_from_thread.argtypes = [ctypes.c_void_p, ctypes.c_int32]
    out["thread_requests"] = lib.editor_x_fail_from_thread(unit.instance, 3)
    unit.edit_idle()
if win is not None:
    # The caller's own failing request (XMapWindow of window None: BadWindow)
    # goes to the caller's handler, not to the editor's log.
    xlib.XMapWindow(win.display, 0)
    xlib.XSync(win.display, 0)
out["editor_windows"] = len(children(window))
unit.edit_close(window)
pump()
out["editor_windows_after_close"] = len(children(window))
out["handler_restored"] = installed_handler() == before
out["failed_requests"] = lib.editor_x_failed_requests(unit.instance)
del unit  # finalisation after the errors
out["messages"] = keep.messages
out["caller_errors"] = x11window.x_errors()
if win is not None:
    win.close()
else:
    root.destroy()
print("RESULT " + json.dumps(out))
"""


def tk_available():
    try:
        import tkinter  # noqa: F401
    except ImportError:
        return False
    return True


# The failing request of editor_x_errors is made on the calling thread inside
# effEditOpen and effEditIdle; editor_x_thread makes it from its own UI
# thread, outside any call, which only x_errors="log" (the default) catches.
@pytest.mark.parametrize("variant, window, mode", [
    ("editor_x_errors", "tk", "default"),
    ("editor_x_errors", "x11", "default"),
    ("editor_x_errors", "tk", "calls"),
    ("editor_x_thread", "tk", "log"),
    ("editor_x_thread", "x11", "default"),
])
def test_editor_x_errors_are_logged_and_the_editor_goes_on(x_display, x_plugin, tmp_path, variant, window,
                                                           mode):
    if window == "tk" and not tk_available():
        pytest.skip("tkinter is not available in this Python")
    done = run_child(["-c", EDITOR_SCRIPT, str(EXAMPLES_DIR), x_plugin(variant), window, mode],
                     x_display, tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert XLIB_DEATH not in done.stderr
    out = result_of(done)
    # One warning for many failing requests of one kind, nothing else above DEBUG.
    warnings = [m for level, m in out["messages"] if level != "DEBUG"]
    assert warnings == [BAD_ATOM_WARNING]
    expected_requests = 1 + 10 if variant == "editor_x_errors" else 3
    assert out["failed_requests"] == expected_requests
    if variant == "editor_x_thread":
        assert out["thread_requests"] == 3
    # The editor's window was there and went away with the editor.
    assert out["editor_windows"] == 1 and out["editor_windows_after_close"] == 0
    assert out["ours_while_open"] == (mode != "calls")
    assert out["handler_restored"]
    # The caller's own error reached the caller's handler (error 3, request 8, window 0).
    assert out["caller_errors"] == ([[3, 8, 0]] if window == "x11" else [])


def test_calls_only_leaves_errors_outside_calls_to_the_previous_handler(x_display, x_plugin, tmp_path):
    """With x_errors="calls" the UI thread's error reaches Tk's handler, which
    passes errors of displays it does not know to Xlib's: the process ends."""
    if not tk_available():
        pytest.skip("tkinter is not available in this Python")
    done = run_child(["-c", EDITOR_SCRIPT, str(EXAMPLES_DIR), x_plugin("editor_x_thread"), "tk", "calls"],
                     x_display, tmp_path)
    assert done.returncode != 0
    assert XLIB_DEATH in done.stderr and "BadAtom" in done.stderr
    assert "RESULT " not in done.stdout


@pytest.mark.parametrize("window", ["tk", "--x11"])
def test_example_shows_an_editor_with_x_errors(x_display, x_plugin, tmp_path, window):
    if window == "tk" and not tk_available():
        pytest.skip("tkinter is not available in this Python")
    args = [str(EXAMPLES_DIR / "editor.py"), x_plugin("editor_x_errors"), "--seconds", "0.3"]
    done = run_child(args + ([window] if window == "--x11" else []), x_display, tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert ("window: Tk" in done.stdout) == (window == "tk")
    assert "window size: 400x300" in done.stdout
    assert done.stderr.count(BAD_ATOM_WARNING) == 1, done.stderr[-3000:]
    assert XLIB_DEATH not in done.stderr


# --- when our handler is installed -----------------------------------------------

HANDLER_SCRIPT = r"""
import ctypes, ctypes.util, gc
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit

xlib = ctypes.CDLL("libX11.so.6")
xlib.XSetErrorHandler.restype = ctypes.c_void_p
xlib.XSetErrorHandler.argtypes = [ctypes.c_void_p]


def installed_handler():
    found = xlib.XSetErrorHandler(None)
    xlib.XSetErrorHandler(found)
    return found


path = str(PLUGINS / "editor.so")
a, b, c = (EffectUnit(EffectRack(44100, 1024), path) for _ in range(3))
before = installed_handler()
steps = []


def note(label):
    steps.append([label, installed_handler() != before])


a.edit_open(1); note("a open")
b.edit_open(2, x_errors="log"); note("b open")
a.edit_open(1); note("a open twice")
a.edit_close(1); note("a closed")
c.edit_open(3, x_errors="calls"); note("c open, calls only")
c.edit_idle(); note("c idle")
b.edit_close(2); note("b closed")
b.edit_open(2); note("b open again")
b.edit_open(2, x_errors="calls"); note("b switched to calls only")
a.edit_open(1); note("a open again")
del a; gc.collect(); note("a gone with its editor open")
report(steps)
"""


def test_our_handler_stays_installed_while_a_log_editor_is_open(run_isolated, with_display):
    """The fake editor makes no requests (editor calls only need a display to be reachable)."""
    done, steps = run_isolated(HANDLER_SCRIPT)
    if "libX11.so.6" in done.stderr and "OSError" in done.stderr:
        pytest.skip("libX11 cannot be loaded here")
    assert done.returncode == 0, done.stderr[-3000:]
    assert steps == [
        ["a open", True],
        ["b open", True],
        ["a open twice", True],
        ["a closed", True],  # b still holds it
        ["c open, calls only", True],
        ["c idle", True],
        ["b closed", False],  # the last "log" editor closed; c's does not count
        ["b open again", True],
        ["b switched to calls only", False],
        ["a open again", True],
        ["a gone with its editor open", False],
    ]


@pytest.mark.parametrize("x_errors", ["quiet", None, "LOG", 1])
def test_unknown_x_errors_option_changes_and_sends_nothing(plugin, x_errors):
    import ctypes

    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    host = EffectRack(44100, 1024)
    unit = EffectUnit(host, plugin("editor"))
    lib = ctypes.CDLL(plugin("editor"))
    lib.editor_is_open.argtypes = [ctypes.c_void_p]
    earlier = object()
    host.gui_callback = earlier
    with pytest.raises(ValueError, match="x_errors must be 'log' .* or 'calls' .*, got "):
        unit.edit_open(7, print, x_errors=x_errors)
    assert host.gui_callback is earlier
    assert lib.editor_is_open(unit.instance) == 0
    with pytest.raises(TypeError):
        unit.edit_open(7, None, "log")  # keyword only


# --- no libX11 unless an editor is used --------------------------------------------

IMPORT_SCRIPT = r"""
import sys


def x11_mapped():
    with open("/proc/self/maps") as maps:
        return any("/libX11.so" in line for line in maps)


import orvo_vst, orvo_vst.cli, orvo_vst.effect_rack, orvo_vst.effect_unit, orvo_vst.render_job
stages = [["imported", x11_mapped()]]
from orvo_vst.cli import main
code = main(["demo", sys.argv[1]])  # a render through the bundled limiter
stages.append(["rendered (exit %d)" % code, x11_mapped()])
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
unit = EffectUnit(EffectRack(44100, 1024), str(PLUGINS / "editor.so"))
unit.edit_open(1)
unit.edit_close(1)
stages.append(["editor used", x11_mapped()])
report(stages)
"""


def test_libx11_is_loaded_only_when_an_editor_is_used(run_isolated, tmp_path, with_display):
    code = "import sys; sys.argv[1:] = [%r]\n" % str(tmp_path) + IMPORT_SCRIPT
    done, stages = run_isolated(code)
    assert done.returncode == 0, done.stderr[-3000:]
    assert stages[:2] == [["imported", False], ["rendered (exit 0)", False]]
    # The check sees the library once it is there (where it can be loaded at all).
    if os.path.exists("/usr/lib/x86_64-linux-gnu/libX11.so.6"):
        assert stages[2] == ["editor used", True]


@pytest.mark.parametrize("display", [None, ":4321", "x"], ids=["unset", "unreachable", "under-x"])
def test_editor_calls_without_a_display_never_reach_the_plugin(run_isolated, x_plugin, request, monkeypatch,
                                                               display):
    # This editor, as those of one widely used framework, crashes in
    # effEditGetRect where no X display can be opened (SIGSEGV): each editor
    # call is refused before the plug-in sees it.
    path = x_plugin("editor_x_sized")
    if display is None:
        monkeypatch.delenv("DISPLAY", raising=False)
    else:
        monkeypatch.setenv("DISPLAY", request.getfixturevalue("x_display") if display == "x" else display)
    done, got = run_isolated("""
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
u = EffectUnit(EffectRack(44100, 64), %r, 44100, 64)
report([outcome(u.edit_get_rect), outcome(lambda: u._dispatch_to_c_plugin(13, 0, 0, 0, 0.0)),
        outcome(lambda: u.edit_open(0)), outcome(u.edit_idle), outcome(lambda: u.edit_close(0))])
""" % path, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    if display == "x":
        assert [kind for kind, _ in got] == ["ok"] * 5
        return
    for kind, message in got:
        assert kind == "RuntimeError" and "needs an X display" in message and "not called" in message

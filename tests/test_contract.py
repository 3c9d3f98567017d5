"""The host keeps the VST 2 contract under any call order.

Three parts:
- the strict test plug-in's checks themselves (driven directly through its
  record with ctypes, so that a checker that never fires cannot make the
  other tests pass vacuously);
- a table of short call sequences, each one that broke (or could break) the
  contract, each in an interpreter of its own with the strict plug-in in its
  aborting mode: it must end cleanly with a Python exception or a result;
- the random driver (tests/contract_machine.py, a hypothesis state machine)
  in an interpreter of its own, once without and once with each family of
  calls that needs a host guard.

Cases marked xfail are calls the host still passes on (normalised values
outside 0..1 and repeated output addresses, as callers may mean them) and
units whose creating thread has ended, which the host closes where they are
dropped. ORVO_CONTRACT_EXAMPLES sets the size of the random run (default
200 sequences of 30 calls, and a sixth of that with each family of guarded
calls; a quarter of all that under tools/sanitize.sh); ORVO_CONTRACT_SEED repeats a run.
"""
import ctypes
import os
import random
import subprocess
import sys
import threading
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SANITIZED = os.environ.get("ORVO_SANITIZED") == "1"


# ---------------------------------------------------------------- the checker

HostCallback = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
                                ctypes.c_int64, ctypes.c_void_p, ctypes.c_float)
Dispatcher = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
                              ctypes.c_int64, ctypes.c_void_p, ctypes.c_float)
SetParameter = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_float)
GetParameter = ctypes.CFUNCTYPE(ctypes.c_float, ctypes.c_void_p, ctypes.c_int32)
Process = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32)


class AEffect(ctypes.Structure):
    """The effect record (native/include/orvo/vst2_abi.h), 192 bytes."""

    _fields_ = [("magic", ctypes.c_int32), ("pad0", ctypes.c_int32), ("dispatcher", Dispatcher),
                ("process", ctypes.c_void_p), ("setParameter", SetParameter), ("getParameter", GetParameter),
                ("numPrograms", ctypes.c_int32), ("numParams", ctypes.c_int32), ("numInputs", ctypes.c_int32),
                ("numOutputs", ctypes.c_int32), ("flags", ctypes.c_int32), ("pad1", ctypes.c_int32),
                ("resvd1", ctypes.c_int64), ("resvd2", ctypes.c_int64), ("initialDelay", ctypes.c_int32),
                ("realQualities", ctypes.c_int32), ("offQualities", ctypes.c_int32), ("ioRatio", ctypes.c_float),
                ("object", ctypes.c_void_p), ("user", ctypes.c_void_p), ("uniqueID", ctypes.c_int32),
                ("version", ctypes.c_int32), ("processReplacing", Process),
                ("processDoubleReplacing", Process), ("future", ctypes.c_char * 56)]


assert ctypes.sizeof(AEffect) == 192

_NO_HOST = HostCallback(lambda *args: 0)


class StrictInstance:
    """A strict plug-in instance driven directly, as a host would."""

    def __init__(self, lib):
        entry = lib.VSTPluginMain
        entry.restype = ctypes.POINTER(AEffect)
        entry.argtypes = [HostCallback]
        self.pointer = entry(_NO_HOST)
        self.record = self.pointer.contents
        self.blocks = [(ctypes.c_float * 64)() for _ in range(4)]

    def dispatch(self, opcode, index=0, value=0, ptr=None, opt=0.0):
        return self.record.dispatcher(self.pointer, opcode, index, value, ptr, opt)

    def start(self, rate=44100.0, block=64):
        self.dispatch(0)
        self.dispatch(10, opt=rate)
        self.dispatch(11, value=block)

    def process(self, frames, inputs=(0, 1), outputs=(2, 3)):
        def addresses(picks):
            return (ctypes.c_void_p * 2)(*[ctypes.addressof(self.blocks[k]) if k is not None else None
                                           for k in picks])

        self.record.processReplacing(self.pointer, addresses(inputs), addresses(outputs), frames)

    def on_thread(self, call):
        worker = threading.Thread(target=call)
        worker.start()
        worker.join()


def _rect_request(s):
    rect = ctypes.c_void_p()
    return s.dispatch(13, ptr=ctypes.addressof(rect))


# (what is done to a started instance, the start of the breach text); each
# row runs with a fresh instance.
CHECKS = [
    (lambda s: s.process(65), "processReplacing with 65 frames: the block size given with effSetBlockSize is 64"),
    (lambda s: s.process(-1), "processReplacing with -1 frames"),
    (lambda s: s.process(8, outputs=(2, 2)), "processReplacing with outputs 0 and 1 at the same address"),
    (lambda s: s.process(8, outputs=(2, None)), "processReplacing with a null pointer for output 1"),
    (lambda s: s.process(8, inputs=(None, 1)), "processReplacing with a null pointer for input 0"),
    (lambda s: (s.dispatch(12, value=1), s.dispatch(12, value=0), s.process(8)),
     "processReplacing while suspended (effMainsChanged 0 after 1)"),
    (lambda s: s.dispatch(10, opt=float("nan")), "effSetSampleRate (10) with sample rate nan"),
    (lambda s: s.dispatch(10, opt=0.0), "effSetSampleRate (10) with sample rate 0"),
    (lambda s: s.dispatch(11, value=0), "effSetBlockSize (11) with 0 frames"),
    (lambda s: s.dispatch(11, value=2 ** 31), "effSetBlockSize (11) with 2147483648 frames"),
    (lambda s: s.record.setParameter(s.pointer, 0, 1.5), "setParameter(0, 1.5): normalised values lie in 0..1"),
    (lambda s: s.record.setParameter(s.pointer, 2, 0.5), "setParameter with parameter index 2 outside 0..1"),
    (lambda s: s.dispatch(8, index=0, ptr=None), "effGetParamName (8) with a null text area"),
    (lambda s: s.dispatch(13, ptr=None), "effEditGetRect (13) with a null ptr"),
    (lambda s: s.on_thread(lambda: _rect_request(s)), "effEditGetRect (13) from a thread that did not create"),
    (lambda s: s.on_thread(lambda: s.dispatch(1)), "effClose (1) from a thread that did not create"),
    (lambda s: (s.dispatch(1), s.dispatch(45)), "dispatcher (45) after effClose: the record is gone"),
    (lambda s: (s.dispatch(1), s.process(8)), "processReplacing after effClose"),
    (lambda s: s.dispatch(0), "effOpen (0) sent a second time"),
]


@pytest.fixture
def strict_lib(plugins_dir, monkeypatch):
    """The strict plug-in library with breaches recorded, not aborting."""
    monkeypatch.setenv("ORVO_STRICT_BREACH", "record")
    monkeypatch.setenv("ORVO_STRICT_BLOCK_SECONDS", "0.2")

    def load(name="strict"):
        lib = ctypes.CDLL(str(plugins_dir / ("%s.so" % name)))
        lib.strict_breach_count.restype = ctypes.c_int64
        lib.strict_last_breach.argtypes = [ctypes.c_char_p, ctypes.c_int32]
        lib.strict_reset_breaches()
        return lib

    return load


def last_breach(lib):
    text = ctypes.create_string_buffer(512)
    lib.strict_last_breach(text, len(text))
    return text.value.decode()


@pytest.mark.parametrize("variant", ["strict", "strict_blocks"])
@pytest.mark.parametrize("act, breach", CHECKS, ids=[c[1][:40] for c in CHECKS])
def test_the_strict_plugin_reports_each_breach(strict_lib, variant, act, breach, capfd):
    lib = strict_lib(variant)
    instance = StrictInstance(lib)
    instance.start()
    instance.process(64)
    assert lib.strict_breach_count() == 0, last_breach(lib)
    act(instance)
    assert lib.strict_breach_count() == 1, last_breach(lib)
    assert last_breach(lib).startswith(breach)
    assert "CONTRACT BREACH: " + breach in capfd.readouterr().err


def test_a_breach_aborts_with_its_reason(run_isolated, monkeypatch):
    monkeypatch.delenv("ORVO_STRICT_BREACH", raising=False)
    done, _ = run_isolated("""
        from orvo_vst.effect_rack import EffectRack
        from orvo_vst.effect_unit import EffectUnit
        unit = EffectUnit(EffectRack(44100, 64), str(PLUGINS / "strict.so"), 44100, 64)
        unit._dispatch_to_c_plugin(0, 0, 0, 0, 0.0)   # effOpen a second time
        print("still running")
    """, timeout=120)
    assert done.returncode != 0 and "still running" not in done.stdout
    assert "CONTRACT BREACH: effOpen (0) sent a second time (Orvo Test Strict)" in done.stderr


# ---------------------------------------------------------------- short sequences

PRELUDE = """
import gc, os, threading
import numpy as np, soundfile
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.render_job import RenderJob
HOST = EffectRack(44100, 64)
STRICT = str(PLUGINS / "strict.so")
BLOCKS = str(PLUGINS / "strict_blocks.so")

def make(path=STRICT, rate=44100, block=64, **kwargs):
    return EffectUnit(HOST, path, rate, block, self_buffers=True, **kwargs)

def on_thread(call):
    box = []
    worker = threading.Thread(target=lambda: box.append(outcome(call)))
    worker.start()
    worker.join()
    return box[0]

def render(units, folder):
    soundfile.write(folder + "/in.wav", np.zeros((200, 2), np.float32), 44100, subtype="FLOAT")
    with soundfile.SoundFile(folder + "/in.wav") as in_file:
        with soundfile.SoundFile(folder + "/out.wav", "w", 44100, 2, "FLOAT") as out_file:
            RenderJob(64).effect_unit_chain_process_file(units, in_file, out_file)
"""


# The host's choice when a unit's creating thread has ended: the unit is
# closed on the thread that drops it (leaving every such plug-in open would
# leak it for good). A plug-in that serves effClose only on its creating
# thread breaches (or, blocking, waits) there.
OWNER_ENDED = pytest.mark.xfail(
    strict=False, reason="the unit's creating thread has ended: the host closes it where it is dropped")


def not_asked(guard):
    return pytest.mark.xfail(strict=False, reason="needs the host guard for %s (not in issue 21's list: "
                                                  "the host passes it on today)" % guard)


# id: (the sequence, whose last line is `last = outcome(...)` or a report, the
# exception names allowed at the end ("ok" for a result), marks)
SEQUENCES = {
    "negative frame count": ("""
        u = make()
        last = outcome(lambda: u.process_replacing(u.in_buffers, u.out_buffers, -1))
    """, {"ValueError"}, ()),
    "more frames than the block size": ("""
        u = make()
        last = outcome(lambda: u.process_replacing(u.in_buffers, u.out_buffers, 65))
    """, {"ValueError"}, ()),
    "sample rate 0": ("""
        last = outcome(lambda: make(rate=0))
    """, {"ValueError"}, ()),
    "negative sample rate": ("""
        last = outcome(lambda: make(rate=-44100))
    """, {"ValueError"}, ()),
    "NaN sample rate": ("""
        last = outcome(lambda: make(rate=float("nan")))
    """, {"ValueError"}, ()),
    "sample rate beyond float32": ("""
        last = outcome(lambda: make(rate=1e39))   # inf once narrowed to the float opt argument
    """, {"ValueError"}, ()),
    "unit block size 0": ("""
        last = outcome(lambda: make(block=0))
    """, {"ValueError"}, ()),
    "negative unit block size, then a block": ("""
        last = outcome(lambda: EffectUnit(HOST, STRICT, 44100, -5).process(np.zeros((2, 10), np.float32)))
    """, {"ValueError"}, ()),
    "unit block size beyond int32": ("""
        last = outcome(lambda: EffectUnit(HOST, STRICT, 44100, 2 ** 31))
    """, {"ValueError", "OverflowError"}, ()),
    "host block size 0 streaming": ("""
        u = make()
        soundfile.write(FOLDER + "/in.wav", np.zeros((100, 2), np.float32), 44100)
        last = outcome(lambda: EffectRack(44100, 0).process_chain_start(
            FOLDER + "/in.wav", 2, [u], soundfile.blocks, lambda block: None))
    """, {"ValueError"}, ()),
    "editor rectangle from a foreign thread": ("""
        u = make()
        last = on_thread(u.edit_get_rect)
    """, {"ok", "RuntimeError"}, ()),
    "editor rectangle of a unit made on a worker thread": ("""
        box = []
        on_thread(lambda: box.append(make()))
        last = outcome(box[0].edit_get_rect)
    """, {"ok", "RuntimeError"}, (OWNER_ENDED,)),
    "effClose from a foreign thread": ("""
        u = make()
        last = on_thread(lambda: u._dispatch_to_c_plugin(1, 0, 0, 0, 0.0))
    """, {"ok", "RuntimeError"}, ()),
    "finalised on a foreign thread": ("""
        box = [make()]
        last = on_thread(lambda: box.pop())
    """, {"ok"}, ()),
    "made on a worker thread, finalised on the main thread": ("""
        box = []
        on_thread(lambda: box.append(make()))
        last = outcome(lambda: box.pop())
        gc.collect()
    """, {"ok"}, (OWNER_ENDED,)),
    "blocking plug-in finalised on a foreign thread does not hang": ("""
        box = [make(BLOCKS)]
        last = on_thread(lambda: box.pop())
    """, {"ok"}, ()),
    "blocking plug-in made on a worker thread, alive at exit": ("""
        box = []
        on_thread(lambda: box.append(make(BLOCKS)))
        last = ["ok", "left to the interpreter's exit"]
    """, {"ok"}, (OWNER_ENDED,)),
    "processing after suspend": ("""
        u = make()
        u._dispatch_to_c_plugin(12, 0, 1, 0, 0.0)
        u._dispatch_to_c_plugin(12, 0, 0, 0, 0.0)
        last = outcome(lambda: u.process_replacing(u.in_buffers, u.out_buffers, 64))
    """, {"RuntimeError"}, ()),
    "array after suspend": ("""
        u = make()
        u._dispatch_to_c_plugin(12, 0, 1, 0, 0.0)
        u._dispatch_to_c_plugin(12, 0, 0, 0, 0.0)
        last = outcome(lambda: u.process(np.zeros((2, 100), np.float32)))
    """, {"RuntimeError"}, ()),
    "render after suspend": ("""
        u = make()
        u._dispatch_to_c_plugin(12, 0, 1, 0, 0.0)
        u._dispatch_to_c_plugin(12, 0, 0, 0, 0.0)
        last = outcome(lambda: render([u], FOLDER))
    """, {"RuntimeError"}, ()),
    "resumed again after suspend": ("""
        u = make()
        for value in (1, 0, 1):
            u._dispatch_to_c_plugin(12, 0, value, 0, 0.0)
        last = outcome(lambda: u.process_replacing(u.in_buffers, u.out_buffers, 64))
    """, {"ok"}, ()),
    "display value beyond the range": ("""
        u = make()
        last = outcome(lambda: u.parameter_value(name="Level", normalized=False, value=250.0, fullscale=100.0))
    """, {"ok"}, ()),
    "one unit twice in a chain": ("""
        u = make()
        last = outcome(lambda: render([u, u], FOLDER))
    """, {"ValueError"}, ()),
    "normalised write beyond 1": ("""
        u = make()
        last = outcome(lambda: u.parameter_value(index=0, value=1.5))
    """, {"ok", "ValueError"}, (not_asked("normalised parameter values outside 0..1 (passed on unclamped today)"),)),
    "repeated output address": ("""
        u = make()
        last = outcome(lambda: u.process_replacing(u.in_buffers, [u.out_buffers[0]] * 2, 64))
    """, {"ValueError"}, (not_asked("repeated output addresses"),)),
    "null output address": ("""
        u = make()
        last = outcome(lambda: u.process_replacing(u.in_buffers, [u.out_buffers[0], 0], 64))
    """, {"ValueError"}, ()),
    "null input address": ("""
        u = make()
        last = outcome(lambda: u.process_replacing([0, 0], u.out_buffers, 64))
    """, {"ValueError"}, ()),
    "double precision through the own float32 blocks": ("""
        u = make()
        last = outcome(lambda: u.process_double_replacing(u.in_buffers, u.out_buffers, 64))
        report(last)
        os._exit(0)   # passed on, the heap is corrupt: leave before anything frees
    """, {"ValueError"}, ()),
    "own blocks released, then blocks of the caller at the same addresses": ("""
        u = make()
        released = set(u.in_buffers + u.out_buffers)
        u._free_buffers()
        blocks = [EffectRack.allocate_float_buffer(64) for _ in range(8)]
        reused = [b for b in blocks if b in released]
        fresh = [b for b in blocks if b not in released]
        last = (outcome(lambda: u.process_replacing(reused[:1] * 2, fresh[:2], 64)) if reused
                else ["ok", "the allocator gave out no released address"])
        for b in blocks:
            EffectRack.free_buffer(b)
    """, {"ok"}, ()),
    "calls after effClose": ("""
        u = make()
        u._dispatch_to_c_plugin(1, 0, 0, 0, 0.0)
        last = [outcome(u.edit_get_rect)[0], outcome(lambda: u.parameter_value(index=0, value=0.5))[0],
                outcome(lambda: u.process_replacing(u.in_buffers, u.out_buffers, 64))[0],
                outcome(lambda: render([u], FOLDER))[0]]
        last = ["RuntimeError" if set(last) == {"RuntimeError"} else repr(last), ""]
    """, {"RuntimeError"}, ()),
}


@pytest.mark.parametrize("code, allowed", [
    pytest.param(code, allowed, id=name, marks=marks) for name, (code, allowed, marks) in SEQUENCES.items()])
def test_short_sequences_keep_the_contract(run_isolated, monkeypatch, tmp_path, code, allowed):
    """Aborting strict plug-in; a plug-in that blocks gives up after 5 s (a hang)."""
    monkeypatch.setenv("ORVO_STRICT_BLOCK_SECONDS", "5")
    monkeypatch.delenv("ORVO_STRICT_BREACH", raising=False)
    import textwrap
    program = PRELUDE + "FOLDER = %r\n" % str(tmp_path) + textwrap.dedent(code) + "report(last)\n"
    done, last = run_isolated(program, timeout=300 if SANITIZED else 120)
    assert "CONTRACT BREACH" not in done.stderr, done.stderr[-2000:]
    assert done.returncode == 0, done.stderr[-2000:]
    assert last is not None and last[0] in allowed, last


# ---------------------------------------------------------------- random sequences

EXAMPLES = int(os.environ.get("ORVO_CONTRACT_EXAMPLES", "200"))
if SANITIZED and "ORVO_CONTRACT_EXAMPLES" not in os.environ:
    EXAMPLES = max(4, EXAMPLES // 4)

RUNS = [
    pytest.param((), id="no guards needed"),
    pytest.param(("foreign_thread",), id="foreign threads",
                 marks=OWNER_ENDED),
    pytest.param(("suspended",), id="suspended units"),
    pytest.param(("bad_rate",), id="bad sample rates"),
    pytest.param(("bad_block",), id="block sizes below 1"),
    pytest.param(("huge_block",), id="block sizes beyond int32"),
    pytest.param(("normalised_range",), id="normalised values out of range",
                 marks=not_asked("normalised parameter values outside 0..1")),
    pytest.param(("bad_addresses",), id="bad channel addresses",
                 marks=not_asked("null and repeated channel addresses")),
    pytest.param(("double_own_blocks",), id="double precision through own blocks"),
    pytest.param(("reused_addresses",), id="addresses released and in use again"),
]


@pytest.mark.parametrize("families", RUNS)
def test_random_call_sequences_keep_the_contract(plugins_dir, tmp_path, request, families):
    """The state machine in its own interpreter: it must end cleanly. A sequence
    that breaks the contract or raises for a right call is shrunk and printed
    by hypothesis; one that crashes or hangs is the trail's last sequence."""
    seed = int(os.environ.get("ORVO_CONTRACT_SEED", random.randrange(2 ** 32)))
    # The whole size without families; a sixth for each family run.
    examples = EXAMPLES if not families else max(2, EXAMPLES // 6)
    expected_to_fail = request.node.get_closest_marker("xfail") is not None
    trail = tmp_path / "trail.txt"
    try:   # editor calls need an X display; without one they are all refused
        display = request.getfixturevalue("x_display")
    except pytest.skip.Exception:
        display = None
    env = dict(os.environ, ORVO_CONTRACT_DISPLAY="1" if display else "0", DISPLAY=display or "",
               ORVO_CONTRACT_PLUGINS=str(plugins_dir), ORVO_CONTRACT_EXAMPLES=str(examples),
               ORVO_CONTRACT_FAMILIES=",".join(families), ORVO_CONTRACT_TRAIL=str(trail),
               TMPDIR=str(tmp_path),  # the machine's small files, also after a crash
               # A run that is expected to fail reports its first failing sequence as it is.
               ORVO_CONTRACT_SHRINK="0" if expected_to_fail else "1")
    command = [sys.executable, "-m", "pytest", str(HERE / "contract_machine.py"), "-q", "-p", "no:cacheprovider",
               "-p", "no:randomly", "--hypothesis-seed=%d" % seed, "--rootdir", str(HERE.parent)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=str(tmp_path),
                              timeout=3600 if SANITIZED else 1200)
        output, status = done.stdout + done.stderr, done.returncode
    except subprocess.TimeoutExpired as timeout:
        output, status = "%s\n%s" % (timeout.stdout, timeout.stderr), "timeout"
    if status != 0:
        last_sequence = trail.read_text() if trail.exists() else "(no trail)"
        pytest.fail("the random call sequences failed (status %s; families %s; repeat with "
                    "ORVO_CONTRACT_SEED=%d ORVO_CONTRACT_EXAMPLES=%d)\n--- output (end)\n%s\n"
                    "--- the last sequence, call by call (what a crash or a hang interrupted)\n%s"
                    % (status, ",".join(families) or "none", seed, examples,
                       _without_breach_noise(output)[-6000:], last_sequence[-4000:]), pytrace=False)


def _without_breach_noise(output):
    """Hypothesis replays a failing sequence many times: keep one copy of each line
    that the strict plug-ins print."""
    seen, lines = set(), []
    for line in output.splitlines():
        if line.startswith(("CONTRACT BREACH", "Orvo Test Strict")):
            if line in seen:
                continue
            seen.add(line)
        lines.append(line)
    return "\n".join(lines)

"""Random sequences of public calls against the strict test plug-in and the
other test plug-ins: several hosts and units, calls from several threads,
renders of small files, chain streaming, arrays, parameter writes, editor
calls, activation opcodes, closes, buffer frees. Invariant: no crash, no hang,
no breach of the VST 2 contract (the strict plug-ins report every one), only
Python exceptions for wrong use, and the calls that are right succeed.

Not collected by pytest on its own: tests/test_contract.py runs it in an
interpreter of its own (python -m pytest tests/contract_machine.py), because a
crash or an abort takes the process with it. Environment:

  ORVO_CONTRACT_PLUGINS   folder of the built test plug-ins (required)
  ORVO_CONTRACT_EXAMPLES  number of examples (call sequences), default 40
  ORVO_CONTRACT_STEPS     calls per sequence, default 30
  ORVO_CONTRACT_FAMILIES  comma-separated kinds of call that the host must
                          guard, off by default (see FAMILIES)
  ORVO_CONTRACT_SHRINK    0: report the first failing sequence as it is
  ORVO_CONTRACT_TRAIL     file that receives each call before it runs; after a
                          crash or hang it holds the sequence that caused it
  ORVO_CONTRACT_STEP_SECONDS  a call that takes longer is a hang (default 60)

The strict plug-ins only record breaches here (ORVO_STRICT_BREACH=record), so
that a breach fails the step that made it and hypothesis can shrink the
sequence; a plug-in that blocks a call from a foreign thread gives up after
ORVO_STRICT_BLOCK_SECONDS (2 here) and records that as a breach. A family
that is on also enables rules of its own that make its calls often.
"""
import atexit
import ctypes
import faulthandler
import functools
import gc
import itertools
import os
import queue
import shutil
import sys
import tempfile
import threading
from pathlib import Path

os.environ.setdefault("ORVO_STRICT_BREACH", "record")
os.environ.setdefault("ORVO_STRICT_BLOCK_SECONDS", "2")

import numpy as np  # noqa: E402
import soundfile  # noqa: E402
from hypothesis import HealthCheck, Phase, event, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.stateful import (  # noqa: E402
    Bundle, RuleBasedStateMachine, consumes, initialize, invariant, multiple, precondition, rule)

from orvo_vst.effect_rack import EffectRack  # noqa: E402
from orvo_vst.effect_unit import EffectUnit  # noqa: E402
from orvo_vst.render_job import RenderJob  # noqa: E402

# Kinds of call that only a host guard keeps from the plug-in. Each is off
# unless named in ORVO_CONTRACT_FAMILIES.
FAMILIES = {
    "foreign_thread": "editor calls, effClose and finalisation from a thread other than the "
                      "unit's creator; units created on threads that end",
    "suspended": "processing a unit suspended (effMainsChanged 0) after it was resumed",
    "bad_rate": "sample rates outside 1 kHz..1.536 MHz (also not finite, or beyond float32)",
    "bad_block": "unit block sizes below 1",
    "huge_block": "unit block sizes beyond 2**31-1 (sampleFrames is a 32-bit count)",
    "normalised_range": "normalised parameter writes outside 0..1 (NaN, inf, 1.5, -0.25)",
    "bad_addresses": "process_replacing with a null or a repeated output address, or a null input",
    "double_own_blocks": "process_double_replacing with the unit's own blocks, which hold float32 samples "
                         "(block_size x 4 bytes) while the plug-in writes float64",
    "reused_addresses": "right calls whose blocks (NumPy's or the caller's) lie at an address that "
                        "_free_buffers() released before: without this family such a refusal is let pass",
}

PLUGINS = Path(os.environ.get("ORVO_CONTRACT_PLUGINS", ""))
ON = set(filter(None, os.environ.get("ORVO_CONTRACT_FAMILIES", "").split(",")))
assert ON <= set(FAMILIES), "unknown families %s: choose from %s" % (ON - set(FAMILIES), sorted(FAMILIES))
EXAMPLES = int(os.environ.get("ORVO_CONTRACT_EXAMPLES", "40"))
STEPS = int(os.environ.get("ORVO_CONTRACT_STEPS", "30"))
STEP_SECONDS = float(os.environ.get("ORVO_CONTRACT_STEP_SECONDS", "60"))
if os.environ.get("ORVO_SANITIZED") == "1":
    STEP_SECONDS *= 4
TRAIL = os.environ.get("ORVO_CONTRACT_TRAIL")
# Editor calls are refused where no X display can be opened.
HAS_DISPLAY = os.environ.get("ORVO_CONTRACT_DISPLAY") == "1"

# name: (inputs, outputs, parameters, how the audio comes out)
PLUGIN_SHAPES = {
    "strict": (2, 2, 2, "copy"),
    "strict_blocks": (2, 2, 2, "copy"),
    "passthrough": (2, 2, 1, "copy"),
    "probe": (2, 2, 1, "copy"),
    "editor": (2, 2, 1, "copy"),
    "split4": (2, 4, 1, "split"),
    "gain": (2, 2, 8, "gain"),
    "nodouble": (2, 2, 8, "gain"),
}
STRICT = ("strict", "strict_blocks")
EDITOR_RECT = {"top": 0, "left": 0, "bottom": 300, "right": 400}
NO_RECT = {"top": 0, "left": 0, "bottom": 0, "right": 0}
PARAMETER_NAMES = ["Level", "Mix", "Gain", "Mode", "Steps", "Temp", "Probe", "Size", "Nope"]
INT32_MAX = 2 ** 31 - 1


# ---------------------------------------------------------------- breaches

class StrictLibrary:
    """The breach counters of one strict variant (shared with the host's load)."""

    def __init__(self, name):
        lib = ctypes.CDLL(str(PLUGINS / ("%s.so" % name)))
        lib.strict_breach_count.restype = ctypes.c_int64
        lib.strict_breach_count.argtypes = []
        lib.strict_last_breach.restype = ctypes.c_int32
        lib.strict_last_breach.argtypes = [ctypes.c_char_p, ctypes.c_int32]
        lib.strict_reset_breaches.restype = None
        lib.strict_reset_breaches.argtypes = []
        self.lib = lib

    def take(self):
        """The last breach text since the previous take, or None."""
        if self.lib.strict_breach_count() == 0:
            return None
        text = ctypes.create_string_buffer(512)
        self.lib.strict_last_breach(text, len(text))
        self.lib.strict_reset_breaches()
        return text.value.decode(errors="replace")


_STRICT_LIBS = []


def strict_libraries():
    if not _STRICT_LIBS:
        _STRICT_LIBS.extend(StrictLibrary(name) for name in STRICT)
    return _STRICT_LIBS


_UNRAISABLE = []


def _keep_unraisable(report):
    _UNRAISABLE.append("%s in %r: %s" % (report.exc_type.__name__, report.object, report.exc_value))


sys.unraisablehook = _keep_unraisable


# ---------------------------------------------------------------- threads

class Outcome:
    """What a call gave: its value, or the name and text of what it raised
    (no exception object is kept: its traceback would hold units alive)."""

    __slots__ = ("value", "error")

    def __init__(self, value=None, error=None):
        self.value, self.error = value, error

    @property
    def ok(self):
        return self.error is None

    def __repr__(self):
        return "ok" if self.ok else self.error


def capture(fn):
    try:
        return Outcome(value=fn())
    except Exception as exc:  # any Python exception is an answer; a crash is not
        return Outcome(error="%s: %s" % (type(exc).__name__, str(exc)[:200]))


class Worker:
    """A thread that lives for the whole run and runs what it is given."""

    def __init__(self, name):
        self.name = name
        self.tasks = queue.Queue()
        self.thread = threading.Thread(target=self._loop, name=name, daemon=True)
        self.thread.start()

    def _loop(self):
        while True:
            self.tasks.get()()

    def start(self, fn):
        """Starts fn on the worker; the returned function waits for its Outcome."""
        done = threading.Event()
        box = []

        def task():
            box.append(capture(fn))
            done.set()

        self.tasks.put(task)

        def wait():
            done.wait()
            return box[0]

        return wait


WORKERS = {}


def start_on(where, fn):
    """Starts fn on thread `where` ("main" runs it at the wait, "fresh" on a
    new thread that ends afterwards); returns the function that waits for it."""
    if where == "main":
        return lambda: capture(fn)
    if where == "fresh":
        box = []
        thread = threading.Thread(target=lambda: box.append(capture(fn)), name="fresh")
        thread.start()
        return lambda: (thread.join(), box[0])[1]
    if where not in WORKERS:
        WORKERS[where] = Worker(where)
    return WORKERS[where].start(fn)


def run_on(where, fn):
    return start_on(where, fn)()


# ---------------------------------------------------------------- files

FOLDER = Path(tempfile.mkdtemp(prefix="orvo-contract-"))
atexit.register(shutil.rmtree, FOLDER, True)
_RNG = np.random.default_rng(21)
FILES = {
    "stereo": _RNG.uniform(-0.5, 0.5, (300, 2)).astype(np.float32),
    "mono": _RNG.uniform(-0.5, 0.5, (130, 1)).astype(np.float32),
    "empty": np.zeros((0, 2), np.float32),
}
for _name, _audio in FILES.items():
    soundfile.write(str(FOLDER / ("%s.wav" % _name)), _audio, 44100, subtype="FLOAT")
_OUTPUTS = itertools.count()


def audio(channels, frames, dtype):
    """(channels, frames) test audio, the same for the same shape."""
    rng = np.random.default_rng(channels * 100003 + frames)
    return rng.uniform(-0.9, 0.9, (channels, frames)).astype(dtype)


# ---------------------------------------------------------------- the model

def rate_ok(rate):
    """Between 1 kHz and 1.536 MHz (some plug-ins hang below), so finite also once
    narrowed to the float32 opt of effSetSampleRate."""
    return 1000 <= rate <= 1536000


class Slot:
    """One EffectUnit and what the machine knows of it."""

    _numbers = itertools.count()

    def __init__(self, unit, plugin, owner, host, rate, block, self_buffers, max_channels):
        self.number = next(Slot._numbers)
        self.unit = unit
        self.plugin = plugin
        self.owner = owner
        self.host = host
        self.inputs, self.outputs, self.params, self.audio = PLUGIN_SHAPES[plugin]
        self.rate_ok = rate_ok(rate)
        self.block = block
        self.block_ok = 1 <= block <= INT32_MAX
        self.self_buffers = self_buffers
        self.own_frames = block if self_buffers else None  # None: no own blocks
        self.fits = max_channels >= max(self.inputs, self.outputs)
        self.closed = False
        self.resumed = False
        self.ever_resumed = False
        self.stopped = False  # effStopProcess without a later effStartProcess

    def __repr__(self):
        return "<unit %d: %s by %s>" % (self.number, self.plugin, self.owner)

    @property
    def suspended(self):
        return self.ever_resumed and not self.resumed

    @property
    def works(self):
        """Open, sized, not suspended and not stopped: right calls must succeed.
        (A host may refuse to process a stopped unit; the strict plug-in
        takes no side.)"""
        return (self.unit is not None and not self.closed and self.fits and self.block_ok
                and self.rate_ok and not self.suspended and not self.stopped)

    def owner_thread(self):
        """The thread that may send editor and lifecycle calls."""
        return self.owner if self.owner != "fresh" else "main"


def transparent(slots):
    return all(s.audio in ("copy", "split") for s in slots)


def expected_outputs(slot, block):
    """What a copy or split plug-in makes of `block` (channels, frames)."""
    channels = block.shape[0]
    out = np.stack([block[c % channels] for c in range(slot.outputs)])
    if slot.audio == "split":
        out[2:] = out[2:] * block.dtype.type(0.5)
    return out


# ---------------------------------------------------------------- steps

def _trail(text):
    if TRAIL:
        with open(TRAIL, "a") as f:
            f.write(text + "\n")


def _shown(value):
    if isinstance(value, EffectRack):
        return "<host %r Hz, %r frames>" % (value.sample_rate, value.block_size)
    if isinstance(value, list):
        return "[%s]" % ", ".join(map(_shown, value))
    return repr(value)


def step(fn):
    """A rule body: written to the trail before it runs, and a hang of more
    than ORVO_CONTRACT_STEP_SECONDS dumps every thread's stack and ends the
    process."""

    @functools.wraps(fn)
    def run(self, **kwargs):
        _trail("%s(%s)" % (fn.__name__, ", ".join("%s=%s" % (k, _shown(v)) for k, v in sorted(kwargs.items()))))
        faulthandler.dump_traceback_later(STEP_SECONDS, exit=True)
        try:
            return fn(self, **kwargs)
        finally:
            faulthandler.cancel_dump_traceback_later()

    return run


def threads(*extra):
    return st.sampled_from(["main", "w1", "w2", *extra])


ANY_THREAD = threads("fresh")
CREATING_THREAD = threads("fresh") if "foreign_thread" in ON else threads()
# Editor and lifecycle calls: from the unit's creator only, unless the host
# must guard them.
BOUND_THREAD = (st.sampled_from(["owner", "main", "w1", "w2", "fresh"]) if "foreign_thread" in ON
                else st.just("owner"))

GOOD_RATES = [44100, 48000, 22050.0, 8000]
BAD_RATES = [0, -44100, float("nan"), float("inf"), 1e39, 100, 2e6]
RATES = st.sampled_from(GOOD_RATES + (BAD_RATES if "bad_rate" in ON else []))
UNIT_BLOCKS = st.sampled_from(["host", 1, 7, 64, 256] + ([0, -5] if "bad_block" in ON else [])
                              + ([2 ** 31, 2 ** 40] if "huge_block" in ON else []))
NORMALISED = st.floats(0.0, 1.0, width=32) | st.sampled_from([0.0, 1.0])
if "normalised_range" in ON:
    NORMALISED = NORMALISED | st.sampled_from([1.5, -0.25, 100.0, float("nan"), float("inf")])
FRAMES = st.sampled_from([0, 1, 16, 63, 64, 65, 256, 257, -1, -64, INT32_MAX, 2 ** 31, -2 ** 31 - 1])
BLOCK_KINDS = ["own", "allocated", "short_inputs", "short_outputs", "no_outputs", "array"]
if "bad_addresses" in ON:
    BLOCK_KINDS += ["null_output", "repeated_output", "null_input"]


class ContractMachine(RuleBasedStateMachine):
    hosts = Bundle("hosts")
    units = Bundle("units")

    def __init__(self):
        super().__init__()
        self.slots = []
        if TRAIL:
            with open(TRAIL, "w") as f:
                f.write("# a new sequence\n")
        for lib in strict_libraries():
            lib.take()
        del _UNRAISABLE[:]

    # ------------------------------------------------------------ helpers

    def where(self, slot, where):
        return slot.owner_thread() if where == "owner" else where

    def expect(self, outcome, right, what):
        """A right call must succeed; a wrong one may raise anything. True when
        a right call succeeded (its result can be checked)."""
        event("%s call: %s" % ("right" if right else "wrong",
                               "ok" if outcome.ok else outcome.error.split(":")[0]))
        if not right and outcome.ok:
            event("wrong call that succeeded: " + what)
        if right and not outcome.ok and "was released by _free_buffers()" in outcome.error \
                and "reused_addresses" not in ON:
            event("right call refused: an address that _free_buffers() released is in use again")
            return False
        if right:
            assert outcome.ok, "%s is a right call but raised %s" % (what, outcome.error)
        return right

    def drop(self, slot, where):
        """Lets go of the unit on thread `where` (its finalisation runs there)."""
        def release():
            slot.unit = None

        outcome = run_on(where, release)
        assert outcome.ok, outcome.error

    # ------------------------------------------------------------ hosts and units

    @initialize(target=hosts)
    def first_host(self):
        return EffectRack(44100, 64, log_level="CRITICAL")

    @initialize(target=units)
    def first_unit(self):
        host = EffectRack(44100, 64, log_level="CRITICAL")
        unit = EffectUnit(host, str(PLUGINS / "strict.so"), 44100, 64, self_buffers=True, log_level="CRITICAL")
        slot = Slot(unit, "strict", "main", host, 44100, 64, True, 16)
        self.slots.append(slot)
        return slot

    @rule(target=hosts, rate=RATES, block=st.sampled_from([1, 16, 64, 100, 0, -1]))
    @step
    def new_host(self, rate, block):
        outcome = capture(lambda: EffectRack(rate, block, log_level="CRITICAL"))
        return outcome.value if outcome.ok else multiple()

    @rule(target=units, host=hosts, plugin=st.sampled_from(sorted(PLUGIN_SHAPES) + ["strict"] * 3),
          where=CREATING_THREAD, rate=st.sampled_from(["host"]) | RATES, block=UNIT_BLOCKS,
          self_buffers=st.booleans(), max_channels=st.sampled_from([16, 4, 2, 1]))
    @step
    def new_unit(self, host, plugin, where, rate, block, self_buffers, max_channels):
        if rate == "host":
            rate = host.sample_rate
        if block == "host":
            block = host.block_size if 1 <= host.block_size or "bad_block" in ON else 64
        path = str(PLUGINS / ("%s.so" % plugin))
        outcome = run_on(where, lambda: EffectUnit(host, path, rate, block, max_channels=max_channels,
                                                   self_buffers=self_buffers, log_level="CRITICAL"))
        if not outcome.ok:
            assert not (rate_ok(rate) and 1 <= block <= INT32_MAX), \
                "EffectUnit(%s) raised %s" % (plugin, outcome.error)
            return multiple()
        slot = Slot(outcome.value, plugin, where, host, rate, block, self_buffers, max_channels)
        self.slots.append(slot)
        return slot

    @rule(slot=consumes(units), where=BOUND_THREAD)
    @step
    def drop_unit(self, slot, where):
        self.drop(slot, self.where(slot, where))
        self.slots.remove(slot)

    @rule(slot=units, where=BOUND_THREAD)
    @step
    def close(self, slot, where):
        unit = slot.unit
        outcome = run_on(self.where(slot, where), lambda: unit._dispatch_to_c_plugin(1, 0, 0, 0, 0.0))
        if outcome.ok:
            slot.closed = True
        else:
            assert where != "owner" or slot.closed, "effClose on the owner thread raised %s" % outcome.error

    # ------------------------------------------------------------ processing

    @rule(slot=units, where=ANY_THREAD, channels=st.sampled_from([1, 2, 3]),
          frames=st.sampled_from([0, 1, 63, 64, 65, 200, 700]),
          block_size=st.sampled_from([None, None, 1, 7, 64, 100, 0, -1]),
          dtype=st.sampled_from(["float32", "float64"]))
    @step
    def process_array(self, slot, where, channels, frames, block_size, dtype):
        if slot.suspended:
            if "suspended" not in ON:
                return
            event("processing a suspended unit")
        unit = slot.unit
        block = audio(channels, frames, dtype)
        outcome = run_on(where, lambda: unit.process(block, block_size))
        right = (slot.works and channels <= slot.inputs
                 and (block_size is None or 1 <= block_size <= slot.block))
        checked = self.expect(outcome, right, "process(%d x %d %s, block_size=%r)"
                              % (channels, frames, dtype, block_size))
        if checked and slot.audio != "gain":
            assert outcome.value.dtype == block.dtype and outcome.value.shape == (slot.outputs, frames)
            np.testing.assert_array_equal(outcome.value, expected_outputs(slot, block))

    @rule(slot=units, where=ANY_THREAD, frames=FRAMES, kind=st.sampled_from(BLOCK_KINDS),
          double=st.booleans())
    @step
    def process_block(self, slot, where, frames, kind, double):
        """process_replacing / process_double_replacing with block addresses."""
        if slot.suspended and "suspended" not in ON:
            return
        if kind in ("null_output", "repeated_output", "null_input") and slot.plugin not in STRICT:
            return  # the other plug-ins would crash: the strict ones say what broke
        if kind == "own" and double:
            return  # see double_through_own_blocks
        unit = slot.unit
        allocate = EffectRack.allocate_double_buffer if double else EffectRack.allocate_float_buffer
        size = max(1, frames) if 0 <= frames <= 4096 else 4096
        made = []

        def blocks(n):
            for _ in range(n):
                made.append(allocate(size))
            return made[-n:] if n else []

        if kind == "own":
            ins, outs = unit.in_buffers, unit.out_buffers
        elif kind == "array":
            ins, outs = [np.zeros(4, np.float32)] * 2, np.zeros((2, 4), np.float32)
        else:
            ins, outs = blocks(slot.inputs), blocks(slot.outputs)
            if kind == "short_inputs":
                ins = ins[:1]
            elif kind == "short_outputs":
                outs = outs[:-1]
            elif kind == "no_outputs":
                outs = None
            elif kind == "null_output":
                outs[-1] = 0
            elif kind == "repeated_output":
                outs[-1] = outs[0]
            elif kind == "null_input":
                ins[0] = 0
        call = unit.process_double_replacing if double else unit.process_replacing
        try:
            outcome = run_on(where, lambda: call(ins, outs, frames))
        finally:
            for address in made:
                EffectRack.free_buffer(address)
        own_right = kind == "own" and slot.self_buffers and slot.own_frames is not None \
            and frames <= slot.own_frames
        right = (slot.works and 0 <= frames <= slot.block and not (double and slot.plugin == "nodouble")
                 and (own_right or kind in ("allocated", "short_inputs")))
        self.expect(outcome, right, "process_%s(%s, %d frames)" % ("double" if double else "float", kind, frames))

    # ------------------------------------------------------------ parameters

    @rule(slot=units, where=ANY_THREAD, index=st.sampled_from([0, 1, 2, 7, 8, -1, 2 ** 31]), value=NORMALISED)
    @step
    def set_normalised(self, slot, where, index, value):
        unit = slot.unit

        def write_and_read():
            unit.parameter_value(index=index, value=value)
            return unit.parameter_value(index=index)

        outcome = run_on(where, write_and_read)
        right = slot.unit is not None and not slot.closed and 0 <= index < slot.params and 0 <= value <= 1
        if self.expect(outcome, right, "parameter_value(index=%d, value=%r)" % (index, value)):
            assert outcome.value == float(np.float32(value)), (outcome.value, value)

    @rule(slot=units, where=ANY_THREAD, name=st.sampled_from(PARAMETER_NAMES),
          value=st.sampled_from([-50.0, 0.0, 12.5, 50.0, 100.0, 250.0, -12.0, 6.0]),
          fullscale=st.sampled_from([100.0, 30.0, -30.0, 1.0, 0.0]), steps=st.sampled_from([100000, 50]))
    @step
    def set_display(self, slot, where, name, value, fullscale, steps):
        unit = slot.unit
        run_on(where, lambda: unit.parameter_value(name=name, normalized=False, value=value,
                                                   fullscale=fullscale, steps=steps))

    @rule(slot=units, where=ANY_THREAD, what=st.sampled_from(
        ["name", "vendor", "product", "info", "indexes", "param_name", "param_display", "param_label",
         "param_properties", "param_read", "unique_id", "io"]), index=st.sampled_from([0, 1, 7, 8, -1, 1.5]))
    @step
    def read(self, slot, where, what, index):
        unit = slot.unit
        calls = {
            "name": lambda: unit.name, "vendor": lambda: unit.vendor, "product": lambda: unit.product,
            "info": lambda: unit.info(), "indexes": lambda: unit.parameters_indexes_dict,
            "param_name": lambda: unit.parameter_name(index),
            "param_display": lambda: unit.parameter_display(index),
            "param_label": lambda: unit.parameter_label(index),
            "param_properties": lambda: unit.parameter_properties(index),
            "param_read": lambda: unit.parameter_value(index=index),
            "unique_id": lambda: unit.unique_id,
            "io": lambda: (unit.input_channels, unit.output_channels),
        }
        outcome = run_on(where, calls[what])
        whole = what in ("name", "vendor", "product", "info", "indexes", "unique_id", "io")
        right = slot.unit is not None and not slot.closed and (
            whole or (isinstance(index, int) and 0 <= index < slot.params))
        self.expect(outcome, right, "%s(%r)" % (what, index))

    # ------------------------------------------------------------ editor and activation

    @rule(slot=units, where=BOUND_THREAD, what=st.sampled_from(["get_rect", "get_rect", "open", "idle", "close"]))
    @step
    def editor(self, slot, where, what):
        unit = slot.unit
        calls = {"get_rect": lambda: unit.edit_get_rect(), "open": lambda: unit.edit_open(0),
                 "idle": lambda: unit.edit_idle(), "close": lambda: unit.edit_close(0)}
        outcome = run_on(self.where(slot, where), calls[what])
        right = where == "owner" and slot.unit is not None and not slot.closed and HAS_DISPLAY
        if self.expect(outcome, right, "edit_%s" % what) and what == "get_rect":
            assert outcome.value == (EDITOR_RECT if slot.plugin in STRICT + ("editor",) else NO_RECT)

    @rule(slot=units, where=ANY_THREAD,
          what=st.sampled_from(["resume", "suspend", "start", "stop", "resume and suspend"]))
    @step
    def activation(self, slot, where, what):
        """effMainsChanged (12) 1 / 0, effStartProcess (71), effStopProcess (72)."""
        sends = {"resume": [(12, 1)], "suspend": [(12, 0)], "start": [(71, 0)], "stop": [(72, 0)],
                 "resume and suspend": [(12, 1), (12, 0)]}[what]
        unit = slot.unit
        for opcode, value in sends:
            outcome = run_on(where, lambda: unit._dispatch_to_c_plugin(opcode, 0, value, 0, 0.0))
            if outcome.ok and opcode == 12:
                slot.resumed = value == 1
                slot.ever_resumed = slot.ever_resumed or slot.resumed
            elif outcome.ok:
                slot.stopped = opcode == 72

    # Rules that only family runs enable: they make the family's calls often.

    @precondition(lambda self: "suspended" in ON)
    @rule(slot=units, where=ANY_THREAD, how=st.sampled_from(["array", "block", "render"]))
    @step
    def suspend_then_process(self, slot, where, how):
        """effMainsChanged 1 then 0, then one processing call."""
        unit = slot.unit
        for value in (1, 0):
            if run_on(where, lambda: unit._dispatch_to_c_plugin(12, 0, value, 0, 0.0)).ok:
                slot.resumed = value == 1
                slot.ever_resumed = True
        calls = {
            "array": lambda: unit.process(audio(2, 64, "float32")),
            "block": lambda: unit.process_replacing(unit.in_buffers, unit.out_buffers, 1),
            "render": lambda: self.call_of(slot, "render", slot)(),
        }
        run_on(where, calls[how])

    @precondition(lambda self: "double_own_blocks" in ON)
    @rule(slot=units, where=ANY_THREAD, frames=st.sampled_from([1, 16, 64, 256]))
    @step
    def double_through_own_blocks(self, slot, where, frames):
        """process_double_replacing with the unit's own float32 blocks."""
        unit = slot.unit
        outcome = run_on(where, lambda: unit.process_double_replacing(unit.in_buffers, unit.out_buffers, frames))
        if slot.works and slot.self_buffers and slot.own_frames is not None \
                and frames <= min(slot.block, slot.own_frames) and 2 * frames > slot.own_frames \
                and slot.plugin != "nodouble":
            # passed on, the plug-in writes past the blocks' end, which need not crash at once
            assert not outcome.ok, "process_double_replacing wrote %d float64 samples into own blocks of " \
                "%d float32 samples" % (frames, slot.own_frames)

    @precondition(lambda self: "normalised_range" in ON)
    @rule(slot=units, where=ANY_THREAD, index=st.sampled_from([0, 1]),
          value=st.sampled_from([1.5, -0.25, 100.0, float("nan"), float("inf")]))
    @step
    def write_out_of_range(self, slot, where, index, value):
        unit = slot.unit
        run_on(where, lambda: unit.parameter_value(index=index, value=value))

    @precondition(lambda self: "bad_addresses" in ON)
    @rule(slot=units, where=ANY_THREAD, kind=st.sampled_from(["null_output", "repeated_output", "null_input"]),
          frames=st.sampled_from([0, 1, 7]))
    @step
    def bad_addresses(self, slot, where, kind, frames):
        self.process_block.__wrapped__(self, slot=slot, where=where, frames=frames, kind=kind, double=False)

    @precondition(lambda self: "reused_addresses" in ON)
    @rule(slot=units, where=ANY_THREAD)
    @step
    def free_then_blocks_of_own(self, slot, where):
        """_free_buffers(), then process_replacing with new blocks of the caller's,
        which the allocator may place where the released ones were."""
        unit = slot.unit
        size = slot.own_frames if slot.own_frames is not None else slot.block
        if not 1 <= size <= 4096 or not run_on(where, unit._free_buffers).ok:
            return
        slot.own_frames = None
        blocks = [EffectRack.allocate_float_buffer(size) for _ in range(slot.inputs + slot.outputs)]
        try:
            outcome = run_on(where, lambda: unit.process_replacing(blocks[:slot.inputs], blocks[slot.inputs:],
                                                                   min(size, slot.block)))
        finally:
            for address in blocks:
                EffectRack.free_buffer(address)
        self.expect(outcome, slot.works, "process_replacing(blocks of the caller's after _free_buffers())")

    @rule(slot=units, where=ANY_THREAD, what=st.sampled_from(["free", "create"]),
          frames=st.sampled_from([0, 1, 64, 300, -1]))
    @step
    def buffers(self, slot, where, what, frames):
        unit = slot.unit
        if what == "free":
            outcome = run_on(where, lambda: unit._free_buffers())
            if outcome.ok:
                slot.own_frames = None
        else:
            outcome = run_on(where, lambda: unit._create_buffers(frames))
            if outcome.ok:
                slot.own_frames = frames

    # ------------------------------------------------------------ renders

    def chain_right(self, chain, block, channels):
        """True when a render of `channels` channels in blocks of `block` frames
        through `chain` is a right call."""
        return (1 <= block and len({id(s) for s in chain}) == len(chain)
                and all(s.works and s.self_buffers and s.own_frames is not None and block <= s.own_frames
                        and block <= s.block and channels <= min(s.inputs, s.outputs) for s in chain))

    def check_render(self, chain, source, rendered):
        if transparent(chain):
            np.testing.assert_array_equal(rendered, source)

    @precondition(lambda self: self.bundle("units"))
    @rule(chain=st.lists(units, min_size=1, max_size=3), where=ANY_THREAD,
          buffer_size=st.sampled_from(["least", "least", 1, 16, 100, 0]),
          source=st.sampled_from(sorted(FILES)))
    @step
    def render_file(self, chain, where, buffer_size, source):
        """RenderJob.effect_unit_chain_process_file through the chain."""
        if any(s.suspended for s in chain) and "suspended" not in ON:
            return
        if buffer_size == "least":
            buffer_size = max(1, min(s.block for s in chain))
        units = [s.unit for s in chain]
        target = FOLDER / ("out%d.wav" % next(_OUTPUTS))

        def render():
            job = RenderJob(buffer_size, log_level="CRITICAL")
            with soundfile.SoundFile(str(FOLDER / ("%s.wav" % source))) as in_file:
                with soundfile.SoundFile(str(target), "w", 44100, in_file.channels, "FLOAT") as out_file:
                    job.effect_unit_chain_process_file(units, in_file, out_file)
            return soundfile.read(str(target), dtype="float32", always_2d=True)[0]

        try:
            outcome = run_on(where, render)
        finally:
            units = None
            target.unlink(missing_ok=True)
        right = self.chain_right(chain, buffer_size, FILES[source].shape[1])
        if self.expect(outcome, right, "render of %s in blocks of %d" % (source, buffer_size)):
            self.check_render(chain, FILES[source], outcome.value)

    @precondition(lambda self: self.bundle("units"))
    @rule(host=hosts, chain=st.lists(units, min_size=1, max_size=3), where=ANY_THREAD,
          source=st.sampled_from(sorted(FILES)), channels=st.sampled_from(["file", 3]))
    @step
    def stream_chain(self, host, chain, where, source, channels):
        """EffectRack.process_chain_start with soundfile.blocks."""
        if any(s.suspended for s in chain) and "suspended" not in ON:
            return
        count = FILES[source].shape[1] if channels == "file" else channels
        units = [s.unit for s in chain]
        pieces = []

        def stream():
            host.process_chain_start(str(FOLDER / ("%s.wav" % source)), count, units, soundfile.blocks,
                                     pieces.append)
            return np.concatenate(pieces) if pieces else np.zeros((0, count), np.float32)

        outcome = run_on(where, stream)
        units = None
        right = channels == "file" and self.chain_right(chain, host.block_size, count)
        if self.expect(outcome, right, "process_chain_start of %s (host block size %d)"
                       % (source, host.block_size)):
            self.check_render(chain, FILES[source], outcome.value)

    # ------------------------------------------------------------ two threads at once

    @rule(first=units, second=units,
          first_call=st.sampled_from(["process", "write", "read", "texts", "render", "free", "rect"]),
          second_call=st.sampled_from(["process", "write", "read", "texts", "render", "free"]
                                      + (["rect"] if "foreign_thread" in ON else [])))
    @step
    def at_once(self, first, second, first_call, second_call):
        """Two calls on two threads at the same time (on one unit or two). The
        first call runs on w1 (an editor call on the unit's creator unless
        the host must guard foreign ones), the second on another thread."""
        if (first.suspended or second.suspended) and "suspended" not in ON:
            return
        one = first.owner_thread() if first_call == "rect" and "foreign_thread" not in ON else "w1"
        other = "w2" if one != "w2" else "w1"
        waits = [start_on(other, self.call_of(second, second_call, first))]  # "main" runs at its wait
        waits.insert(0, start_on(one, self.call_of(first, first_call, second)))
        for wait in waits:
            wait()

    def call_of(self, slot, what, partner):
        """The call `what` on slot's unit; a render runs the chain of both units
        (the other thread may free the buffers of either meanwhile)."""
        unit = slot.unit
        chain = [unit] if partner is slot else [unit, partner.unit]
        if what == "process":
            return lambda: unit.process(audio(2, 300, "float32"))
        if what == "write":
            return lambda: unit.parameter_value(index=0, value=0.25)
        if what == "read":
            return lambda: unit.parameter_value(index=0)
        if what == "texts":
            return lambda: unit.info()
        if what == "rect":
            return lambda: unit.edit_get_rect()
        if what == "free":
            def free():
                unit._free_buffers()
                slot.own_frames = None
            return free

        def render():
            with soundfile.SoundFile(str(FOLDER / "stereo.wav")) as in_file:
                target = FOLDER / ("out%d.wav" % next(_OUTPUTS))
                try:
                    with soundfile.SoundFile(str(target), "w", 44100, 2, "FLOAT") as out_file:
                        RenderJob(max(1, slot.block), log_level="CRITICAL").effect_unit_chain_process_file(
                            chain, in_file, out_file)
                finally:
                    target.unlink(missing_ok=True)
        return render

    @rule(where=ANY_THREAD, generation=st.sampled_from([0, 1, 2]))
    @step
    def collect(self, where, generation):
        run_on(where, lambda: gc.collect(generation))

    # ------------------------------------------------------------ invariants

    @invariant()
    def no_breach(self):
        for lib in strict_libraries():
            text = lib.take()
            assert text is None, "CONTRACT BREACH: %s" % text

    @invariant()
    def nothing_unraisable(self):
        assert not _UNRAISABLE, "unraisable errors: %s" % _UNRAISABLE

    def teardown(self):
        foreign = "foreign_thread" in ON
        for slot in self.slots:
            if slot.unit is not None:
                self.drop(slot, "main" if foreign else slot.owner_thread())
        self.slots = []
        gc.collect()
        self.no_breach()
        self.nothing_unraisable()


def _settings():
    phases = [Phase.explicit, Phase.reuse, Phase.generate]
    if os.environ.get("ORVO_CONTRACT_SHRINK", "1") != "0":
        phases.append(Phase.shrink)
    return settings(max_examples=EXAMPLES, stateful_step_count=STEPS, deadline=None, database=None,
                    phases=phases, print_blob=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                                           HealthCheck.data_too_large])


ContractMachine.TestCase.settings = _settings()
TestContract = ContractMachine.TestCase

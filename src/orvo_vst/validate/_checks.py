"""The validator's battery, run in a child process (see _child.py): one
function per check, each returning (status, evidence, measured).

status is "pass", "fail" or "skip"; evidence is a text that depends only on
the plug-in, the seed and the strictness (a run with the same seed repeats
it exactly); measured holds figures that vary from run to run (times,
memory). Every call into the plug-in goes through EffectUnit.
"""
import ctypes
import os
import threading
import time

import numpy as np

# Sample rates and block sizes every plug-in is processed at; lower rates join
# them from LOW_RATES_FROM on.
RATES = (22050, 44100, 48000, 88200, 96000, 192000)
LOW_RATES = (8000, 11025)
LOW_RATES_FROM = 7
BLOCK_SIZES = (1, 17, 64, 333, 512, 4096)
# Frames processed per rate × block size.
PROCESS_FRAMES = 8192
# Rate and block size of the renders that are compared with each other.
RATE = 44100
BLOCK = 512
COMPARED_FRAMES = 16384
# Parameters written at most (a plug-in may have thousands).
MAX_PARAMETERS = 256
# parameter_threads: writes made at most, and for at most this long.
THREAD_WRITES = 2000
THREAD_SECONDS = 2.0
# A parameter change slower than this fails parameter_time.
SLOW_CHANGE_SECONDS = 0.05
# state_roundtrip at settings where the output is random: the first this many
# settings are round-tripped one at a time.
SINGLE_SETTINGS = 64
# Silence in -> silence out: the output's peak after the allowed tail.
SILENCE_PEAK = 1e-5
SILENCE_TAIL_SECONDS = 2.0
# events, and the comparisons of instruments: notes played at random
# positions of COMPARED_FRAMES.
EVENT_NOTES = 24
# A tail longer than this is not sane.
MAX_TAIL_SECONDS = 600
# The leak check: cycles run, and growth of resident memory per cycle that fails.
LEAK_CYCLES = 12
LEAK_BYTES_PER_CYCLE = 1 << 20
# Samples of guard after each output block (buffer_overrun); the guard's pattern.
GUARD = 256
GUARD_BITS = 0x7FA5A5A5   # a NaN no plug-in writes by chance
# Channel-pointer slots of a unit: more than any plug-in reports.
MAX_CHANNELS = 1024


class Context:
    """What the checks of one plug-in share in one child process."""

    def __init__(self, path, shell_uid, seed, strictness, broken, independent):
        self.path = path
        self.shell_uid = -1 if shell_uid is None else shell_uid
        self.seed = seed
        self.strictness = strictness
        self.broken = set(broken)          # checks that crashed or hung before
        self.independent = independent     # instance_independence's outcome (None: unknown)
        self.info = None                   # set by load()

    def unit(self, rate=RATE, block=BLOCK, resume=True):
        from ..effect_rack import EffectRack
        from ..effect_unit import EffectUnit

        host = EffectRack(rate, block, log_level="CRITICAL")
        unit = EffectUnit(host, self.path, rate, block, max_channels=MAX_CHANNELS,
                          shell_uid=self.shell_uid, log_level="CRITICAL")
        if resume:
            unit.resume()
        return unit

    def rng(self, name, salt=0):
        """A generator that depends on the seed, the check and salt only."""
        return np.random.default_rng([self.seed, sum(name.encode()), len(name), salt])

    def noise(self, name, frames, salt=0):
        """(inputs, frames) of noise; (0, frames) for an instrument without inputs."""
        channels = max(0, self.info["inputs"])
        return self.rng(name, salt).uniform(-0.5, 0.5, (channels, frames)).astype(np.float32)

    def silence(self, frames):
        return np.zeros((max(0, self.info["inputs"]), frames), np.float32)


def _nonfinite(audio):
    return int(audio.size - np.count_nonzero(np.isfinite(audio)))


def _subnormals(audio):
    magnitude = np.abs(audio[np.isfinite(audio)])
    return int(np.count_nonzero((magnitude > 0) & (magnitude < np.finfo(np.float32).tiny)))


def _render(unit, audio, block=BLOCK):
    return unit.process(audio, block_size=block)


def _notes(ctx, name, seconds, salt=0):
    """EVENT_NOTES notes (start, length in seconds, key, velocity) at random
    positions of the first 80 % of `seconds`, from the seed, name and salt."""
    rng = ctx.rng(name, salt)
    return [(float(rng.uniform(0.0, 0.8 * seconds)), float(rng.uniform(0.0, 0.1)),
             int(rng.integers(36, 96)), int(rng.integers(1, 128))) for _ in range(EVENT_NOTES)]


def _played(ctx, unit, name, salt=0, block=BLOCK):
    """The render the comparisons compare, COMPARED_FRAMES long: an effect's
    output for seeded noise; an instrument's for seeded notes (its inputs, if
    any, get silence), since noise in gives most instruments silence out."""
    if ctx.info["synth"]:
        from ..midi import render_midi

        notes = _notes(ctx, name, COMPARED_FRAMES / unit.sample_rate, salt)
        return render_midi(unit, notes, frames=COMPARED_FRAMES, tail="none", block_size=block).audio
    return _render(unit, ctx.noise(name, COMPARED_FRAMES, salt), block)


def _played_what(ctx):
    return "%d seeded notes" % EVENT_NOTES if ctx.info["synth"] else "noise"


def _only_silence(ctx, *renders):
    """The skip evidence when every render compared is silent (a peak of at
    most SILENCE_PEAK): equal silence shows nothing. None otherwise."""
    if all(r.size == 0 or float(np.max(np.abs(r))) <= SILENCE_PEAK for r in renders):
        return ("%s gave only silence (peak at most %g) in every render compared: nothing could be compared"
                % (_played_what(ctx), SILENCE_PEAK))
    return None


def _same(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def _first_difference(a, b):
    if a.shape != b.shape:
        return "shapes %s and %s" % (a.shape, b.shape)
    differ = np.flatnonzero((a.view(np.uint32) != b.view(np.uint32)).any(axis=0))
    return "%d of %d frames differ, the first at frame %d" % (differ.size, a.shape[1], differ[0])


# ---------------------------------------------------------------- the checks

def load(ctx):
    unit = ctx.unit(resume=False)
    ctx.info = {"name": unit.name, "unique_id": unit.unique_id, "inputs": unit.input_channels,
                "outputs": unit.output_channels, "parameters": unit.parameters_num,
                "synth": bool(unit.is_synth), "editor": bool(unit.flags & 1)}
    return "pass", "%(name)s: %(inputs)d in, %(outputs)d out, %(parameters)d parameters" % ctx.info, {}


def instance_independence(ctx):
    alone = _played(ctx, ctx.unit(), "instance_independence")
    other = ctx.unit()
    if ctx.info["synth"]:
        _played(ctx, other, "instance_independence", salt=1)
    else:
        _render(other, ctx.noise("instance_independence", COMPARED_FRAMES, salt=1) * 2)
    after = _played(ctx, ctx.unit(), "instance_independence")
    del other
    if _same(alone, after):
        silent = _only_silence(ctx, alone)
        if silent:
            return "skip", silent, {}
        return ("pass", "%s: a fresh instance renders the same alone and after another instance processed "
                        "other audio" % _played_what(ctx), {})
    return ("fail", "a fresh instance renders differently after another instance in the process "
                    "processed other audio (%s): the plug-in shares state across instances"
            % _first_difference(alone, after), {})


def process(ctx):
    rates = RATES + (LOW_RATES if ctx.strictness >= LOW_RATES_FROM else ())
    bad = []
    for rate in sorted(rates):
        unit = ctx.unit(rate, max(BLOCK_SIZES))
        for block in BLOCK_SIZES:
            out = _render(unit, ctx.noise("process", PROCESS_FRAMES, salt=block), block)
            if out.shape[1] != PROCESS_FRAMES:
                bad.append("%d Hz, block %d: %d frames out" % (rate, block, out.shape[1]))
            elif _nonfinite(out):
                bad.append("%d Hz, block %d: %d non-finite samples" % (rate, block, _nonfinite(out)))
        del unit
    text = "%d rates (%d..%d Hz) x block sizes %s" % (len(rates), min(rates), max(rates),
                                                        ", ".join(map(str, BLOCK_SIZES)))
    if bad:
        return "fail", "noise processed at %s: %s" % (text, "; ".join(bad)), {}
    return "pass", "noise processed at %s: finite output of the right length" % text, {}


def zero_frames(ctx):
    """A block of 0 frames. The host itself never sends one, so the unit's
    process_empty_block sends it (through the unit's door), in this disposable
    process, to show how the plug-in would take one from another host or a
    future change."""
    unit = ctx.unit()
    _render(unit, ctx.noise("zero_frames", BLOCK))
    if not unit.process_empty_block():
        return "skip", "the plug-in's processReplacing is null", {}
    _render(unit, ctx.noise("zero_frames", BLOCK, salt=1))
    return "pass", "a block of 0 frames between two blocks of noise", {}


def finite_silence(ctx):
    unit = ctx.unit()
    out = _render(unit, ctx.silence(RATE * 2))
    n = _nonfinite(out)
    if n:
        first = int(np.flatnonzero(~np.isfinite(out).all(axis=0))[0])
        return "fail", "%d non-finite samples (NaN or Inf) out of 2 s of silence, the first at frame %d" % (
            n, first), {}
    return "pass", "2 s of silence in: finite output", {}


def subnormals(ctx):
    unit = ctx.unit()
    counts = [_subnormals(_render(unit, audio)) for audio in
              (ctx.noise("subnormals", RATE), ctx.silence(RATE * 2))]
    if any(counts):
        return "fail", "subnormal output samples: %d on 1 s of noise, %d on the 2 s of silence after it" % (
            tuple(counts)), {}
    return "pass", "no subnormal output on noise, nor on the silence after it", {}


def silence_out(ctx):
    if ctx.info["synth"] or ctx.info["inputs"] == 0:
        return "skip", "an instrument: silence in need not give silence out", {}
    unit = ctx.unit()
    _render(unit, ctx.noise("silence_out", RATE))
    tail = unit.tail_size
    allowed = int(RATE * SILENCE_TAIL_SECONDS) + max(unit.latency, 0) + (tail if 1 < tail < RATE * 60 else 0)
    out = np.nan_to_num(_render(unit, ctx.silence(allowed + RATE)), nan=0.0, posinf=0.0, neginf=0.0)
    peak = float(np.max(np.abs(out[:, allowed:]))) if out.size else 0.0
    if peak > SILENCE_PEAK:
        return ("fail", "after noise, %d frames of silence (the tail allowed) and 1 s more: peak %.3g "
                        "in that second" % (allowed, peak), {})
    return "pass", "silence in gives silence out after %d frames" % allowed, {}


def _comparable(ctx):
    if ctx.independent is False:
        return ("the plug-in shares state across instances (instance_independence): renders in one "
                "process cannot be compared")
    return None


def block_size(ctx):
    why = _comparable(ctx)
    if why:
        return "skip", why, {}
    reference = _played(ctx, ctx.unit(RATE, BLOCK), "block_size", block=BLOCK)
    differ = []
    for block in (1, 64, 333, 4096):
        out = _played(ctx, ctx.unit(RATE, block), "block_size", block=block)
        if not _same(out, reference):
            differ.append("block %d: %s" % (block, _first_difference(reference, out)))
    if differ:
        return "fail", "output differs from blocks of %d: %s" % (BLOCK, "; ".join(differ)), {}
    silent = _only_silence(ctx, reference)
    if silent:
        return "skip", silent, {}
    return "pass", "%s: blocks of 1, 64, 333 and 4096 frames give the output of blocks of %d" % (
        _played_what(ctx), BLOCK), {}


def latency(ctx):
    unit = ctx.unit(resume=False)
    before = unit.latency
    unit.resume()
    _render(unit, ctx.silence(BLOCK))
    first = unit.latency
    unit.suspend()
    unit.resume()
    resumed = unit.latency
    _render(unit, ctx.silence(BLOCK * 8))
    later = unit.latency
    text = ("latency %d before the first block, %d after it, %d after a suspend and resume, %d after 8 more "
            "blocks" % (before, first, resumed, later))
    if min(before, first, resumed, later) < 0 or len({first, resumed, later}) > 1:
        return "fail", text, {}
    return "pass", text, {}


def tail(ctx):
    unit = ctx.unit()
    size = unit.tail_size
    if size < 0 or size > RATE * MAX_TAIL_SECONDS:
        return "fail", "tail size %d samples (0 unknown, 1 none; more than %d s is not sane)" % (
            size, MAX_TAIL_SECONDS), {}
    return "pass", "tail size %d samples" % size, {}


def _roundtrip(ctx, settings):
    """(the render of an instance given `settings` ((index, value) pairs),
    a function rendering a fresh instance given its state, the state)."""
    first = ctx.unit()
    for index, value in settings:
        first.parameter_value(index=index, value=value)
    # A block of silence first, in both instances: a plug-in may take up
    # parameter values only when it processes.
    _render(first, ctx.silence(BLOCK))
    state = first.get_state()
    expected = _played(ctx, first, "state_roundtrip")

    def given_state():
        unit = ctx.unit()
        unit.set_state(state, force=True)
        _render(unit, ctx.silence(BLOCK))
        return _played(ctx, unit, "state_roundtrip")

    return expected, given_state, state


def _lost_alone(ctx, settings):
    """Each setting round-tripped alone (the other parameters at their
    defaults): the names of those whose fresh instance given the state
    renders repeatably and otherwise."""
    lost = []
    for index, value in settings:
        expected, given_state, _ = _roundtrip(ctx, [(index, value)])
        got = given_state()
        if not _same(expected, got) and _same(got, given_state()):
            lost.append(index)
    unit = ctx.unit(resume=False)
    return ["%d (%s)" % (index, unit.parameter_name(index)) for index in lost]


def state_roundtrip(ctx):
    why = _comparable(ctx)
    if why:
        return "skip", why, {}
    settings = []
    if "parameters" not in ctx.broken:
        rng = ctx.rng("state_roundtrip")
        settings = [(index, float(rng.uniform(0.0, 1.0)))
                    for index in range(min(ctx.info["parameters"], MAX_PARAMETERS))]
    expected, given_state, state = _roundtrip(ctx, settings)
    got = given_state()
    text = "%d parameters written, state of %d bytes, %s" % (len(settings), len(state), _played_what(ctx))
    if _same(expected, got):
        silent = _only_silence(ctx, expected)
        if silent:
            return "skip", "%s: %s" % (text, silent), {}
        return "pass", "%s: a fresh instance given the state renders identically" % text, {}
    if _same(got, given_state()):
        return "fail", "%s: a fresh instance given the state renders differently (%s)" % (
            text, _first_difference(expected, got)), {}
    # Random output (dither, an instrument's noise) at these settings: each
    # setting alone may still show what the state loses.
    lost = _lost_alone(ctx, settings[:SINGLE_SETTINGS])
    if lost:
        return ("fail", "%s: the output is not repeatable at these settings, but with the parameter%s %s "
                        "alone a fresh instance given the state renders differently"
                % (text, "s" if len(lost) > 1 else "", ", ".join(lost[:8])), {})
    return ("skip", "%s: two fresh instances given the state render differently from each other: "
                    "the output is not repeatable at these settings (nor lost with the first %d settings "
                    "alone)" % (text, min(len(settings), SINGLE_SETTINGS)), {})


def state_before_resume(ctx):
    states = [ctx.unit(resume=False).get_state() for _ in range(2)]
    if states[0] != states[1]:
        cut = next(i for i, (a, b) in enumerate(zip(*states)) if a != b) if len(states[0]) == len(
            states[1]) else min(map(len, states))
        return ("fail", "two fresh instances give different states before their first resume (%d and %d "
                        "bytes, first difference at byte %d)" % (len(states[0]), len(states[1]), cut), {})
    return ("pass", "two fresh instances give the same %d-byte state before their first resume"
            % len(states[0]), {})


def parameters(ctx):
    count = min(ctx.info["parameters"], MAX_PARAMETERS)
    if count == 0:
        return "skip", "the plug-in has no parameters", {}
    unit = ctx.unit()
    rng = ctx.rng("parameters")
    bad, moved = [], 0
    for index in range(count):
        value = float(rng.uniform(0.0, 1.0))
        unit.parameter_value(index=index, value=value)
        back = unit.parameter_value(index=index)
        unit.parameter_display(index)
        unit.parameter_name(index)
        if not (back == back and 0.0 <= back <= 1.0):
            bad.append("%d (%r)" % (index, back))
        elif abs(back - value) > 1e-4:
            moved += 1
    text = ("%d parameters written and read back, display texts read; %d read back another value (stepped "
            "or bound)" % (count, moved))
    if bad:
        return "fail", "%s; read back outside 0..1: %s" % (text, ", ".join(bad[:8])), {}
    return "pass", text, {}


def _parameters_broken(ctx):
    if "parameters" in ctx.broken:
        return "writing parameters crashed or hung (parameters)"
    if ctx.info["parameters"] == 0:
        return "the plug-in has no parameters"
    return None


def parameter_threads(ctx):
    why = _parameters_broken(ctx)
    if why:
        return "skip", why, {}
    unit = ctx.unit()
    count = min(ctx.info["parameters"], MAX_PARAMETERS)
    values = ctx.rng("parameter_threads").uniform(0.0, 1.0, THREAD_WRITES)
    failure, written = [], []
    until = time.monotonic() + THREAD_SECONDS

    def writer():
        try:
            for n, value in enumerate(values):
                if time.monotonic() > until:   # some plug-ins take long over a change
                    break
                unit.parameter_value(index=n % count, value=float(value))
                written.append(n)
        except Exception as exc:
            failure.append(exc)

    thread = threading.Thread(target=writer)
    thread.start()
    outs = []
    while thread.is_alive():
        outs.append(_render(unit, ctx.noise("parameter_threads", BLOCK * 4, salt=len(outs) % 8)))
    thread.join()
    bad = sum(_nonfinite(o) for o in outs)
    if failure:
        return "fail", "a write from another thread failed: %s" % failure[0], {}
    if bad:
        return "fail", "%d non-finite samples while another thread wrote parameters" % bad, {}
    return ("pass", "parameter writes from another thread while the plug-in processed noise",
            {"writes": len(written), "blocks": len(outs)})


def parameter_time(ctx):
    why = _parameters_broken(ctx)
    if why:
        return "skip", why, {}
    unit = ctx.unit()
    count = min(ctx.info["parameters"], MAX_PARAMETERS)
    rng = ctx.rng("parameter_time")
    times = []
    for index in range(count):
        start = time.perf_counter()
        unit.parameter_value(index=index, value=float(rng.uniform(0.0, 1.0)))
        times.append(time.perf_counter() - start)
    slowest = max(times)
    measured = {"median_ms": 1000 * float(np.median(times)), "slowest_ms": 1000 * slowest,
                "slowest_index": int(np.argmax(times))}
    slow = sum(t > SLOW_CHANGE_SECONDS for t in times)
    if slow:
        return "fail", "%d of %d parameter changes took longer than %g ms" % (
            slow, count, 1000 * SLOW_CHANGE_SECONDS), measured
    return ("pass", "every one of %d parameter changes took at most %g ms"
            % (count, 1000 * SLOW_CHANGE_SECONDS), measured)


def events(ctx):
    from ..midi import MAX_TAIL_SECONDS as most, render_midi

    if not ctx.info["synth"]:
        return "skip", "not an instrument", {}
    done = render_midi(ctx.unit(), _notes(ctx, "events", COMPARED_FRAMES / RATE), frames=COMPARED_FRAMES,
                       tail="auto")
    measured = {"release_seconds": done.tail_frames / RATE}
    bad = _nonfinite(done.audio)
    if bad:
        return "fail", "%d notes at random positions gave %d NaN or infinite samples" % (EVENT_NOTES, bad), measured
    if not np.any(done.audio[:, :done.frames]):
        return "fail", "%d notes at random positions gave no sound" % EVENT_NOTES, measured
    if done.tail_frames >= int(round(most * RATE)):
        return ("fail", "still sounding %g s after every note was released (note-offs and pedal releases "
                        "sent)" % most, measured)
    return ("pass", "%d notes at random positions sounded, and the output fell quiet once every note "
                    "was released" % EVENT_NOTES, measured)


def editor(ctx):
    if not ctx.info["editor"]:
        return "skip", "the plug-in has no editor", {}
    if not os.environ.get("DISPLAY"):
        return "skip", "no display (DISPLAY is not set)", {}
    import ctypes.util

    name = ctypes.util.find_library("X11")
    if name is None:
        return "skip", "libX11 is not installed", {}
    x = ctypes.CDLL(name)
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for call in ("XDefaultRootWindow", "XCreateSimpleWindow", "XMapWindow", "XDestroyWindow", "XFlush",
                 "XCloseDisplay"):
        getattr(x, call).argtypes = [ctypes.c_void_p] + {
            "XCreateSimpleWindow": [ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong],
            "XMapWindow": [ctypes.c_ulong], "XDestroyWindow": [ctypes.c_ulong]}.get(call, [])
    x.XDefaultRootWindow.restype = x.XCreateSimpleWindow.restype = ctypes.c_ulong
    display = x.XOpenDisplay(None)
    if not display:
        return "skip", "the display %s does not answer" % os.environ["DISPLAY"], {}
    try:
        window = x.XCreateSimpleWindow(display, x.XDefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0)
        x.XMapWindow(display, window)
        x.XFlush(display)
        unit = ctx.unit()
        unit.edit_open(window)
        rect = unit.edit_get_rect()
        for _ in range(10):
            unit.edit_idle()
            _render(unit, ctx.noise("editor", BLOCK))
        unit.edit_close(window)
        del unit
        x.XDestroyWindow(display, window)
    finally:
        x.XCloseDisplay(display)
    return "pass", "the editor opened (%dx%d), idled 10 times while processing, and closed" % (
        rect["right"] - rect["left"], rect["bottom"] - rect["top"]), {}


def buffer_overrun(ctx):
    from ..effect_rack import EffectRack

    unit = ctx.unit(RATE, 4096)
    ins, outs = max(0, ctx.info["inputs"]), ctx.info["outputs"]
    overruns = []
    for block in (64, 512, 4096):
        buffers = [EffectRack.allocate_float_buffer(block + GUARD) for _ in range(ins + outs)]
        try:
            x = ctx.noise("buffer_overrun", block)
            for k in range(ins):
                ctypes.memmove(buffers[k], x[k].ctypes.data, block * 4)
            for address in buffers[ins:]:
                (ctypes.c_uint32 * (block + GUARD)).from_address(address)[:] = [GUARD_BITS] * (block + GUARD)
            unit.process_replacing(buffers[:ins], buffers[ins:], block)
            for k, address in enumerate(buffers[ins:]):
                guard = (ctypes.c_uint32 * GUARD).from_address(address + 4 * block)
                written = [i for i in range(GUARD) if guard[i] != GUARD_BITS]
                if written:
                    overruns.append("block %d, output %d: %d samples written past the end (up to %d)"
                                    % (block, k, len(written), written[-1] + 1))
        finally:
            for address in buffers:
                EffectRack.free_buffer(address)
    if overruns:
        return "fail", "; ".join(overruns), {}
    return ("pass", "nothing written in the %d samples after each output block (blocks of 64, 512, 4096)"
            % GUARD, {})


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def leak(ctx):
    if not os.path.exists("/proc/self/statm"):
        return "skip", "resident memory cannot be read on this system", {}
    x = ctx.noise("leak", 4096)

    def cycle():
        unit = ctx.unit()
        _render(unit, x)
        unit.suspend()
        del unit

    for _ in range(2):
        cycle()
    start = _resident_bytes()
    for _ in range(LEAK_CYCLES):
        cycle()
    growth = (_resident_bytes() - start) / LEAK_CYCLES
    measured = {"bytes_per_cycle": growth}
    if growth > LEAK_BYTES_PER_CYCLE:
        return ("fail", "resident memory grows by more than %d KiB per create/process/close cycle (%d cycles)"
                % (LEAK_BYTES_PER_CYCLE >> 10, LEAK_CYCLES), measured)
    return "pass", "resident memory grows by at most %d KiB per create/process/close cycle (%d cycles)" % (
        LEAK_BYTES_PER_CYCLE >> 10, LEAK_CYCLES), measured

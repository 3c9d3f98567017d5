"""Property-based tests (hypothesis) of the places where outside input meets
native code: job files fed to RenderJob.procces_file, MIDI files read by the
core, and host-callback arguments, both from a plug-in (through the trampoline)
and given to EffectRack.host_callback directly from Python. Every example must end in a
clear Python exception or a defined answer.

The examples run in a worker interpreter (one per test module, restarted after
a crash), so a crash fails the example that caused it, names it, and lets
hypothesis go on shrinking it. ORVO_FUZZ_EXAMPLES multiplies the number of
examples (default 1, sized for CI; e.g. ORVO_FUZZ_EXAMPLES=20 for a long local run)."""
import json
import os
import pickle
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st


SCALE = float(os.environ.get("ORVO_FUZZ_EXAMPLES", "1"))


def examples(n):
    return settings(max_examples=max(1, int(n * SCALE)), deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.function_scoped_fixture])


# ---------------------------------------------------------------- the worker

WORKER = r'''
import ctypes, gc, os, pickle, struct, sys
import numpy as np, soundfile as sf
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.render_job import RenderJob

channel = os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)  # stray prints must not mix with the answers
requests = sys.stdin.buffer
plugins, folder = sys.argv[1], sys.argv[2]
os.chdir(folder)
FRAMES = 2000
sf.write("in.wav", np.random.default_rng(5).uniform(-0.4, 0.4, (FRAMES, 2)), 44100, subtype="PCM_16")
SENTINEL = b"previous output, not audio"

unraisable = []
sys.unraisablehook = lambda u: unraisable.append((u.exc_type.__name__, str(u.object)))

host = EffectRack(44100, 256, log_level="CRITICAL")
unit = EffectUnit(host, os.path.join(plugins, "probe.so"), 44100, 256, self_buffers=True)
probe = ctypes.CDLL(os.path.join(plugins, "probe.so"))
probe.probe_call.restype = ctypes.c_int64
probe.probe_call.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int64,
                             ctypes.c_void_p, ctypes.c_float]


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:
        return (type(exc).__name__, str(exc)[:300])


def render(job_bytes, buffer_size):
    from orvo_vst.cli import bundled_limiter_path
    job_bytes = job_bytes.replace(b"@plugins@", plugins.encode()).replace(
        b"@limiter@", bundled_limiter_path().encode())
    with open("job.json", "wb") as f:
        f.write(job_bytes)
    with open("out.wav", "wb") as f:
        f.write(SENTINEL)
    job = RenderJob(buffer_size, log_level="CRITICAL")
    result = outcome(lambda: job.procces_file("job.json", "in.wav", "out.wav"))
    del job
    gc.collect()
    with open("out.wav", "rb") as f:
        kept = f.read() == SENTINEL
    shape = None
    if not kept:
        info = sf.info("out.wav")
        shape = (info.frames, info.channels)
    hidden = sorted(n for n in os.listdir(".") if n.startswith("."))
    for name in hidden:
        os.remove(name)
    return {"result": (result[0], None if result[0] == "ok" else result[1]), "kept": kept,
            "shape": shape, "hidden": hidden}


def text_at(buffer):
    raw = bytes(buffer)[:1024]
    end = raw.find(b"\0")
    return raw if end < 0 else raw[:end]


def from_plugin(use_unit, opcode, index, value, content, opt):
    """The probe calls its host with these arguments; the answer is compared
    with what EffectRack.host_callback answers to the same call."""
    effect = unit.instance if use_unit else None
    buffer = None
    if content is not None:
        buffer = ctypes.create_string_buffer(content.ljust(1024, b"\0")[:max(1024, len(content))],
                                             max(1024, len(content)))
    expected_buffer = bytearray(bytes(buffer)) if buffer is not None else None
    opt32 = float(np.float32(opt))
    ptr_value = text_at(buffer) if buffer is not None else 0
    direct = outcome(lambda: EffectRack.host_callback(host if use_unit else None,
                                                      effect or 0, opcode, index, value,
                                                      ptr_value, opt32))
    if direct[0] == "ok":
        result, data = direct[1]
        expected = int(result)
        if isinstance(data, bytes) and buffer is not None:
            n = min(len(data), 63) if opcode in (32, 33) else len(data)
            expected_buffer[:n] = data[:n]
            if opcode in (32, 33):
                expected_buffer[n] = 0
    else:
        expected = 0
    before = len(unraisable)
    answer = probe.probe_call(effect, opcode, index, value, buffer, opt)
    reports = unraisable[before:]
    return {"answer": answer, "expected": expected, "direct": direct[0],
            "reports": reports,
            "buffer_ok": buffer is None or bytes(buffer) == bytes(expected_buffer)}


def read_midi(data):
    from orvo_vst.midi import read_midi_file
    with open("case.mid", "wb") as f:
        f.write(data)
    result = outcome(lambda: read_midi_file("case.mid", 44100))
    if result[0] != "ok":
        return result
    timeline = result[1]
    return ("ok", (len(timeline.events), timeline.end, max(timeline.events.positions, default=0)))


def direct_call(plugin, args):
    if plugin == "unit":
        plugin = unit.instance
    result = outcome(lambda: host.host_callback(plugin, *args))
    if result[0] == "ok":
        answer = result[1]
        shape_ok = (isinstance(answer, tuple) and len(answer) == 2
                    and (answer[1] is None or isinstance(answer[1], bytes)))
        return ("ok", shape_ok)
    return result


while True:
    header = requests.read(4)
    if len(header) < 4:
        break
    kind, args = pickle.loads(requests.read(struct.unpack("<I", header)[0]))
    if kind == "render":
        reply = render(*args)
    elif kind == "plugin":
        reply = from_plugin(*args)
    elif kind == "direct":
        reply = direct_call(*args)
    elif kind == "midi":
        reply = read_midi(*args)
    else:
        reply = {"unraisable": list(unraisable)}
    data = pickle.dumps(reply)
    channel.write(struct.pack("<I", len(data)) + data)
    channel.flush()
'''


class Worker:
    """A worker interpreter that runs examples; restarted after it dies."""

    def __init__(self, plugins_dir, folder):
        self.plugins_dir, self.folder = str(plugins_dir), str(folder)
        self.proc = None
        self.errors = None

    def start(self):
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WORKER, self.plugins_dir, self.folder],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors)

    def call(self, kind, *args):
        if self.proc is None or self.proc.poll() is not None:
            self.start()
        data = pickle.dumps((kind, args))
        try:
            self.proc.stdin.write(struct.pack("<I", len(data)) + data)
            self.proc.stdin.flush()
            header = self.proc.stdout.read(4)
        except BrokenPipeError:
            header = b""
        if len(header) < 4:
            self.proc.wait(timeout=60)
            self.errors.seek(0)
            text = self.errors.read().decode(errors="replace")[-6000:]
            code = self.proc.returncode
            self.proc = None
            raise AssertionError("the worker died (exit %s) on %s%r:\n%s" % (code, kind, args, text))
        return pickle.loads(self.proc.stdout.read(struct.unpack("<I", header)[0]))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        status = None if self.proc is None else self.proc.returncode
        self.errors.seek(0)
        text = self.errors.read().decode(errors="replace")[-6000:]
        return status, text


@pytest.fixture(scope="module")
def worker(plugins_dir, tmp_path_factory):
    w = Worker(plugins_dir, tmp_path_factory.mktemp("fuzz"))
    w.start()
    yield w
    status, text = w.stop()
    # The worker's own exit (leak checks of a sanitizer run happen there).
    assert status in (0, None), "the worker failed at exit (%s):\n%s" % (status, text)


# ---------------------------------------------------------------- job files

# Paths in job files: the worker puts in its plug-in folder and the bundled limiter.
PLUGINS = "@plugins@"
BUNDLED_LIMITER = "@limiter@"
LIMITER = "FabFilter Pro-L 2 (0)"
PARAMETERS = {  # plug-in -> its parameter names
    BUNDLED_LIMITER: ["Gain", "Output Level", "Bypass"],
    PLUGINS + "/gain.so": ["Gain", "Output Level", "Steps", "Mode", "Temp"],
    PLUGINS + "/passthrough.so": ["Level"],
    PLUGINS + "/probe.so": ["Probe"],
}

json_scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(min_value=-2 ** 70, max_value=2 ** 70),
    st.sampled_from([0, 1, -1, 15, 16, 2 ** 31, 2 ** 63, -2 ** 63 - 1, 10 ** 30]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([1e308, -1e308, 5e-324, 0.5, -30.0, 30.0]),
    st.text(max_size=12),
    st.sampled_from([PLUGINS, "in.wav", "missing.so", PLUGINS + "/no_entry.so",
                     PLUGINS + "/in1out2.so", PLUGINS + "/null_process.so",
                     PLUGINS + "/changes_channels.so"]))
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=8), inner, max_size=3),
    max_leaves=8)


@st.composite
def valid_jobs(draw):
    """A job that renders: one to three known plug-ins with parameters they have."""
    entries = {}
    for n in range(draw(st.integers(0, 3))):
        path = draw(st.sampled_from(sorted(PARAMETERS)))
        names = draw(st.lists(st.sampled_from(PARAMETERS[path]), max_size=3, unique=True))
        params = {}
        for name in names:
            normalized = draw(st.booleans())
            params[name] = {"normalized": normalized,
                            "value": draw(st.floats(0, 1) if normalized else st.floats(-30, 30)),
                            "fullscale": draw(st.sampled_from([1.0, 30.0, -30.0, 100.0])),
                            "l": "dB"}
        entry = {"path": path, "max_channels": draw(st.integers(2, 15)),
                 "shell_uid": draw(st.sampled_from([-1, 0, 7])), "params": params}
        for key in draw(st.lists(st.sampled_from(["max_channels", "shell_uid", "params"]),
                                 unique=True)):
            del entry[key]  # optional members
        entries[LIMITER if n == 0 and path == BUNDLED_LIMITER else "unit %d" % n] = entry
    job = {"plugins_list": entries}
    if draw(st.booleans()):
        job["normalize"] = {"enable": draw(st.booleans()), "target_rms": draw(st.floats(-40, 0)),
                            "error_db": draw(st.floats(0, 3))}
    return job


def member_paths(value, path=()):
    """Every place in a parsed job that a mutation can hit."""
    yield path
    if isinstance(value, dict):
        for key, item in value.items():
            yield from member_paths(item, path + (key,))
    elif isinstance(value, list):
        for i, item in enumerate(value):
            yield from member_paths(item, path + (i,))


@st.composite
def mutated(draw, job):
    """The job with a member deleted, replaced by any JSON value, or wrapped."""
    path = draw(st.sampled_from(list(member_paths(job))))
    how = draw(st.sampled_from(["delete", "replace", "wrap", "nest"]))
    if not path:
        return draw(json_values) if how == "replace" else ([job] if how == "wrap" else {"job": job})
    parent = job
    for key in path[:-1]:
        parent = parent[key]
    key = path[-1]
    if how == "delete":
        del parent[key]
    elif how == "replace":
        parent[key] = draw(json_values)
    elif how == "wrap":
        parent[key] = [parent[key]]
    else:
        parent[key] = {"value": parent[key]}
    return job


@st.composite
def job_files(draw):
    job = draw(valid_jobs())
    for _ in range(draw(st.sampled_from([0, 0, 1, 1, 1, 2, 3]))):
        job = draw(mutated(job))
    text = json.dumps(job, allow_nan=True).encode()
    damage = draw(st.sampled_from(["none"] * 8 + ["not utf-8", "deep", "huge numbers", "cut"]))
    if damage == "not utf-8":
        at = draw(st.integers(0, len(text)))
        text = text[:at] + draw(st.sampled_from([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\x80\x80"])) + text[at:]
    elif damage == "deep":
        depth = draw(st.sampled_from([50, 500, 5000, 100000]))
        text = b'{"plugins_list": ' + b"[" * depth + b"]" * depth + b"}"
    elif damage == "huge numbers":  # beyond every range, written as text
        text = text.replace(b": 2", b": 2" + b"0" * 400).replace(b": 1", b": 1e999")
    elif damage == "cut":
        text = text[:draw(st.integers(0, len(text)))]
    return text


def check_render(reply, job):
    kind, message = reply["result"]
    assert kind not in ("SystemError", "MemoryError"), (kind, message, job)
    assert reply["hidden"] == [], ("partial files left beside the output", job)
    if kind == "ok":
        assert reply["shape"] == (2000, 2), (reply, job)
    else:
        assert reply["kept"], ("a failed render changed the existing output", kind, message, job)


@given(job=job_files(), buffer_size=st.sampled_from([256, 1024]) | st.integers(-2, 5000))
@examples(100)
def test_job_files(worker, job, buffer_size):
    reply = worker.call("render", job, buffer_size)
    event("render: %s" % reply["result"][0])
    check_render(reply, job)


@pytest.mark.parametrize("job", [
    b"", b"null", b"7", b'"text"', b"[]", b"{}", b'{"plugins_list": {}}',
    b'{"plugins_list": []}', b'{"plugins_list": {"a": null}}', b'{"plugins_list": {"a": {}}}',
    b'{"normalize": {"enable": true}}', b'{"normalize": [], "plugins_list": {}}',
    b'{"normalize": {"enable": true, "target_rms": -14, "error_db": 1}, "plugins_list": {}}',
    b'{"normalize": {"enable": true, "target_rms": "x", "error_db": 1}}',
    b"\xff\xfe\x00{", b"[" * 100000, b'{"a":' * 20000 + b"0" + b"}" * 20000,
    b'{"plugins_list": {"a": {"path": "in.wav"}}}',
], ids=lambda b: repr(b[:30]))
def test_job_file_corners(worker, job):
    check_render(worker.call("render", job, 256), job)


def test_valid_job_renders(worker):
    """The fuzzing set-up itself: a valid job renders."""
    job = json.dumps({"normalize": {"enable": True, "target_rms": -14, "error_db": 0.5},
                      "plugins_list": {LIMITER: {"path": BUNDLED_LIMITER, "max_channels": 2,
                                                 "params": {"Bypass": {"value": 1.0}}},
                                       "b": {"path": PLUGINS + "/gain.so"}}}).encode()
    reply = worker.call("render", job, 256)
    assert reply["result"] == ("ok", None)
    check_render(reply, job)


# ---------------------------------------------------------------- MIDI files


def midi_seeds():
    """A type 0 and a type 1 file of every event kind, and an SMPTE one."""
    import io

    import mido

    kinds = [mido.Message("note_on", note=60, velocity=90), mido.Message("note_off", note=60),
             mido.Message("control_change", control=64, value=127), mido.Message("program_change", program=5),
             mido.Message("aftertouch", value=3), mido.Message("polytouch", note=60, value=9),
             mido.Message("pitchwheel", pitch=-300), mido.Message("sysex", data=[1, 2, 3]),
             mido.Message("songpos", pos=300), mido.MetaMessage("set_tempo", tempo=300000),
             mido.MetaMessage("time_signature", numerator=3, denominator=8), mido.MetaMessage("text", text="ab")]
    seeds = []
    for file_type, division in ((0, 480), (1, 96), (1, -(25 << 8) + 40)):
        song = mido.MidiFile(type=file_type, ticks_per_beat=division)
        for t in range(1 if file_type == 0 else 3):
            song.tracks.append(mido.MidiTrack(kinds[(i + t) % len(kinds)].copy(time=(i * 37) % 50)
                                              for i in range(30)))
        out = io.BytesIO()
        song.save(file=out)
        seeds.append(out.getvalue())
    return seeds


MIDI_SEEDS = midi_seeds()


@st.composite
def midi_files(draw):
    data = bytearray(draw(st.sampled_from(MIDI_SEEDS)))
    for _ in range(draw(st.integers(1, 4))):
        how = draw(st.sampled_from(["cut", "flip", "delta", "tracks", "length", "insert"]))
        at = draw(st.integers(0, max(0, len(data) - 1)))
        if how == "cut":
            data = data[:at]
        elif how == "flip" and data:
            data[at] ^= draw(st.integers(1, 255))
        elif how == "delta":   # a huge time, or a number longer than four bytes
            data[at:at] = draw(st.sampled_from([b"\xff\xff\xff\x7f", b"\x8f\xff\xff\xff\x7f", b"\x80" * 9]))
        elif how == "tracks" and len(data) >= 12:
            data[10:12] = struct.pack(">H", draw(st.sampled_from([0, 2, 1000, 32768, 65535])))
        elif how == "length" and len(data) >= at + 4:
            data[at:at + 4] = struct.pack(">I", draw(st.sampled_from([0, 1, 7, 2 ** 31, 2 ** 32 - 1])))
        elif how == "insert":
            data[at:at] = draw(st.binary(max_size=12))
    return bytes(data)


@given(data=midi_files())
@examples(300)
def test_midi_files(worker, data):
    """A damaged MIDI file is refused with ValueError naming it; one read is
    never longer than a day (nor out of bounds: sanitizer runs)."""
    kind, detail = worker.call("midi", data)
    event("midi: %s" % kind)
    assert kind in ("ok", "ValueError"), (kind, detail, data)
    if kind == "ok":
        events, end, last = detail
        assert (events == 0 or 0 <= last < end) and end <= 86400 * 44100 + 1, (detail, data)
    else:
        assert "case.mid" in detail, (detail, data)


@pytest.mark.parametrize("data", MIDI_SEEDS, ids=["type0", "type1", "smpte"])
def test_midi_seeds_read(worker, data):
    """The fuzzing set-up itself: the seeds are read."""
    kind, detail = worker.call("midi", data)
    assert kind == "ok" and detail[0] > 0, detail


# ---------------------------------------------------------------- host callback from a plug-in

def check_plugin_call(reply, args):
    assert reply["answer"] == reply["expected"], (reply, args)
    assert reply["buffer_ok"], (reply, args)
    if reply["direct"] == "ok":
        assert reply["reports"] == [], (reply, args)
    else:
        assert reply["reports"] == [(reply["direct"], "orvo_vst.effect_unit._c_host_callback")], \
            (reply, args)


int32s = st.integers(-2 ** 31, 2 ** 31 - 1) | st.sampled_from([0, 1, -1])
int64s = st.integers(-2 ** 63, 2 ** 63 - 1) | st.sampled_from([0, 1, -1])
float32s = st.floats(width=32, allow_nan=True, allow_infinity=True)
contents = st.none() | st.binary(max_size=1100) | st.sampled_from(
    [b"offline", b"receiveVstEvents", b"\xff\xfe", b"offline\0junk", b"x" * 1024])


@given(use_unit=st.booleans(), opcode=st.integers(0, 100), index=int32s, value=int64s,
       content=contents, opt=float32s)
@examples(300)
def test_host_callback_from_a_plugin(worker, use_unit, opcode, index, value, content, opt):
    args = (use_unit, opcode, index, value, content, opt)
    check_plugin_call(worker.call("plugin", *args), args)


@pytest.mark.parametrize("use_unit", [True, False], ids=["live-record", "null-effect"])
def test_every_opcode_from_a_plugin(worker, use_unit):
    for opcode in range(101):
        for content in (None, b"offline", b"Z" * 1024):
            args = (use_unit, opcode, 0, 0, content, 0.0)
            check_plugin_call(worker.call("plugin", *args), args)


# ---------------------------------------------------------------- host callback from Python

python_objects = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-2 ** 80, 2 ** 80),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=20), st.binary(max_size=64),
    st.lists(st.integers(), max_size=3), st.tuples(st.integers()),
    st.builds(Fraction, st.integers(-100, 100), st.integers(1, 100)),
    st.builds(complex, st.floats(-1, 1), st.floats(-1, 1)),
    st.integers(-2 ** 63, 2 ** 63 - 1).map(np.int64), st.floats(width=32).map(np.float32))


def is_integer(obj):
    return isinstance(obj, (int, np.integer))


@given(plugin=st.one_of(st.just(0), st.just("unit"), python_objects),
       opcode=st.integers(0, 100) | python_objects,
       index=python_objects, value=python_objects, ptr=python_objects, opt=python_objects)
@examples(400)
def test_host_callback_from_python(worker, plugin, opcode, index, value, ptr, opt):
    # audioMasterAutomate (0) and audioMasterCurrentId (2) read the record at
    # `plugin`: an integer there is a raw address by contract.
    touches_record = any(opcode == op for op in (0, 2) if not isinstance(opcode, (str, bytes)))
    assume(not (touches_record and is_integer(plugin) and plugin != 0))
    kind, detail = worker.call("direct", plugin, (opcode, index, value, ptr, opt))
    assert kind not in ("SystemError", "MemoryError"), (kind, detail)
    if kind == "ok":
        assert detail, "the answer is not a (result, data) pair"
    if plugin != "unit" and not is_integer(plugin):
        # A plugin that is not an integer is refused before any opcode is tested.
        assert kind == "TypeError", (kind, detail, plugin, opcode)


def test_worker_saw_no_unexpected_reports(worker):
    """Every report the worker's unraisable hook saw came from the trampoline."""
    seen = worker.call("reports")["unraisable"]
    assert {context for _, context in seen} <= {"orvo_vst.effect_unit._c_host_callback"}

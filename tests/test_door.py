"""The one door into a plug-in: a closed unit is never called again, released
own blocks are never written, a block never exceeds the size the plug-in was
told, and calls that wait for the plug-in's own threads never deadlock.
Each fault case runs in its own interpreter: before the door they crashed,
corrupted the heap or hung."""
import numpy as np
import pytest

RENDER_PRELUDE = """
import os, threading
os.chdir(%r)
import numpy as np, soundfile as sf
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.render_job import RenderJob

def chain_of(names, block=256, rate=44100):
    host = EffectRack(rate, block)
    return [EffectUnit(host, str(PLUGINS / (n + ".so")), rate, block, max_channels=2,
                       self_buffers=True) for n in names]

sf.write("in.wav", np.random.default_rng(3).uniform(-0.5, 0.5, (300000, 2)), 44100,
         subtype="FLOAT")
"""


def test_unit_closed_from_the_progress_callback_stops_the_render(run_isolated, tmp_path):
    done, got = run_isolated(RENDER_PRELUDE % str(tmp_path) + """
chain = chain_of(["probe", "probe_unmaps"])
def progress(done, total):
    if chain[1].unique_id and done:
        chain[1]._dispatch_to_c_plugin(1, 0, 0, 0, 0.0)   # effClose while rendering
job = RenderJob(256, progress=progress)
with sf.SoundFile("in.wav") as fin, sf.SoundFile("out.wav", "w", 44100, 2, "FLOAT") as fout:
    result = outcome(lambda: job.effect_unit_chain_process_file(chain, fin, fout))
report([result, sf.info("out.wav").frames])
""", timeout=60)
    assert done.returncode == 0, done.stderr
    (kind, message), written = got
    assert kind == "RuntimeError" and "closed" in message
    # The chunk rendered before the close is in the file; nothing after it.
    assert 0 < written < 300000 and written % 256 == 0


def test_unit_closed_while_another_thread_renders_waits_for_the_block(run_isolated, tmp_path):
    # The render runs on a worker thread; the thread that created the unit
    # (the only one that may close it) closes it meanwhile.
    done, got = run_isolated(RENDER_PRELUDE % str(tmp_path) + """
chain = chain_of(["probe_unmaps"], block=64)
started = threading.Event()
def progress(done, total):
    started.set()
job = RenderJob(64, progress=progress)
result = []
def render():
    with sf.SoundFile("in.wav") as fin, sf.SoundFile("out.wav", "w", 44100, 2, "FLOAT") as fout:
        result.append(outcome(lambda: job.effect_unit_chain_process_file(chain, fin, fout)))
worker = threading.Thread(target=render)
worker.start()
started.wait()
chain[0]._dispatch_to_c_plugin(1, 0, 0, 0, 0.0)
worker.join()
report(result[0][0])
""", timeout=60)
    assert done.returncode == 0, done.stderr
    assert got in ("RuntimeError", "ok")   # "ok" when the render won the race


def test_procces_file_with_a_unit_closed_midway_leaves_no_output(run_isolated, tmp_path, limiter_path):
    done, got = run_isolated(RENDER_PRELUDE % str(tmp_path) + """
import json
json.dump({"plugins_list": {"p": {"path": str(PLUGINS / "probe_unmaps.so")}}}, open("job.json", "w"))
import orvo_vst.effect_unit as eu
made = []
original = RenderJob._effect_unit_chain_create_list
def keep(self, job, rate):
    chain = original(self, job, rate)
    made.extend(chain)
    return chain
RenderJob._effect_unit_chain_create_list = keep
def progress(done, total):
    made[0]._dispatch_to_c_plugin(1, 0, 0, 0, 0.0)
job = RenderJob(512, progress=progress)
result = outcome(lambda: job.procces_file("job.json", "in.wav", "out.wav"))
report([result[0], sorted(os.listdir("."))])
""", timeout=60)
    assert done.returncode == 0, done.stderr
    kind, files = got
    assert kind == "RuntimeError"
    assert files == ["in.wav", "job.json"]


def test_released_own_blocks_are_refused(run_isolated):
    done, got = run_isolated("""
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
host = EffectRack(44100, 512)
u = EffectUnit(host, str(PLUGINS / "gain.so"), 44100, 512, max_channels=2, self_buffers=True)
ins, outs = u.in_buffers, u.out_buffers
u._free_buffers()
first = outcome(lambda: u.process_replacing(ins, outs, 512))
mixed = [EffectRack.allocate_float_buffer(512) for _ in range(2)]
second = outcome(lambda: u.process_replacing(mixed, outs, 512))
for b in mixed:
    EffectRack.free_buffer(b)
u._create_buffers(512)
third = outcome(lambda: u.process_replacing(u.in_buffers, u.out_buffers, 512))
u._free_buffers()
del u      # finalisation frees nothing twice
report([first, second, third])
""")
    assert done.returncode == 0, done.stderr
    (k1, m1), (k2, m2), (k3, _) = got
    assert k1 == k2 == "ValueError" and "_free_buffers" in m1 and "_free_buffers" in m2
    assert k3 == "ok"


UNIT_PRELUDE = """
import threading
import numpy as np
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
host = EffectRack(44100, 64)
u = EffectUnit(host, str(PLUGINS / "probe_unmaps_late.so"), 44100, 64, max_channels=2)
closed = []
def close():
    if not closed:
        closed.append(True)
        u._dispatch_to_c_plugin(1, 0, 0, 0, 0.0)   # effClose: the record's pages go
"""

# Ways in which a unit's close lands between the check that it is open and a
# read of its record: Python code of the caller's that runs in the middle of
# a call, or another thread.
CLOSE_MIDWAY = {
    "process_replacing": """
class Closing(list):
    def __len__(self):
        close()
        return list.__len__(self)
blocks = [EffectRack.allocate_float_buffer(64) for _ in range(4)]
got = outcome(lambda: u.process_replacing(Closing(blocks[:2]), blocks[2:], 64))
for b in blocks:
    EffectRack.free_buffer(b)
report(got)
""",
    "process": """
class Closing(np.ndarray):
    @property
    def dtype(self):
        close()
        return np.ndarray.dtype.__get__(self)
report(outcome(lambda: u.process(np.zeros((2, 64), np.float32).view(Closing))))
""",
}

# Another thread reads on while the plug-in is inside its effClose (which
# keeps the door 0.2 s after the record's pages are gone): the pause lets the
# close begin between two reads, so that the next read starts inside it.
READ_WHILE_CLOSING = """
import time
reading, seen = threading.Event(), []
def read():
    while True:
        try:
            %s
        except RuntimeError as exc:
            seen.append(["RuntimeError", str(exc)])
            return
        reading.set()
        time.sleep(0.01)
reader = threading.Thread(target=read)
reader.start()
reading.wait()
close()
reader.join()
report(seen[0])
"""
CLOSE_MIDWAY.update({
    "properties": READ_WHILE_CLOSING % "u.parameters_num, u.input_channels, u.unique_id, u.flags",
    "is_instrument": READ_WHILE_CLOSING % "u.is_instrument",
    "play": READ_WHILE_CLOSING % "u.play([], 64)",
    "process_empty_block": READ_WHILE_CLOSING % "u.process_empty_block()",
})


@pytest.mark.parametrize("case", sorted(CLOSE_MIDWAY))
def test_a_unit_closed_midway_through_a_call_is_never_read(run_isolated, case):
    # Before every read of the record went through the door, each case read
    # the unmapped record: SIGSEGV.
    done, got = run_isolated(UNIT_PRELUDE + CLOSE_MIDWAY[case], timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    kind, message = got
    assert kind == "RuntimeError" and "closed" in message


CHAIN_RELEASES_BLOCKS = """
import numpy as np, soundfile as sf
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.render_job import RenderJob
os.chdir(%r)
host = EffectRack(44100, 64)
chain = [EffectUnit(host, str(PLUGINS / (n + ".so")), 44100, 64, max_channels=2, self_buffers=True)
         for n in ("passthrough", "clock")]
victim = chain[%d]
audio = np.random.default_rng(7).uniform(-0.5, 0.5, (1000, 2)).astype(np.float32)
sf.write("in.wav", audio, 44100, subtype="FLOAT")
answer, tries = EffectRack.host_callback, []
def callback(self, plugin, opcode, index, value, ptr, opt):
    if opcode == 7:     # audioMasterGetTime, asked by the clock inside its block
        tries.append(outcome(lambda: victim._create_buffers(64)))
    return answer(self, plugin, opcode, index, value, ptr, opt)
EffectRack.host_callback = callback
with sf.SoundFile("in.wav") as fin, sf.SoundFile("out.wav", "w", 44100, 2, "FLOAT") as fout:
    RenderJob(64).effect_unit_chain_process_file(chain, fin, fout)
EffectRack.host_callback = answer
after = outcome(lambda: victim._create_buffers(64))
report([bool(np.array_equal(sf.read("out.wav", dtype="float32")[0], audio)),
        sorted(set(kind for kind, _ in tries)), tries[0][1], after[0]])
"""


@pytest.mark.parametrize("victim", [0, 1], ids=["previous-unit", "unit-in-its-block"])
def test_a_render_keeps_the_output_blocks_it_passes_on(run_isolated, tmp_path, victim):
    # _create_buffers() during a render released the blocks the render was
    # passing on: the next plug-in read freed memory, or the result was read
    # from blocks the plug-in never wrote. The render pins them meanwhile.
    done, got = run_isolated(CHAIN_RELEASES_BLOCKS % (str(tmp_path), victim), timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    exact, kinds, message, after = got
    assert exact, "the render's output differs from its input"
    assert kinds == ["RuntimeError"] and "a render is passing them on" in message
    assert after == "ok"      # free again once the render is over


def test_blocks_longer_than_the_plugin_was_told_are_refused(plugin, rack):
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    u = EffectUnit(rack, plugin("probe"), 44100, 256, max_channels=2)
    blocks = [EffectRack.allocate_float_buffer(1024) for _ in range(4)]
    try:
        u.process_replacing(blocks[:2], blocks[2:], 256)
        with pytest.raises(ValueError, match="block size of 256"):
            u.process_replacing(blocks[:2], blocks[2:], 257)
        u._dispatch_to_c_plugin(11, 0, 1024, 0, 0.0)   # effSetBlockSize by hand counts too
        u.process_replacing(blocks[:2], blocks[2:], 1024)
        with pytest.raises(ValueError, match="negative"):
            u.process_replacing(blocks[:2], blocks[2:], -1)
    finally:
        for b in blocks:
            EffectRack.free_buffer(b)


@pytest.mark.parametrize("call", [
    "u.parameter_value(index=0, value=0.25)",
    "u.parameter_value(index=0)",
    "host.host_callback(u.instance, 0, 0, 0, None, 0.75)",   # audioMasterAutomate write-back
])
def test_parameter_calls_release_the_interpreter_lock(run_isolated, call):
    done, got = run_isolated("""
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
host = EffectRack(44100, 512)
u = EffectUnit(host, str(PLUGINS / "probe_waits.so"), 44100, 512, max_channels=2)
%s
report(u.parameter_value(index=0))
""" % call, timeout=30)
    assert done.returncode == 0, done.stderr
    assert isinstance(got, float)


class TestProcessArrays:
    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    @pytest.mark.parametrize("frames, block", [(1000, None), (1000, 64), (1, 1), (0, None)])
    def test_pass_through_returns_the_input(self, plugin, rack, dtype, frames, block):
        from orvo_vst.effect_unit import EffectUnit

        u = EffectUnit(rack, plugin("passthrough"), 44100, 256, max_channels=2)
        audio = np.random.default_rng(5).uniform(-1, 1, (2, frames)).astype(dtype)
        out = u.process(audio, block_size=block)
        assert out.dtype == dtype and out.shape == (2, frames)
        np.testing.assert_array_equal(out, audio)

    def test_double_precision_path_keeps_float64_bits(self, plugin, rack):
        from orvo_vst.effect_unit import EffectUnit

        u = EffectUnit(rack, plugin("passthrough"), 44100, 256, max_channels=2)
        audio = np.array([[1 + 2 ** -40, 0.1], [0.3, -1e-300]])
        np.testing.assert_array_equal(u.process(audio), audio)   # float32 would round these

    def test_routing_and_fewer_channels(self, plugin, rack):
        from orvo_vst.effect_unit import EffectUnit

        u = EffectUnit(rack, plugin("split4"), 44100, 256, max_channels=4)
        mono = np.arange(10, dtype=np.float32)[np.newaxis] / 10
        out = u.process(mono)
        assert out.shape == (4, 10)
        np.testing.assert_array_equal(out[1], mono[0])          # the one channel feeds both inputs
        np.testing.assert_array_equal(out[2], mono[0] * 0.5)

    @pytest.mark.parametrize("audio, error, words", [
        ([[0.0, 1.0]], TypeError, "NumPy array"),
        (np.zeros((2, 8), dtype=np.int16), TypeError, "float32 or float64"),
        (np.zeros(8, dtype=np.float32), ValueError, "(channels, frames)"),
        (np.zeros((3, 8), dtype=np.float32), ValueError, "3 channels"),
    ])
    def test_wrong_arrays_say_what_was_expected(self, plugin, rack, audio, error, words):
        from orvo_vst.effect_unit import EffectUnit

        u = EffectUnit(rack, plugin("passthrough"), 44100, 256, max_channels=2)
        with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
            u.process(audio)
        with pytest.raises(ValueError, match="block_size"):
            u.process(np.zeros((2, 8), np.float32), block_size=512)

    def test_process_replacing_points_arrays_to_process(self, plugin, rack):
        from orvo_vst.effect_unit import EffectUnit

        u = EffectUnit(rack, plugin("passthrough"), 44100, 256, max_channels=2, self_buffers=True)
        with pytest.raises(TypeError, match=r"EffectUnit\.process"):
            u.process_replacing(np.zeros((2, 256), np.float32), u.out_buffers, 256)


def test_a_unit_listed_twice_is_refused_before_processing(plugin, tmp_path):
    import soundfile as sf

    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit
    from orvo_vst.render_job import RenderJob

    host = EffectRack(44100, 256)
    u = EffectUnit(host, plugin("gain"), 44100, 256, max_channels=2, self_buffers=True)
    other = EffectUnit(host, plugin("passthrough"), 44100, 256, max_channels=2, self_buffers=True)
    sf.write(tmp_path / "in.wav", np.zeros((1000, 2)), 44100)
    with pytest.raises(ValueError, match="positions 0 and 2"):
        host.process_chain_start(str(tmp_path / "in.wav"), 2, [u, other, u], sf.blocks, lambda b: None)
    with sf.SoundFile(tmp_path / "in.wav") as fin, \
            sf.SoundFile(tmp_path / "out.wav", "w", 44100, 2) as fout:
        with pytest.raises(ValueError, match="positions 0 and 1"):
            RenderJob(256).effect_unit_chain_process_file([u, u], fin, fout)


def test_a_record_of_the_older_layout_is_never_read_past_its_end(run_isolated, tmp_path):
    """Plug-ins made before 64-bit processing (amsynth and ZynAddSubFX among
    them) have a record of 128 bytes that ends at processReplacing; probe_short
    puts its record right before an unreadable page. Reading its properties
    read the 64-bit processing field past that end (SIGSEGV here, a heap
    over-read with a real plug-in); now the field is read only when the
    plug-in announces 64-bit processing."""
    done, got = run_isolated(RENDER_PRELUDE % str(tmp_path) + """
[unit] = chain_of(["probe_short"], block=64)
fields = [unit.unique_id, unit.flags, unit.input_channels, unit.output_channels, unit.parameters_num]
audio = np.random.default_rng(1).uniform(-0.5, 0.5, (2, 300)).astype(np.float64)
out = unit.process(audio, block_size=64)
unit.process_replacing(unit.in_buffers, unit.out_buffers, 64)
double = outcome(lambda: unit.process_double_replacing(unit.in_buffers, unit.out_buffers, 64))
report([fields, bool(np.array_equal(out, audio.astype(np.float32))), double[0]])
del unit   # closed here, not left to the interpreter's exit
""", timeout=60)
    assert done.returncode == 0, done.stderr
    fields, same, double_kind = got
    assert fields[0] == int.from_bytes(b"OPsr", "big") and fields[1] & 4096 == 0
    assert same   # processed through the float path: the plug-in has no 64-bit processing
    assert double_kind in ("RuntimeError", "AssertionError")


def test_an_empty_block_is_sent_to_the_plugin_only_when_asked(rack, plugin, probe_lib):
    # process_replacing with 0 frames never reaches the plug-in;
    # process_empty_block sends it one block of 0 frames, through the door.
    from orvo_vst.effect_unit import EffectUnit

    probe = probe_lib("probe")
    unit = EffectUnit(rack, plugin("probe"))
    unit.process(np.zeros((2, 64), np.float32))
    blocks = [rack.allocate_float_buffer(64) for _ in range(4)]
    try:
        unit.process_replacing(blocks[:2], blocks[2:], 0)
    finally:
        for b in blocks:
            rack.free_buffer(b)
    assert (probe.results(unit.instance).process_calls, probe.results(unit.instance).last_frames) == (1, 64)
    assert unit.process_empty_block() is True
    assert (probe.results(unit.instance).process_calls, probe.results(unit.instance).last_frames) == (2, 0)
    unit.resume()
    unit.suspend()
    with pytest.raises(RuntimeError, match="suspended"):
        unit.process_empty_block()

"""Misbehaving plug-ins, as a group: every case must end in a Python exception or
a clean answer, never a crash. Each case runs in a fresh interpreter
(`run_isolated`), so a crash (or a sanitizer report, see tools/sanitize.sh)
fails that case alone."""
import textwrap

import pytest


# Prepended to the isolated code: a host, the probe's ctypes view, a collector
# for the unraisable hook.
PRELUDE = """
import ctypes, gc, json, sys, threading
import numpy as np, soundfile as sf
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.render_job import RenderJob
import orvo_vst._effect_unit_native as effect_unit_module

def so(name):
    return str(PLUGINS / (name + ".so"))

host = EffectRack(44100, 256, log_level="CRITICAL")
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(
    [u.exc_type.__name__, str(u.exc_value)[:200], str(u.object)])

def probe_lib(name="probe"):
    lib = ctypes.CDLL(so(name))
    for f in (lib.probe_call, lib.probe_call_from_thread):
        f.restype = ctypes.c_int64
        f.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int64,
                      ctypes.c_void_p, ctypes.c_float]
    lib.probe_events.restype = ctypes.c_char_p
    return lib

def double_blocks(count, frames=256):  # float64 blocks (the caller keeps them) and addresses
    arrays = [np.zeros(frames) for _ in range(count)]
    return arrays, [a.ctypes.data for a in arrays]

GET_SAMPLE_RATE, VERSION, GET_VENDOR_STRING = 16, 1, 32
"""


def isolated(run_isolated, code):
    """Runs PRELUDE + code in a fresh interpreter; returns what it reported.
    A crash, a sanitizer report or an uncaught error fails here."""
    done, reported = run_isolated(PRELUDE + textwrap.dedent(code))
    assert done.returncode == 0, "exit %d\n%s\n%s" % (done.returncode, done.stdout[-3000:],
                                                     done.stderr[-6000:])
    return reported


# ---------------------------------------------------------------- loading

@pytest.mark.parametrize("variant, message", [
    ("null_entry", "Load the VST dll are failed!"),
    ("bad_magic", 'VST "magic number" is wrong!'),
    ("no_entry", "null pointer when obtaining an address of the entry function. Error code = "),
])
def test_refused_plugins_raise_and_leave_the_host_usable(run_isolated, variant, message):
    got = isolated(run_isolated, """
        failure = outcome(lambda: EffectUnit(host, so(%r)))
        gc.collect()
        unit = EffectUnit(host, so("passthrough"), 44100, 256, self_buffers=True)
        unit.process_replacing(unit.in_buffers, unit.out_buffers, 256)
        report([failure, effect_unit_module._init_host is None, unit.name, unraisable])
    """ % variant)
    (kind, text), init_host_cleared, name, unraisable = got
    assert kind == "EffectUnitLoadException"
    assert text.startswith(message)
    assert init_host_cleared
    assert name == "Orvo Test Passthrough"
    assert unraisable == []


def test_calls_with_a_null_effect_before_the_record_exists(run_isolated):
    got = isolated(run_isolated, """
        unit = EffectUnit(host, so("null_effect_calls"), 44100, 256, self_buffers=True)
        unit.process_replacing(unit.in_buffers, unit.out_buffers, 256)
        report([unit.name, unit.vendor, unraisable, effect_unit_module._init_host is None])
    """)
    assert got == ["Broken null_effect_calls", "Orvo Tests", [], True]


# ---------------------------------------------------------------- texts and editor

def test_texts_without_a_terminator_are_read_as_1024_bytes(run_isolated):
    got = isolated(run_isolated, """
        unit = EffectUnit(host, so("text_no_nul"))
        texts = [unit.name, unit.vendor, unit.product, unit.parameter_name(0),
                 unit.parameter_display(0), unit.parameter_label(0)]
        report([texts, list(unit.parameters_indexes_dict.values()), len(unit.info()) > 6 * 1024])
    """)
    texts, indexes, long_info = got
    assert texts == ["A" * 1024] * 6
    assert indexes == [0]
    assert long_info


def test_windows_1252_texts_are_decoded(run_isolated):
    got = isolated(run_isolated, """
        unit = EffectUnit(host, so("text_cp1252"))
        report([unit.name, unit.vendor, unit.parameter_name(0), unit.parameter_label(0),
                unit.info().splitlines()[0]])
    """)
    assert got == ["Caf\u00e9 \u00b5Verb", "Orvo\u20ac", "Freq", "\u00b0", "name: Caf\u00e9 \u00b5Verb"]


@pytest.mark.parametrize("variant", ["editor_null_rect", "editor_silent_rect"])
def test_editor_without_a_rectangle_gives_zeros(run_isolated, with_display, variant):
    got = isolated(run_isolated, """
        unit = EffectUnit(host, so(%r))
        report([unit.edit_get_rect(), unit.edit_get_rect()])
    """ % variant)
    zeros = {"top": 0, "left": 0, "bottom": 0, "right": 0}
    assert got == [zeros, zeros]


# ---------------------------------------------------------------- threads

def test_callbacks_from_another_thread_while_the_unit_processes(run_isolated):
    """A worker thread processes the probe (which calls its host on that thread
    in every block) while plug-in threads call the host for the same record and
    with a null effect."""
    got = isolated(run_isolated, """
        lib = probe_lib()
        unit = EffectUnit(host, so("probe"), 44100, 256, self_buffers=True)
        stop = threading.Event()
        blocks = []
        def worker():
            while not stop.is_set():
                unit.process_replacing(unit.in_buffers, unit.out_buffers, 256)
                blocks.append(1)
        t = threading.Thread(target=worker)
        t.start()
        rates, nulls = set(), set()
        for _ in range(200):
            rates.add(lib.probe_call_from_thread(unit.instance, GET_SAMPLE_RATE, 0, 0, None, 0.0))
            nulls.add(lib.probe_call_from_thread(None, VERSION, 0, 0, None, 0.0))
        stop.set()
        t.join()
        report([sorted(rates), sorted(nulls), len(blocks) > 0,
                sorted({(u[0], u[2]) for u in unraisable})])
    """)
    rates, nulls, processed, reported = got
    assert rates == [44100]
    # A null effect after construction reaches _init_host, which is None: the
    # host callback fails, the failure is reported and the plug-in gets 0.
    assert nulls == [0]
    assert processed
    assert reported == [["TypeError", "orvo_vst.effect_unit._c_host_callback"]]


@pytest.mark.parametrize("from_thread", [False, True], ids=["same-thread", "other-thread"])
def test_callbacks_with_a_null_effect_after_close(run_isolated, from_thread):
    got = isolated(run_isolated, """
        lib = probe_lib()
        call = lib.probe_call_from_thread if %r else lib.probe_call
        unit = EffectUnit(host, so("probe"), 44100, 256, self_buffers=True)
        unit.process_replacing(unit.in_buffers, unit.out_buffers, 256)
        del unit
        gc.collect()
        closed = "close;" in lib.probe_events().decode()
        buffer = ctypes.create_string_buffer(b"v" * 63, 64)
        answers = [call(None, op, 0, 0, None, 0.0) for op in (VERSION, GET_SAMPLE_RATE, 7, 3)]
        answers.append(call(None, GET_VENDOR_STRING, 0, 0, buffer, 0.0))
        report([closed, answers, buffer.value.decode(), len(unraisable),
                sorted({u[2] for u in unraisable})])
    """ % from_thread)
    closed, answers, buffer, reported, contexts = got
    assert closed
    assert answers == [0, 0, 0, 0, 0]
    assert buffer == "v" * 63  # nothing written without a host
    assert reported == 5 and contexts == ["orvo_vst.effect_unit._c_host_callback"]


# ---------------------------------------------------------------- channels and processing

@pytest.mark.parametrize("max_channels, refused", [(0, True), (2, True), (16, True), (31, True),
                                                   (32, False)])
def test_channel_counts_above_max_channels(run_isolated, max_channels, refused):
    got = isolated(run_isolated, """
        unit = EffectUnit(host, so("ch32"), 44100, 256, max_channels=%d, self_buffers=True)
        first = outcome(lambda: unit.process_replacing(unit.in_buffers, unit.out_buffers, 256))
        (ins, in_addresses), (outs, out_addresses) = double_blocks(32), double_blocks(32)
        second = outcome(lambda: unit.process_double_replacing(in_addresses, out_addresses, 256))
        report([first, second])
    """ % max_channels)
    for kind, text in got:
        if refused:
            assert kind == "ValueError"
            assert "32 inputs and 32 outputs" in text and "max_channels=%d" % max_channels in text
        else:
            assert kind == "ok"


def test_null_process_pointers_raise(run_isolated):
    got = isolated(run_isolated, """
        unit = EffectUnit(host, so("null_process"), 44100, 256, self_buffers=True)
        (ins, in_addresses), (outs, out_addresses) = double_blocks(2), double_blocks(2)
        report([outcome(lambda: unit.process_replacing(unit.in_buffers, unit.out_buffers, 256)),
                outcome(lambda: unit.process_double_replacing(in_addresses, out_addresses, 256)),
                unit.name])
    """)
    single, double, name = got
    assert single[0] == "RuntimeError" and "processReplacing" in single[1]
    assert double[0] == "RuntimeError" and "processDoubleReplacing" in double[1]
    assert name == "Broken null_process"


@pytest.mark.parametrize("max_channels, second_call", [(8, "IndexError"), (2, "ValueError")])
def test_plugin_that_changes_its_channel_counts(run_isolated, max_channels, second_call):
    got = isolated(run_isolated, """
        unit = EffectUnit(host, so("changes_channels"), 44100, 256, max_channels=%d,
                          self_buffers=True)
        first = outcome(lambda: unit.process_replacing(unit.in_buffers, unit.out_buffers, 256))
        counts = [unit.input_channels, unit.output_channels]
        second = outcome(lambda: unit.process_replacing(unit.in_buffers, unit.out_buffers, 256))
        del unit
        gc.collect()
        report([first[0], counts, second[0], unraisable])
    """ % max_channels)
    assert got == ["ok", [4, 4], second_call, []]


# ---------------------------------------------------------------- renders through misbehaving units

RENDER = """
        sf.write("in.wav", np.random.default_rng(3).uniform(-0.5, 0.5, (%(frames)d, 2)), 44100,
                 subtype="PCM_16")
        with open("job.json", "w") as f:
            json.dump({"plugins_list": {"a": {"path": so(%(variant)r),
                                              "max_channels": %(max_channels)d}}}, f)
        with open("out.wav", "wb") as f:
            f.write(b"previous output")
        result = outcome(lambda: RenderJob(1024, log_level="CRITICAL").procces_file(
            "job.json", "in.wav", "out.wav"))
        import os
        with open("out.wav", "rb") as f:
            kept = f.read() == b"previous output"
        frames = None if kept else sf.info("out.wav").frames
        report([result[0], kept, frames, sorted(n for n in os.listdir(".") if n.startswith("."))])
"""


@pytest.mark.parametrize("variant, max_channels, frames, expected", [
    ("null_process", 8, 3000, "error"),
    ("changes_channels", 8, 3000, "IndexError"),
    # A file render gives a plug-in wider than max_channels the blocks it needs.
    ("changes_channels", 2, 3000, "IndexError"),
    ("changes_channels", 8, 1000, "ok"),      # one block: the change comes after it
    ("ch32", 15, 3000, "ok"),
])
def test_render_through_a_misbehaving_plugin(run_isolated, tmp_path, monkeypatch, variant,
                                             max_channels, frames, expected):
    monkeypatch.chdir(tmp_path)
    kind, kept, written, hidden = isolated(run_isolated, RENDER % dict(
        variant=variant, max_channels=max_channels, frames=frames))
    assert hidden == [], "partial files left beside the output"
    if expected == "ok":
        assert (kind, kept, written) == ("ok", False, frames)
    else:
        assert kind != "ok" and (expected == "error" or kind == expected)
        assert kept, "a failed render changed the existing output"


def test_chain_streaming_with_unit_blocks_shorter_than_the_hosts(run_isolated, tmp_path,
                                                                 monkeypatch):
    """The host streams blocks of its own block_size; a unit whose own blocks
    are shorter must be refused (or be given blocks that fit), never be
    handed a block longer than its buffers."""
    monkeypatch.chdir(tmp_path)
    kind, same = isolated(run_isolated, """
        signal = np.random.default_rng(4).uniform(-0.5, 0.5, (3000, 2)).astype(np.float32)
        sf.write("in.wav", signal, 44100, subtype="FLOAT")
        big = EffectRack(44100, 1024, log_level="CRITICAL")
        unit = EffectUnit(big, so("passthrough"), 44100, 256, self_buffers=True)
        blocks = []
        result = outcome(lambda: big.process_chain_start("in.wav", 2, [unit], sf.blocks,
                                                         blocks.append))
        same = bool(blocks) and np.array_equal(np.concatenate(blocks), signal)
        report([result[0], same])
    """)
    assert kind != "ok" or same


# ---------------------------------------------------------------- host callback answers

BAD_ANSWERS = {
    "None": ("None", "TypeError"),
    "int": ("5", "TypeError"),
    "one item": ("(1,)", "ValueError"),
    "three items": ("(1, 2, 3)", "ValueError"),
    "text result": ("('x', None)", "TypeError"),
    "none result": ("(None, None)", "TypeError"),
    "huge result": ("(2 ** 70, None)", "OverflowError"),
    "nan result": ("(float('nan'), None)", "ValueError"),
    "inf result": ("(float('inf'), None)", "OverflowError"),
    "list result": ("([1], None)", "TypeError"),
    "raises": ("(_ for _ in ()).throw(RuntimeError('host broke'))", "RuntimeError"),
    "failing iterator": ("(1 // 0 for _ in range(2))", "ZeroDivisionError"),
}


@pytest.mark.parametrize("answer, error", BAD_ANSWERS.values(), ids=BAD_ANSWERS.keys())
def test_host_answers_that_are_not_pairs_of_numbers(run_isolated, answer, error):
    """EffectRack.host_callback is replaced on the class (and restored): every
    bad answer is reported through the unraisable hook and the plug-in gets 0,
    from a direct call, from another thread and from inside processing."""
    got = isolated(run_isolated, """
        lib = probe_lib()
        unit = EffectUnit(host, so("probe"), 44100, 256, self_buffers=True)
        original = EffectRack.__dict__["host_callback"]
        EffectRack.host_callback = lambda *args: %s
        try:
            buffer = ctypes.create_string_buffer(b"v" * 63, 64)
            answers = [lib.probe_call(unit.instance, GET_SAMPLE_RATE, 0, 0, None, 0.0),
                       lib.probe_call_from_thread(unit.instance, GET_SAMPLE_RATE, 0, 0, None, 0.0),
                       lib.probe_call(unit.instance, GET_VENDOR_STRING, 0, 0, buffer, 0.0)]
            calls = len(unraisable)
            unit.process_replacing(unit.in_buffers, unit.out_buffers, 256)
        finally:
            EffectRack.host_callback = original
        restored = lib.probe_call(unit.instance, GET_SAMPLE_RATE, 0, 0, None, 0.0)
        report([answers, buffer.value.decode(), calls, len(unraisable) > calls,
                sorted({(u[0], u[2]) for u in unraisable}), restored])
    """ % answer)
    answers, buffer, calls, during_processing, reported, restored = got
    assert answers == [0, 0, 0]
    assert buffer == "v" * 63
    assert calls == 3 and during_processing
    assert reported == [[error, "orvo_vst.effect_unit._c_host_callback"]]
    assert restored == 44100

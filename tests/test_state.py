"""EffectUnit state: programs and their names, chunks, get_state/set_state, seen
from the state test plug-ins (tests/plugins/state.cpp) and two real plug-ins."""
import gc
import struct

import numpy as np
import pytest

from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit

from conftest import RecordingLogger, four_cc

PROGRAMS = ["Init", "Bright", "Dark"]
PROGRAM_VALUES = [(0.5, 0.0), (0.7, 0.2), (0.4, 0.8)]  # Gain, Tone of each program
DRIVES = [0.0, 0.3, 0.6]
STATE_VARIANTS = ["state_params", "state_chunk", "state_params_calls", "state_chunk_calls"]


@pytest.fixture
def make_unit(rack, plugin):
    def make(variant, **kwargs):
        return EffectUnit(rack, plugin(variant), **kwargs)

    return make


def noise(frames=3000, channels=2, seed=7):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, (channels, frames)).astype(np.float32)


def render(unit, signal, block=512):
    """The unit's output for `signal` (channels x frames), block by block through
    buffers of our own."""
    ins, outs = unit.input_channels, unit.output_channels
    frames = signal.shape[1]
    result = np.zeros((outs, frames), dtype=np.float32)
    for start in range(0, frames, block):
        n = min(block, frames - start)
        inputs = [np.ascontiguousarray(signal[c % signal.shape[0], start:start + n]) for c in range(ins)]
        outputs = [np.zeros(n, dtype=np.float32) for _ in range(outs)]
        unit.process_replacing([a.ctypes.data for a in inputs], [a.ctypes.data for a in outputs], n)
        for c in range(outs):
            result[c, start:start + n] = outputs[c]
    return result


def program_chunk(name, gain, tone, drive):
    """A program chunk of the state plug-ins: "OSCP", name[28], three floats."""
    return b"OSCP" + name.encode().ljust(28, b"\0") + struct.pack("<3f", gain, tone, drive)


def parameters(unit):
    return [unit.parameter_value(index=i) for i in range(unit.parameters_num)]


# ---------------------------------------------------------------- programs


@pytest.mark.parametrize("variant", ["state_params", "state_legacy_names", "state_chunk"])
def test_program_names_are_read_and_the_current_program_kept(make_unit, variant):
    unit = make_unit(variant)
    unit.program = 1
    unit.parameter_value(index=0, value=0.33)  # an edit of program 1
    assert unit.program_names() == PROGRAMS
    # The legacy plug-in answers 0 to effGetProgramNameIndexed: the names were read by
    # switching programs, and program 1 is current again with its edit.
    assert unit.program == 1
    assert parameters(unit) == pytest.approx([0.33, 0.2])


def test_switching_programs_loads_their_values(make_unit):
    unit = make_unit("state_params")
    assert unit.program == 0 and unit.program_name == "Init"
    for number, values in enumerate(PROGRAM_VALUES):
        unit.program = number
        assert unit.program == number
        assert unit.program_name == PROGRAMS[number]
        assert parameters(unit) == pytest.approx(values)


@pytest.mark.parametrize("variant, number, error, message", [
    ("state_params", 3, ValueError, "program 3 is out of range - [0..2] of plug-in 'Orvo Test Programs'"),
    ("state_params", -1, ValueError, "program -1 is out of range - [0..2]"),
    ("state_params", 1.0, TypeError, ""),
    ("gain", 0, ValueError, "plug-in 'Orvo Test Gain' (%s) has no programs (programs_num is 0)"),
])
def test_program_numbers_are_checked(make_unit, plugin, variant, number, error, message):
    unit = make_unit(variant)
    with pytest.raises(error) as caught:
        unit.program = number
    assert message.replace("%s", plugin(variant)) in str(caught.value)
    assert unit.program == 0


def test_program_name_is_set_with_at_most_24_characters(make_unit):
    unit = make_unit("state_params")
    unit.program = 2
    unit.program_name = "x" * 24
    assert unit.program_names()[2] == "x" * 24
    unit.program_name = "Warm Pad"
    assert unit.program_name == "Warm Pad" and unit.program_names() == ["Init", "Bright", "Warm Pad"]
    for too_long in ("y" * 25, "é" * 13):  # 26 bytes in UTF-8
        with pytest.raises(ValueError, match="at most 24 characters"):
            unit.program_name = too_long
    assert unit.program_name == "Warm Pad"


# ---------------------------------------------------------------- chunks


def test_chunks_of_bank_and_program(make_unit):
    unit = make_unit("state_chunk")
    unit.program = 2
    bank, program = unit.get_chunk(), unit.get_chunk(program=True)
    assert bank[:12] == b"OSCB" + struct.pack("<II", 3, 2) and len(bank) == 12 + 3 * 40
    assert program == program_chunk("Dark", 0.4, 0.8, 0.6)
    # A program chunk replaces the current program; the bank chunk restores all.
    unit.set_chunk(program_chunk("Hot", 0.25, 0.5, 0.9), program=True)
    assert unit.program_name == "Hot" and parameters(unit) == pytest.approx([0.25, 0.5])
    unit.program = 0
    unit.set_chunk(bytearray(bank))
    assert unit.program == 2 and unit.program_names() == PROGRAMS
    assert parameters(unit) == pytest.approx(PROGRAM_VALUES[2])


def test_the_chunk_carries_what_no_parameter_shows(make_unit):
    signal = noise()
    a, b = make_unit("state_chunk"), make_unit("state_chunk")
    a.set_chunk(program_chunk("Hot", 0.25, 0.5, 0.9), program=True)
    b.parameter_value(index=0, value=0.25)
    b.parameter_value(index=1, value=0.5)
    assert parameters(a) == parameters(b)
    # The hidden drive adds 0.1 * 0.9 to every sample.
    np.testing.assert_allclose(render(a, signal) - render(b, signal), 0.09, atol=1e-6)


@pytest.mark.parametrize("call", ["get_chunk", "set_chunk"])
def test_chunks_need_the_chunk_flag(make_unit, plugin, call):
    unit = make_unit("state_params")
    with pytest.raises(RuntimeError) as caught:
        unit.get_chunk() if call == "get_chunk" else unit.set_chunk(b"OSCB")
    assert str(caught.value) == (
        "%s: plug-in 'Orvo Test Programs' (%s) keeps no chunk (its flags lack "
        "effFlagsProgramChunks, 32): use get_state()/set_state() or its parameters instead"
        % (call, plugin("state_params")))


@pytest.mark.parametrize("mode, answer", [
    (0.1, "with no memory (a null pointer) for 16 bytes"),
    (0.3, "with the negative size -1"),
    (0.6, "with a chunk of 1099511627776 bytes, larger than the 256 MB the host accepts"),
    (0.9, "with a chunk of 268435457 bytes, larger than the 256 MB the host accepts"),
])
@pytest.mark.parametrize("program", [False, True])
def test_chunks_a_plugin_answers_badly_are_refused(make_unit, mode, answer, program):
    unit = make_unit("state_bad_chunk")
    unit.parameter_value(index=0, value=mode)
    calls = [("program" if program else "bank", lambda: unit.get_chunk(program=program)),
             ("bank", unit.get_state)]
    for what, call in calls:
        with pytest.raises(RuntimeError) as caught:
            call()
        assert "plug-in 'Orvo Test Bad Chunk'" in str(caught.value)
        assert "answered effGetChunk (%s) %s" % (what, answer) in str(caught.value)


def test_chunks_beyond_256_mb_are_refused_before_copying(make_unit):
    unit = make_unit("state_chunk")
    huge = np.zeros((256 << 20) + 1, dtype=np.uint8)  # zero pages: never touched
    with pytest.raises(ValueError, match="268435457 bytes are more than the 256 MB"):
        unit.set_chunk(huge)
    with pytest.raises(TypeError, match="bytes-like"):
        unit.set_chunk("OSCB")
    assert unit.get_chunk(program=True) == program_chunk("Init", 0.5, 0.0, 0.0)


# ---------------------------------------------------------------- state


def test_state_of_parameters_has_our_layout(make_unit):
    unit = make_unit("state_params")
    unit.program = 1
    unit.parameter_value(index=1, value=0.125)
    expected = (b"ORVS" + struct.pack("<Iiii", 1, four_cc("OStP"), 3, 2) + struct.pack("<Q", 16)
                + struct.pack("<iI2f", 1, 2, 0.7, 0.125))
    assert unit.get_state() == expected


@pytest.mark.parametrize("variant", STATE_VARIANTS)
def test_state_loaded_into_a_fresh_instance_renders_the_same(rack, make_unit, variant):
    updates = []
    rack.gui_callback = lambda name, *args: updates.append(name)
    signal = noise()
    source = make_unit(variant)
    source.program = 2
    source.parameter_value(index=0, value=0.31)
    state = source.get_state()
    expected = render(source, signal)

    fresh = make_unit(variant)
    assert not np.array_equal(render(make_unit(variant), signal), expected)
    read_back = fresh.set_state(state)
    assert read_back == pytest.approx([0.31, 0.8], abs=1e-6)
    assert parameters(fresh) == pytest.approx(parameters(source), abs=1e-6)
    assert fresh.program == 2
    assert np.array_equal(render(fresh, signal), expected)
    # The calling variants told the host about the new values while their state
    # was set (audioMasterUpdateDisplay from a thread of their own): answered.
    assert ("audioMasterUpdateDisplay" in updates) == variant.endswith("_calls")


def test_state_of_another_plugin(make_unit, plugin):
    params_state = make_unit("state_params").get_state()
    legacy = make_unit("state_legacy_names")
    with pytest.raises(ValueError) as caught:
        legacy.set_state(params_state)
    assert str(caught.value) == (
        "set_state: the state belongs to the plug-in with unique id %d, not to plug-in "
        "'Orvo Test Legacy Names' (%s) (unique id %d): pass force=True to load it anyway"
        % (four_cc("OStP"), plugin("state_legacy_names"), four_cc("OStL")))
    assert legacy.set_state(params_state, force=True) == pytest.approx([0.5, 0.0])
    # A chunk cannot go to a plug-in without chunks, forced or not.
    with pytest.raises(ValueError, match="holds a chunk, but plug-in 'Orvo Test Legacy Names'"):
        legacy.set_state(make_unit("state_chunk").get_state(), force=True)
    # Another parameter count: refused, or with force the ones both have.
    gain = make_unit("gain")
    gain.parameter_value(index=0, value=0.125)
    gain_state = gain.get_state()
    as_legacy = gain_state[:8] + struct.pack("<i", four_cc("OStL")) + gain_state[12:]
    with pytest.raises(ValueError, match="holds 8 parameters, plug-in 'Orvo Test Legacy Names'.* has 2"):
        legacy.set_state(as_legacy)
    assert legacy.set_state(gain_state, force=True) == pytest.approx([0.125, 1.0])


def test_state_of_another_version_is_loaded_with_a_warning(make_unit):
    logger = RecordingLogger()
    unit = make_unit("state_params", logger=logger)
    state = bytearray(make_unit("state_params").get_state())
    state[12:16] = struct.pack("<i", 2)
    unit.set_state(bytes(state))
    assert ("warning", "set_state: the state was saved by version 2 of plug-in 'Orvo Test Programs' "
                       "(%s), which is now version 3" % unit.path_to_lib) in logger.records


@pytest.mark.parametrize("damage, message", [
    (lambda s: s[:27], "does not start with ORVS and a 28-byte header"),
    (lambda s: b"ORVX" + s[4:], "does not start with ORVS"),
    (lambda s: s[:4] + struct.pack("<I", 2) + s[8:], "format version 2 is not the supported version 1"),
    (lambda s: s[:-1], "payload size 16 does not match the 15 bytes after the header"),
    (lambda s: s + b"\0", "payload size 16 does not match the 17 bytes"),
    (lambda s: s[:16] + struct.pack("<I", 7) + s[20:], "kind 7 is neither 1 (chunk) nor 2 (parameters)"),
    (lambda s: s[:32] + struct.pack("<I", 3) + s[36:], "announces 3 parameters but holds 2"),
    (lambda s: s[:20] + struct.pack("<Q", 4) + s[28:32], "parameter payload of 4 bytes is shorter than 8"),
])
def test_damaged_states_are_refused(make_unit, damage, message):
    unit = make_unit("state_params")
    unit.parameter_value(index=0, value=0.75)
    state = make_unit("state_params").get_state()
    with pytest.raises(ValueError) as caught:
        unit.set_state(damage(state))
    assert str(caught.value).startswith("set_state: the data cannot be loaded: ")
    assert message in str(caught.value)
    assert unit.parameter_value(index=0) == 0.75


@pytest.mark.parametrize("value, shown", [(float("nan"), "nan"), (5.0, "5"), (-1e30, "-1e+30")])
def test_values_outside_the_normalised_range_are_refused_unless_forced(make_unit, value, shown):
    unit = make_unit("state_params")
    unit.parameter_value(index=0, value=0.75)
    state = bytearray(make_unit("state_params").get_state())
    state[40:44] = struct.pack("<f", value)                  # parameter 1, "Tone"
    with pytest.raises(ValueError) as caught:
        unit.set_state(bytes(state))
    assert str(caught.value) == ("set_state: parameter 1 ('Tone') of the state holds %s, outside the normalised "
                                 "range 0..1 (the state is damaged): pass force=True to load it anyway" % shown)
    assert unit.parameter_value(index=0) == 0.75             # nothing was given to the plug-in
    unit.set_state(bytes(state), force=True)
    assert unit.parameter_value(index=0) == 0.5


def test_closed_unit_refuses_state_calls(make_unit):
    unit = make_unit("state_chunk")
    state = unit.get_state()
    unit._dispatch_to_c_plugin(1, 0, 0, 0, 0.0)  # effClose
    calls = [unit.get_state, lambda: unit.set_state(state), unit.get_chunk, unit.program_names,
             lambda: unit.program, lambda: setattr(unit, "program", 0)]
    for call in calls:
        with pytest.raises(RuntimeError, match="closed"):
            call()


# ---------------------------------------------------------------- real plug-ins


REAL_SETTINGS = {
    # key: {parameter name: normalised value}
    "lsp_compressor": {"al": 0.25, "cr": 0.6, "mk": 0.7},
    "zam_comp": {"Threshold": 0.6, "Ratio": 0.4, "Makeup": 0.3},
}


@pytest.mark.real
@pytest.mark.parametrize("key, chunk", [("lsp_compressor", True), ("zam_comp", False)])
def test_real_plugin_state_round_trip(real_plugin, key, chunk):
    host = EffectRack(44100, 512)
    source = EffectUnit(host, real_plugin(key), 44100, 512)
    assert bool(source.flags & 32) == chunk
    for name, value in REAL_SETTINGS[key].items():
        source.parameter_value(name=name, value=value)
    state = source.get_state()
    fresh = EffectUnit(host, real_plugin(key), 44100, 512)
    signal = noise(44100)
    baseline = render(fresh, signal)
    fresh = EffectUnit(host, real_plugin(key), 44100, 512)
    fresh.set_state(state)
    assert parameters(fresh) == pytest.approx(parameters(source), abs=1e-6)
    expected = render(source, signal)
    assert not np.array_equal(baseline, expected)
    assert np.array_equal(render(fresh, signal), expected)
    del source, fresh
    gc.collect()


@pytest.mark.real
def test_zam_program_names(real_plugin):
    unit = EffectUnit(EffectRack(44100, 512), real_plugin("zam_eq2"))
    assert unit.programs_num == 1
    assert unit.program_names() == ["Default"] and unit.program_name == "Default"
    unit.program = 0
    assert unit.program == 0


def test_a_never_resumed_unit_is_resumed_around_the_chunk_request(make_unit):
    """JUCE builds serialise garbage unless resumed: the request is wrapped in
    effMainsChanged 1 / 0, and the unit still counts as never resumed."""
    unit = make_unit("state_chunk")
    bank = unit.get_chunk()
    assert bank == unit.get_chunk()
    unit.process(noise(64))                       # not taken for a suspended unit
    unit._dispatch_to_c_plugin(12, 0, 1, 0, 0.0)  # resumed by the caller: left as it is
    assert unit.get_chunk() == bank
    unit.process(noise(64))
    unit._dispatch_to_c_plugin(12, 0, 0, 0, 0.0)
    unit.get_chunk()
    with pytest.raises(RuntimeError, match="resume it"):
        unit.process(noise(64))

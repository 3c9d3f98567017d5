"""EffectUnit: loading, the host binding and the trampoline (seen from the probe
plug-in), properties, texts, own buffers and block processing."""
import ctypes
import gc
import logging
import os
import re
import shutil
import struct
import threading

import numpy as np
import pytest

import orvo_vst._effect_unit_native as unit_native  # holds the construction host, _init_host
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.vst_exceptions import EffectUnitLoadException

from conftest import RecordingLogger, four_cc

CONTEXT = "orvo_vst.effect_unit._c_host_callback"
INDEX_MESSAGE = "Parameter [{}] index is out of range - [0..{}]"   # the last valid index
DOUBLE_MESSAGE = "Plugin does not support the double precision."

# host opcodes
VERSION, CURRENT_ID, IDLE = 1, 2, 3
SAMPLE_RATE, BLOCK_SIZE, VENDOR_STRING = 16, 17, 32


def channels(count, frames=64, dtype=np.float32, seed=0):
    """`count` blocks of distinct samples and their addresses."""
    rng = np.random.default_rng(seed)
    arrays = [rng.standard_normal(frames).astype(dtype) for _ in range(count)]
    return arrays, [a.ctypes.data for a in arrays]


def sentinels(count, frames=64, dtype=np.float32):
    arrays = [np.full(frames, -7.0, dtype=dtype) for _ in range(count)]
    return arrays, [a.ctypes.data for a in arrays]


def block_view(address, frames):
    return np.ctypeslib.as_array((ctypes.c_float * frames).from_address(address)).copy()


def collect():
    gc.collect()
    gc.collect()


@pytest.fixture
def make_unit(rack, plugin):
    """make_unit("gain", **options) -> EffectUnit on the `rack` host."""

    def make(variant, *args, **kwargs):
        return EffectUnit(rack, plugin(variant), *args, **kwargs)

    return make


@pytest.fixture
def gain(make_unit):
    return make_unit("gain")


@pytest.fixture
def probe(probe_lib):
    return probe_lib("probe")


# ---------------------------------------------------------------- loading


def test_load_errors_with_their_messages(rack, plugin, plugins_dir, tmp_path):
    not_a_library = tmp_path / "text.so"
    not_a_library.write_text("not a shared library")
    missing = str(plugins_dir / "missing.so")
    cases = [
        (missing, re.escape("VST dll file - [%s] not found!" % missing)),
        (str(plugins_dir), re.escape("VST dll file - [%s] not found!" % plugins_dir)),
        (str(not_a_library), r"null pointer when loading a DLL\. Error code = \d+ \S.*"),
        (plugin("no_entry"),
         r"null pointer when obtaining an address of the entry function\. Error code = \d+ \S.*"),
        (plugin("null_entry"), re.escape("Load the VST dll are failed!")),
        (plugin("bad_magic"), re.escape('VST "magic number" is wrong!')),
    ]
    binds_before = dict(EffectUnit._host_binds)
    for path, message in cases:
        with pytest.raises(EffectUnitLoadException) as raised:
            EffectUnit(rack, path)
        assert len(raised.value.args) == 1
        assert re.fullmatch(message, raised.value.args[0]), raised.value.args[0]
    assert EffectUnit._host_binds == binds_before, "a failed load binds nothing"


def test_load_error_explains_what_the_loader_said(rack, tmp_path):
    broken = tmp_path / "broken.so"
    broken.write_bytes(b"\x7fELF truncated")
    with pytest.raises(EffectUnitLoadException) as raised:
        EffectUnit(rack, str(broken))
    assert str(broken) in raised.value.args[0]


def test_path_without_folder_opens_the_file_in_the_working_folder(rack, plugin, tmp_path,
                                                                   monkeypatch):
    shutil.copy(plugin("gain"), tmp_path / "gain.so")
    # A file named like a system library: the loader must open this file, not
    # search its library path and find the system's libm.
    (tmp_path / "libm.so.6").write_text("not a shared library")
    monkeypatch.chdir(tmp_path)
    unit = EffectUnit(rack, "gain.so")
    assert unit.name == "Orvo Test Gain"
    assert unit.path_to_lib == "gain.so"
    with pytest.raises(EffectUnitLoadException, match=r"^null pointer when loading a DLL\. "):
        EffectUnit(rack, "libm.so.6")


def test_path_with_blanks_and_non_ascii_letters(rack, plugin, tmp_path):
    target = tmp_path / "g\u00e4in \u00fcnit" / "G\u00e4in Pl\u00fcg.so"
    target.parent.mkdir()
    shutil.copy(plugin("gain"), target)
    unit = EffectUnit(rack, str(target))
    assert unit.name == "Orvo Test Gain"
    assert unit.path_to_lib == str(target)


def test_load_vst_dll_returns_a_new_record_or_raises(gain, plugin, plugins_dir):
    address = gain._load_vst_dll(plugin("passthrough"))
    assert isinstance(address, int) and address not in (0, gain.instance)
    assert ctypes.string_at(address, 4) == b"PtsV"
    with pytest.raises(EffectUnitLoadException, match="^Load the VST dll are failed!$"):
        gain._load_vst_dll(plugin("null_entry"))
    with pytest.raises(EffectUnitLoadException, match=r"not found!$"):
        gain._load_vst_dll(str(plugins_dir / "missing.so"))


def test_relative_path_with_folder_is_kept_as_given(rack, plugin, plugins_dir, monkeypatch):
    monkeypatch.chdir(plugins_dir.parent)
    relative = os.path.join(plugins_dir.name, "gain.so")
    unit = EffectUnit(rack, relative)
    assert unit.path_to_lib == relative
    assert unit.unique_id == four_cc("OGai")


def test_legacy_main_entry_point(rack, plugin, probe_lib):
    legacy = probe_lib("probe_main_only")
    calls_before = legacy.entry_result(2)
    unit = EffectUnit(rack, plugin("probe_main_only"))
    assert unit.unique_id == four_cc("OPmn")
    assert unit.name == "Orvo Test Probe"
    assert legacy.entry_result(2) == calls_before + 1
    assert legacy.entry_result(0) == 2400


def test_zero_parameter_plugin_opens(make_unit):
    unit = make_unit("zero_params")
    assert unit.parameters_num == 0
    assert unit.name == "Zero Params"
    assert unit.info().endswith("\nparameters num: 0\n")
    with pytest.raises(AssertionError) as raised:
        unit.parameter_name(0)
    assert str(raised.value) == "Parameter [0] index is out of range - the plug-in has no parameters"


@pytest.mark.parametrize("max_channels, error, message", [
    (-1, OverflowError, "can't convert negative value to size_t"),
    ("16", TypeError, None),
])
def test_bad_max_channels(make_unit, max_channels, error, message):
    with pytest.raises(error) as raised:
        make_unit("gain", max_channels=max_channels)
    if message:
        assert str(raised.value) == message


@pytest.mark.parametrize("args, kwargs, events", [
    ((), {}, "open;samplerate:44100;blocksize:1024;"),
    ((48000.5, 333), {}, "open;samplerate:48000.5;blocksize:333;"),
    ((), {"sample_rate": 96000, "block_size": 64, "max_channels": 4},
     "open;samplerate:96000;blocksize:64;"),
])
def test_construction_opens_the_plugin_and_closing_finalises(rack, plugin, probe, args, kwargs,
                                                              events):
    collect()
    probe.reset_events()
    unit = EffectUnit(rack, plugin("probe"), *args, **kwargs)
    assert probe.events() == events, "only effOpen, the sample rate and the block size"
    address, uid = unit.instance, unit.unique_id
    assert EffectUnit._host_binds[address] is rack
    assert unit_native._init_host is None
    del unit
    collect()
    assert probe.events() == events + "close;uid:%d;" % uid
    assert address not in EffectUnit._host_binds


def test_finalising_a_unit_with_own_buffers_closes_it(rack, plugin, probe):
    collect()
    probe.reset_events()
    unit = EffectUnit(rack, plugin("probe"), self_buffers=True)
    uid = unit.unique_id
    unit.process_replacing(unit.in_buffers, unit.out_buffers, 1024)
    del unit
    collect()
    assert probe.events().endswith("close;uid:%d;" % uid)


# ---------------------------------------------------------------- properties

PROPERTIES = {
    "gain": dict(unique_id=four_cc("OGai"), version=1, name="Orvo Test Gain", vendor="Orvo Tests",
                 product="Gain Test Product", flags=4096, is_synth=False,
                 allows_double_precision=True, input_channels=2, output_channels=2,
                 programs_num=0, parameters_num=8),
    "nodouble": dict(unique_id=four_cc("OGnd"), flags=0, allows_double_precision=False,
                     is_synth=False, name="Orvo Test NoDouble"),
    "synth": dict(unique_id=four_cc("OSyn"), version=1, name="Orvo Test Synth",
                  vendor="Orvo Tests", product="Synth Test Product", flags=4352, is_synth=True,
                  allows_double_precision=True, input_channels=0, output_channels=2,
                  programs_num=0, parameters_num=1),
    "probe": dict(unique_id=four_cc("OPrb"), version=1, name="Orvo Test Probe",
                  vendor="Orvo Tests", product="Probe Test Product", flags=4096, is_synth=False,
                  allows_double_precision=True, input_channels=2, output_channels=2,
                  programs_num=0, parameters_num=1),
    "split4": dict(input_channels=2, output_channels=4, name="Orvo Test Split4"),
}


@pytest.mark.parametrize("variant", sorted(PROPERTIES))
def test_properties(make_unit, plugin, variant):
    unit = make_unit(variant)
    for name, expected in PROPERTIES[variant].items():
        value = getattr(unit, name)
        assert value == expected and type(value) is type(expected), name
    assert unit.instance == unit._instance and unit.instance != 0
    assert unit.path_to_lib == plugin(variant)
    assert unit.shell_unique_id == -1


def test_properties_have_no_setter(gain):
    for name in ("instance", "unique_id", "shell_unique_id", "version", "name", "vendor",
                 "product", "flags", "is_synth", "allows_double_precision", "input_channels",
                 "output_channels", "programs_num", "parameters_num", "path_to_lib",
                 "in_buffers", "out_buffers", "parameters_indexes_dict"):
        with pytest.raises(AttributeError):
            setattr(gain, name, 1)


def test_channel_counts_are_read_at_each_access(make_unit):
    unit = make_unit("changes_channels")
    assert (unit.input_channels, unit.output_channels) == (2, 2)
    in_arrays, inputs = channels(2)
    outs, outputs = sentinels(2)
    unit.process_replacing(inputs, outputs, 64)
    assert (unit.input_channels, unit.output_channels) == (4, 4)
    # The next call reads the new counts, not those of the call before: it wants
    # four outputs, and extends the two inputs to four in place.
    with pytest.raises(IndexError, match="output_channels holds 2 block addresses but the plug-in needs 4"):
        unit.process_replacing(inputs, outputs, 64)
    outs4, outputs4 = sentinels(4)
    unit.process_replacing(inputs, outputs4, 64)
    assert inputs == [inputs[0], inputs[1], inputs[0], inputs[1]]
    assert not (outs4[3] == -7.0).all()


def test_units_accept_new_attributes_and_keep_their_logger_options(make_unit):
    given = RecordingLogger()
    unit = make_unit("gain", logger=given, log_level="DEBUG")
    assert unit.logger is given
    unit.note = "mine"
    assert unit.note == "mine"
    assert make_unit("gain").logger.level == logging.WARNING
    assert make_unit("gain", log_level="DEBUG").logger.level == logging.DEBUG


@pytest.mark.parametrize("variant, reads", [
    ("text_no_nul", {"name": "A" * 1024, "vendor": "A" * 1024, "product": "A" * 1024,
                     "parameter_name": "A" * 1024, "parameter_label": "A" * 1024,
                     "parameter_display": "A" * 1024}),
    ("text_cp1252", {"name": "Caf\u00e9 \u00b5Verb", "vendor": "Orvo\u20ac",
                     "product": "Broken Test Product", "parameter_name": "Freq",
                     "parameter_label": "\u00b0"}),
    # Reads in this order: the text area is cleared before each request, so a
    # plug-in that writes nothing gives an empty text, not the previous one.
    ("ignores_vendor", {"name": "Quiet", "vendor": "", "product": ""}),
])
def test_texts_are_bounded_and_decoded(make_unit, variant, reads):
    unit = make_unit(variant)
    for what, expected in reads.items():
        value = getattr(unit, what)(0) if what.startswith("parameter_") else getattr(unit, what)
        assert value == expected, what


# ---------------------------------------------------------------- dispatch


@pytest.mark.parametrize("opcode", [6, 7, 8, 56])
@pytest.mark.parametrize("index", [8, -1, 2**20])
def test_parameter_opcodes_check_the_index(gain, opcode, index):
    with pytest.raises(AssertionError) as raised:
        gain._dispatch_to_c_plugin(opcode, index, 0, gain._c_string_buff, 0.0)
    assert str(raised.value) == INDEX_MESSAGE.format(index, 7)


@pytest.mark.parametrize("operation", [
    lambda u, i: u.parameter_name(i),
    lambda u, i: u.parameter_display(i),
    lambda u, i: u.parameter_label(i),
    lambda u, i: u.parameter_properties(i),
    # With a name, so that only the index is wrong; an index other than -1 wins over it.
    lambda u, i: u.parameter_value(index=i, name="Gain"),
    lambda u, i: u.parameter_value(index=i, name="Gain", value=0.5),
    lambda u, i: u.parameter_value(index=i, name="Gain", value=3, normalized=False, fullscale=30),
], ids=["name", "display", "label", "properties", "read", "write", "display write"])
@pytest.mark.parametrize("index", [8, -2])
def test_parameter_operations_check_the_index(gain, operation, index):
    with pytest.raises(AssertionError) as raised:
        operation(gain, index)
    assert str(raised.value) == INDEX_MESSAGE.format(index, 7)
    assert [gain.parameter_value(index=i) for i in range(8)] == \
        pytest.approx([0.5, 1.0, 0.6, 0.0, 0.5, 0.5, 0.2, 0.5]), "no parameter changed"


@pytest.mark.parametrize("index", [-0.5, 8.5, 7.9, 1.5])
def test_fractional_indexes_are_refused_as_given(gain, index):
    with pytest.raises(AssertionError) as raised:
        gain._dispatch_to_c_plugin(7, index, 0, gain._c_string_buff, 0.0)
    assert str(raised.value) == INDEX_MESSAGE.format(index, 7)
    with pytest.raises(AssertionError):
        gain.parameter_value(index=index)
    assert gain.parameter_value(index=7.0) == gain.parameter_value(index=7)


def test_other_opcodes_take_any_index(gain):
    assert gain._dispatch_to_c_plugin(45, 99, 0, gain._c_string_buff, 0.0) == 1
    assert ctypes.string_at(gain._c_string_buff) == b"Orvo Test Gain"


def test_dispatch_converts_its_arguments(rack, plugin, probe):
    unit = EffectUnit(rack, plugin("probe"))
    probe.reset_events()
    unit._dispatch_to_c_plugin(11, 0, 512.9, 0, 0.0)        # value truncated toward zero
    unit._dispatch_to_c_plugin(11.99, 0.5, -3.7, 0, 0)      # opcode and value truncated
    unit._dispatch_to_c_plugin(10, 0, 0, 0, 48000)          # an int as the float argument
    unit._dispatch_to_c_plugin(opcode=10, index=0, value=0, ptr=0, opt=0.1)  # narrowed to float32
    assert probe.events() == "blocksize:512;blocksize:-3;samplerate:48000;samplerate:0.1000000015;"


class Index:
    def __index__(self):
        return 45


@pytest.mark.parametrize("args, error, message", [
    (("45", 0, 0, 0, 0.0), TypeError, "an integer is required"),
    ((45, object(), 0, 0, 0.0), TypeError, "an integer is required"),
    ((45, 0, b"1", 0, 0.0), TypeError, "an integer is required"),
    ((45, 0, 0, "ptr", 0.0), TypeError, "an integer is required"),
    ((45, 0, 0, None, 0.0), TypeError, None),
    ((45, 0, 0, 0, "loud"), TypeError, None),
    ((2**31, 0, 0, 0, 0.0), OverflowError, None),
    ((-2**31 - 1, 0, 0, 0, 0.0), OverflowError, None),
    ((45, 2**31, 0, 0, 0.0), OverflowError, None),
    ((45, 0, 2**63, 0, 0.0), OverflowError, None),
    ((45, 0, 0, 2**64, 0.0), OverflowError, None),
    ((45, 0, 0, 0), TypeError, None),
])
def test_dispatch_argument_errors(gain, args, error, message):
    with pytest.raises(error) as raised:
        gain._dispatch_to_c_plugin(*args)
    if message:
        assert message in str(raised.value)


def test_dispatch_takes_objects_with_index(gain):
    assert gain._dispatch_to_c_plugin(Index(), 0, 0, gain._c_string_buff, 0.0) == 1


# Behaviour with assertions disabled (python -O), in a separate interpreter.
OPTIMISED_CASES = {
    "dispatch index": ("gain._dispatch_to_c_plugin(7, 8, 0, gain._c_string_buff, 0.0)",
                       ["IndexError", INDEX_MESSAGE.format(8, 7)]),
    "name index": ("gain.parameter_name(-1)", ["IndexError", INDEX_MESSAGE.format(-1, 7)]),
    "read index": ("gain.parameter_value(index=8)", ["IndexError", INDEX_MESSAGE.format(8, 7)]),
    "write index": ("gain.parameter_value(index=-2, value=0.5)",
                    ["IndexError", INDEX_MESSAGE.format(-2, 7)]),
    "no name or index": ("gain.parameter_value()", ["ParameterNotFound", "no parameter named None in VST [Orvo Test Gain]: give a parameter name (a str) or an index"]),
    "zero params": ("zero.parameter_label(0)", ["IndexError", "Parameter [0] index is out of range - the plug-in has no parameters"]),
}


@pytest.fixture(scope="module")
def optimised_outcomes(run_isolated):
    done, outcomes = run_isolated("""
        from orvo_vst.effect_rack import EffectRack
        from orvo_vst.effect_unit import EffectUnit
        import numpy as np
        host = EffectRack(44100)
        gain = EffectUnit(host, str(PLUGINS / "gain.so"))
        zero = EffectUnit(host, str(PLUGINS / "zero_params.so"))
        nodouble = EffectUnit(host, str(PLUGINS / "nodouble.so"))
        result = {name: outcome(lambda: eval(code)) for name, (code, _) in %r.items()}
        blocks = [np.zeros(16) for _ in range(4)]
        result["double without flag"] = outcome(lambda: nodouble.process_double_replacing(
            [b.ctypes.data for b in blocks[:2]], [b.ctypes.data for b in blocks[2:]], 16))
        result["values"] = [gain.parameter_value(index=i) for i in range(8)]
        result["optimize"] = sys.flags.optimize
        report(result)
    """ % {k: v for k, v in OPTIMISED_CASES.items()}, "-O")
    assert done.returncode == 0 and outcomes is not None, done.stderr
    assert outcomes["optimize"] == 1
    return outcomes


@pytest.mark.parametrize("case", sorted(OPTIMISED_CASES))
def test_checks_without_assertions_raise_index_error(optimised_outcomes, case):
    assert optimised_outcomes[case] == OPTIMISED_CASES[case][1]


def test_without_assertions_nothing_reaches_the_plugin(optimised_outcomes):
    assert optimised_outcomes["values"] == pytest.approx([0.5, 1.0, 0.6, 0.0, 0.5, 0.5, 0.2, 0.5])
    kind, _ = optimised_outcomes["double without flag"]
    assert kind != "ok", "a plug-in without processDoubleReplacing is never called through null"


# ---------------------------------------------------------------- own buffers


def test_synth_own_buffers(make_unit):
    unit = make_unit("synth", block_size=256, self_buffers=True)
    assert unit.in_buffers == []
    outputs = unit.out_buffers
    assert len(outputs) == 2 and len(set(outputs)) == 2
    assert all(isinstance(a, int) and a != 0 for a in outputs)
    for address in outputs:
        assert ctypes.string_at(address, 256 * 4) == bytes(256 * 4)
    assert unit.out_buffers is outputs and unit.in_buffers is unit.in_buffers
    unit.process_replacing(unit.in_buffers, outputs, 256)
    left, right = (block_view(a, 256) for a in outputs)
    assert np.array_equal(left, right)
    assert 0.45 < np.abs(left).max() <= 0.5  # a 440 Hz sine at volume 0.5


def test_gain_own_buffers_process_in_place(make_unit):
    unit = make_unit("gain", block_size=128, self_buffers=True)
    assert len(unit.in_buffers) == 2 and len(unit.out_buffers) == 2
    assert len(set(unit.in_buffers + unit.out_buffers)) == 4
    views = [np.ctypeslib.as_array((ctypes.c_float * 128).from_address(a))
             for a in unit.in_buffers]
    views[0][:] = np.arange(128, dtype=np.float32)
    views[1][:] = -np.arange(128, dtype=np.float32)
    unit.parameter_value(index=0, value=0.25)  # factor 0.5
    unit.process_replacing(unit.in_buffers, unit.out_buffers, 128)
    assert np.array_equal(block_view(unit.out_buffers[0], 128), np.arange(128) * 0.5)
    assert np.array_equal(block_view(unit.out_buffers[1], 128), -np.arange(128) * 0.5)


def test_without_own_buffers_there_are_none(make_unit):
    unit = make_unit("gain", self_buffers=False)
    assert unit.in_buffers is None and unit.out_buffers is None
    assert unit._in_out_self_buffers is False


# ---------------------------------------------------------------- host binding


def test_two_instances_each_reach_their_own_host(plugin, probe):
    host_a, host_b = EffectRack(44100, 256), EffectRack(48000, 512)
    unit_a = EffectUnit(host_a, plugin("probe"), 44100, 256)
    unit_b = EffectUnit(host_b, plugin("probe"), 48000, 512)
    assert unit_a.unique_id == unit_b.unique_id
    assert EffectUnit._host_binds[unit_a.instance] is host_a
    assert EffectUnit._host_binds[unit_b.instance] is host_b
    for unit, host in ((unit_a, host_a), (unit_b, host_b)):
        assert probe.call(unit.instance, SAMPLE_RATE) == host.sample_rate
        assert probe.call(unit.instance, BLOCK_SIZE) == host.block_size
    address_b = unit_b.instance
    del unit_a
    collect()
    assert EffectUnit._host_binds[address_b] is host_b
    assert probe.call(address_b, SAMPLE_RATE) == 48000
    input_arrays, inputs = channels(2, 512)
    output_arrays, outputs = sentinels(2, 512)
    unit_b.process_replacing(inputs, outputs, 512)
    seen = probe.results(address_b)
    assert (seen.sample_rate, seen.block_size, seen.time_info_address) == \
        (48000, 512, host_b._time_info)


@pytest.mark.parametrize("kwargs, entry_current_id", [({"shell_uid": 4321}, 4321), ({}, 0)])
def test_entry_point_calls_reach_the_host_under_construction(monkeypatch, plugin, probe,
                                                             kwargs, entry_current_id):
    original = EffectRack.host_callback
    seen = []

    def spy(host, plugin_address, opcode, *rest):
        seen.append((host, plugin_address, opcode))
        return original(host, plugin_address, opcode, *rest)

    monkeypatch.setattr(EffectRack, "host_callback", spy)
    host = EffectRack(44100)
    host.shell_uid = 55
    unit = EffectUnit(host, plugin("probe"), **kwargs)
    assert seen[:2] == [(host, 0, VERSION), (host, 0, CURRENT_ID)]
    assert probe.entry_result(0) == 2400
    assert probe.entry_result(1) == entry_current_id
    assert host.shell_uid == kwargs.get("shell_uid", -1)
    assert unit.shell_unique_id == kwargs.get("shell_uid", -1)
    assert unit_native._init_host is None


def test_null_effect_calls_at_entry_reach_the_host(run_isolated):
    done, seen = run_isolated("""
        import ctypes, struct
        from orvo_vst.effect_rack import EffectRack
        from orvo_vst.effect_unit import EffectUnit
        problems = []
        sys.unraisablehook = lambda u: problems.append(repr(u.exc_value))
        host = EffectRack(44100)
        host.sample_position = 64
        unit = EffectUnit(host, str(PLUGINS / "null_effect_calls.so"))
        record = ctypes.string_at(host._time_info, 88)
        report({"name": unit.name, "problems": problems,
                "time": list(struct.unpack_from("<dd", record)),
                "flags": struct.unpack_from("<i", record, 84)[0]})
    """)
    assert done.returncode == 0, done.stderr
    assert seen == {"name": "Broken null_effect_calls", "problems": [], "time": [64.0, 44100.0],
                    "flags": 2}


@pytest.mark.parametrize("shell_uid", [0x0BADF00D, -5])
def test_shell_id_reaches_a_shell_plugin(plugin, probe_lib, shell_uid):
    shell = probe_lib("probe_shell")
    host = EffectRack(44100)
    unit = EffectUnit(host, plugin("probe_shell"), shell_uid=shell_uid)
    assert unit.unique_id == shell_uid
    assert unit.shell_unique_id == shell_uid
    assert EffectUnit._host_binds[unit.instance] is host
    in_arrays, inputs = channels(2)
    out_arrays, outputs = sentinels(2)
    unit.process_replacing(inputs, outputs, 64)
    assert shell.results(unit.instance).current_id == shell_uid
    assert "\nunique plugin ID: %d\n" % shell_uid in unit.info()


def test_shell_plugin_without_shell_id_keeps_its_own(make_unit):
    unit = make_unit("probe_shell")
    assert unit.unique_id == four_cc("OPsh")
    assert unit.shell_unique_id == -1


def test_calls_from_another_thread(rack, plugin, probe):
    unit = EffectUnit(rack, plugin("probe"))
    rack.logger = RecordingLogger()
    assert probe.call(unit.instance, SAMPLE_RATE, thread=True) == 44100
    assert probe.call(unit.instance, VERSION, thread=True) == 2400
    assert probe.call(unit.instance, CURRENT_ID, thread=True) == unit.unique_id
    text = ctypes.create_string_buffer(b"X" * 64, 64)
    assert probe.call(unit.instance, VENDOR_STRING, ptr=ctypes.addressof(text), thread=True) == 0
    assert text.raw[:9] == b"Orvo Lab\0"
    assert probe.call(unit.instance, IDLE, thread=True) == -1
    assert rack.logger.records == [("warning", "[ 3 ] OPCODE is NOT supported by HOST")]


def test_constructions_in_threads_bind_their_own_hosts(plugin):
    built = {}

    def build(k):
        host = EffectRack(44100)
        built[k] = (host, [EffectUnit(host, plugin("probe_shell"), shell_uid=1000 + k)
                           for _ in range(5)])

    threads = [threading.Thread(target=build, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(built) == [0, 1, 2, 3]
    for k, (host, units) in built.items():
        for unit in units:
            assert unit.unique_id == 1000 + k
            assert EffectUnit._host_binds[unit.instance] is host
    assert unit_native._init_host is None


@pytest.mark.parametrize("method, dtype", [("process_replacing", np.float32),
                                           ("process_double_replacing", np.float64)])
def test_host_answers_seen_by_the_plugin_while_processing(plugin, probe, method, dtype):
    host = EffectRack(48000, 512)
    host.logger = RecordingLogger()
    host.sample_position = 4096
    unit = EffectUnit(host, plugin("probe"), 48000, 512)
    ins, inputs = channels(2, 512, dtype)
    outs, outputs = sentinels(2, 512, dtype)
    getattr(unit, method)(inputs, outputs, 512)
    seen = probe.results(unit.instance)
    assert (seen.version, seen.current_id, seen.sample_rate, seen.block_size,
            seen.process_level, seen.vendor_version, seen.can_do_offline,
            seen.can_do_receive_events, seen.idle) == \
        (2400, unit.unique_id, 48000, 512, 4, 1, 0, 1, -1)
    assert seen.time_info_address == host._time_info
    assert bytes(seen.time_info) == \
        struct.pack("<dd", 4096.0, 48000.0) + bytes(68) + struct.pack("<i", 2)
    assert (seen.vendor_string_answer, seen.product_string_answer) == (0, 0)
    assert bytes(seen.vendor) == b"Orvo Lab\0" + b"X" * 55
    assert bytes(seen.product) == b"Orvo-VST\0" + b"X" * 55
    assert (seen.last_frames, seen.process_calls, seen.frames_total) == (512, 1, 512)
    assert host.logger.records == [("warning", "[ 3 ] OPCODE is NOT supported by HOST")]
    for out, source in zip(outs, ins):
        assert np.array_equal(out, source)


def test_automation_from_the_plugin_writes_its_parameter(make_unit):
    unit = make_unit("probe_automate")
    assert unit.parameter_value(index=0) == 0.5
    in_arrays, inputs = channels(2)
    out_arrays, outputs = sentinels(2)
    unit.process_replacing(inputs, outputs, 64)
    assert unit.parameter_value(index=0) == 0.75


def test_a_plugin_reporting_the_write_back_is_written_once(make_unit, unraisables):
    # probe_echo reports every change of its parameter with audioMasterAutomate,
    # also the change the host's write-back makes: that report is not written again.
    unit = make_unit("probe_echo")
    unit.parameter_value(index=0, value=0.3)
    assert unit.parameter_value(index=0) == pytest.approx(0.3)
    assert unraisables == []


def test_a_plugin_waiting_for_its_own_thread_that_calls_the_host(run_isolated):
    # probe_waits calls its host from a thread of its own and waits for it, at entry,
    # on effOpen and on effGetEffectName: the host must answer while it waits
    # (run in a child process, so a deadlock fails the test by its timeout).
    done, seen = run_isolated("""
        import ctypes
        from orvo_vst.effect_rack import EffectRack
        from orvo_vst.effect_unit import EffectUnit
        path = str(PLUGINS / "probe_waits.so")
        lib = ctypes.CDLL(path)
        lib.probe_entry_result.restype = ctypes.c_int64
        unit = EffectUnit(EffectRack(48000), path, 48000)
        name = unit.name
        report([lib.probe_entry_result(0), name])
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert seen == [2400, "Orvo Test Probe"]


# ---------------------------------------------------------------- the trampoline


def raise_lookup(*args):
    raise LookupError("no such host")


BAD_ANSWERS = {
    "not a pair": (lambda *args: 5, TypeError),
    "three items": (lambda *args: (1, None, 3), ValueError),
    "one item": (lambda *args: (1,), ValueError),
    "result not a number": (lambda *args: ("many", None), TypeError),
    "result None": (lambda *args: (None, None), TypeError),
    "raises": (raise_lookup, LookupError),
}


@pytest.mark.parametrize("thread", [False, True], ids=["same thread", "other thread"])
@pytest.mark.parametrize("case", sorted(BAD_ANSWERS))
def test_bad_host_answers_are_reported_and_answer_zero(monkeypatch, unraisables, capsys, rack,
                                                       plugin, probe, case, thread):
    unit = EffectUnit(rack, plugin("probe"))
    answer, error = BAD_ANSWERS[case]
    monkeypatch.setattr(EffectRack, "host_callback", answer)
    assert probe.call(unit.instance, SAMPLE_RATE, thread=thread) == 0
    [report] = unraisables
    assert report.object == CONTEXT
    assert report.exc_type is error
    assert error.__name__ in capsys.readouterr().err, "the error is printed too"


def test_call_without_a_host_is_reported(unraisables, rack, plugin, probe):
    EffectUnit(rack, plugin("probe"))  # the probe keeps the callback of its last entry
    assert probe.call(None, VERSION) == 0, "no record and no construction: no host"
    [report] = unraisables
    assert report.object == CONTEXT
    assert report.exc_type is TypeError


@pytest.mark.parametrize("answer, expected", [
    ([7, None], 7),
    ((7.9, None), 7),
    ((-7.9, None), -7),
    ((2**40, None), 2**40),
    ((True, None), 1),
    ("ab", None),  # any iterable of exactly two items; "a" is not a number: reported
])
def test_host_answers_are_unpacked_and_converted(monkeypatch, unraisables, rack, plugin, probe,
                                                  answer, expected):
    unit = EffectUnit(rack, plugin("probe"))
    monkeypatch.setattr(EffectRack, "host_callback", lambda *args: answer)
    result = probe.call(unit.instance, 99)
    if expected is None:
        assert result == 0 and unraisables[0].exc_type is TypeError
    else:
        assert result == expected and unraisables == []


def test_host_callback_receives_the_plugin_call(monkeypatch, rack, plugin, probe):
    unit = EffectUnit(rack, plugin("probe"))
    received = []

    def record(*args):
        received.append(args)
        return (3, b"hi")

    monkeypatch.setattr(EffectRack, "host_callback", record)
    text = ctypes.create_string_buffer(b"abc\0def", 16)
    assert probe.call(unit.instance, 99, 7, -3, ctypes.addressof(text), 0.5) == 3
    assert received[-1] == (rack, unit.instance, 99, 7, -3, b"abc", 0.5)
    assert text.raw[:5] == b"hic\0d", "exactly the bytes of the data, nothing added"
    assert probe.call(unit.instance, 99) == 3, "data for a null pointer is not copied"
    assert received[-1][5] == 0
    long_text = ctypes.create_string_buffer(b"B" * 2000, 2000)
    probe.call(unit.instance, 99, ptr=ctypes.addressof(long_text))
    assert received[-1][5] == b"B" * 1024, "the text at ptr is read at most 1024 bytes"


def test_records_without_binding_reach_the_construction_host(unraisables, rack, plugin, probe):
    unit = EffectUnit(rack, plugin("probe"))
    stale = unit.instance
    del unit
    collect()
    other = EffectRack(22050)
    unit_native._init_host = other  # as while a construction is in progress
    assert probe.call(stale, SAMPLE_RATE) == 22050
    unit_native._init_host = None
    assert probe.call(stale, SAMPLE_RATE) == 0
    [report] = unraisables
    assert (report.object, report.exc_type) == (CONTEXT, TypeError)


def test_trampoline_uses_the_class_host_callback(plugin, probe):
    class OwnRack(EffectRack):
        def host_callback(self, *args):
            return (99, None)

    host = OwnRack(44100)
    host.host_callback = lambda *args: (98, None)
    unit = EffectUnit(host, plugin("probe"))
    assert probe.call(unit.instance, SAMPLE_RATE) == 44100


# ---------------------------------------------------------------- block processing


@pytest.mark.parametrize("method, dtype", [("process_replacing", np.float32),
                                           ("process_double_replacing", np.float64)])
@pytest.mark.parametrize("variant, given, padded", [
    ("passthrough", [0], [0, 0]),
    ("passthrough4", [0], [0, 0, 0, 0]),
    ("passthrough4", [0, 1], [0, 1, 0, 1]),
    ("passthrough4", [0, 1, 2], [0, 1, 2, 0]),
    ("passthrough", [0, 1, 2], [0, 1, 2]),   # long enough: untouched, the extra is ignored
    ("in1out2", [1, 0], [1, 0]),
])
def test_input_padding(make_unit, method, dtype, variant, given, padded):
    unit = make_unit(variant)
    arrays, addresses = channels(3, 64, dtype)
    inputs = [addresses[k] for k in given]
    outs, outputs = sentinels(unit.output_channels, 64, dtype)
    getattr(unit, method)(inputs, outputs, 64)
    assert inputs == [addresses[k] for k in padded]
    for channel, out in enumerate(outs):
        source = padded[min(channel, unit.input_channels - 1)]
        assert np.array_equal(out, arrays[source]), channel
    getattr(unit, method)(inputs, outputs, 64)
    assert inputs == [addresses[k] for k in padded], "a padded list stays as it is"


def test_padding_a_list_subclass(make_unit):
    class Channels(list):
        pass

    unit = make_unit("passthrough4")
    arrays, addresses = channels(2)
    inputs = Channels(addresses)
    out_arrays, outputs = sentinels(4)
    unit.process_replacing(inputs, outputs, 64)
    assert list(inputs) == addresses * 2


@pytest.mark.parametrize("inputs, outputs, block_len, error", [
    ([], "ok", 64, IndexError),                 # nothing to repeat
    (("a",), "ok", 64, AttributeError),         # a tuple cannot grow
    ("ok", ["a"], 64, IndexError),              # one output list entry short
    ("ok", None, 64, TypeError),                # a unit without own buffers' out_buffers
    ("ok", ["a", "x"], 64, TypeError),          # an entry that is no integer
    ("ok", ["a", 2**64], 64, OverflowError),
    (["a", 1.5], "ok", 64, TypeError),
    ("ok", "ok", 2**31, OverflowError),
    ("ok", "ok", "64", TypeError),
])
def test_processing_errors_come_before_the_plugin_is_called(rack, plugin, probe, inputs,
                                                             outputs, block_len, error):
    unit = EffectUnit(rack, plugin("probe"))
    ins, in_addresses = channels(2)
    outs, out_addresses = sentinels(2)

    def resolve(given, addresses):
        if given == "ok":
            return list(addresses)
        if isinstance(given, (list, tuple)):
            return type(given)(addresses[0] if item == "a" else item for item in given)
        return given

    given_inputs = resolve(inputs, in_addresses)
    before = list(given_inputs)
    with pytest.raises(error):
        unit.process_replacing(given_inputs, resolve(outputs, out_addresses), block_len)
    assert probe.results(unit.instance).process_calls == 0
    if inputs != "ok":
        assert list(given_inputs) == before
    for out in outs:
        assert (out == -7.0).all()


def test_processing_one_unit_from_several_threads(rack, plugin, probe):
    unit = EffectUnit(rack, plugin("probe"))
    failures = []

    def work(seed):
        ins, inputs = channels(2, 128, seed=seed)
        outs, outputs = sentinels(2, 128)
        for _ in range(100):
            unit.process_replacing(inputs, outputs, 128)
            if not all(np.array_equal(o, i) for o, i in zip(outs, ins)):
                failures.append(seed)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    seen = probe.results(unit.instance)
    assert (seen.process_calls, seen.frames_total) == (400, 400 * 128)


def test_plugin_without_inputs_is_still_called(make_unit):
    unit = make_unit("synth")
    outs, outputs = sentinels(2)
    unit.process_replacing([], outputs, 64)
    assert not (outs[0] == -7.0).any()


@pytest.mark.parametrize("method, dtype", [("process_replacing", np.float32),
                                           ("process_double_replacing", np.float64)])
def test_block_length_zero_returns_without_calling_the_plugin(rack, plugin, probe, method, dtype):
    """Some plug-ins crash on an empty block (a memset of a negative size):
    a block of no frames has nothing to produce and never reaches them."""
    unit = EffectUnit(rack, plugin("probe"))
    in_arrays, inputs = channels(2, dtype=dtype)
    outs, outputs = sentinels(2, dtype=dtype)
    getattr(unit, method)(inputs, outputs, 0)
    getattr(unit, method)(inputs, outputs, 16)
    seen = probe.results(unit.instance)
    assert (seen.process_calls, seen.last_frames) == (1, 16)
    assert all((out[16:] == -7.0).all() for out in outs)


@pytest.mark.parametrize("method, dtype", [("process_replacing", np.float32),
                                           ("process_double_replacing", np.float64)])
@pytest.mark.parametrize("gain_value", [0.5, 0.75, 0.0])
def test_gain_processing_in_both_precisions(gain, method, dtype, gain_value):
    gain.parameter_value(index=0, value=gain_value)
    ins, inputs = channels(2, 256, dtype, seed=3)
    outs, outputs = sentinels(2, 256, dtype)
    getattr(gain, method)(inputs, outputs, 256)
    factor = dtype(np.float32(2.0) * np.float32(gain_value))
    for out, source in zip(outs, ins):
        assert np.array_equal(out, source * factor)


def test_double_precision_needs_the_flag(make_unit):
    unit = make_unit("nodouble")
    arrays, addresses = channels(1, 64, np.float64)
    inputs = list(addresses)
    outs, outputs = sentinels(2, 64, np.float64)
    with pytest.raises(AssertionError) as raised:
        unit.process_double_replacing(inputs, outputs, 64)
    assert str(raised.value) == DOUBLE_MESSAGE
    assert inputs == addresses, "nothing is padded"
    assert all((out == -7.0).all() for out in outs)


@pytest.mark.parametrize("method", ["process_replacing", "process_double_replacing"])
def test_more_channels_than_max_channels_is_refused(make_unit, method):
    unit = make_unit("ch32", max_channels=16)
    arrays, addresses = channels(1)
    inputs = list(addresses)
    outs, outputs = sentinels(32)
    with pytest.raises(ValueError) as raised:
        getattr(unit, method)(inputs, outputs, 16)
    assert "32" in str(raised.value) and "16" in str(raised.value)
    assert inputs == addresses, "refused before anything is written"
    assert all((out == -7.0).all() for out in outs)


def test_thirty_two_channels_with_room_for_them(make_unit):
    unit = make_unit("ch32", max_channels=32)
    ins, inputs = channels(32, 32)
    outs, outputs = sentinels(32, 32)
    unit.process_replacing(inputs, outputs, 32)
    assert all(np.array_equal(o, i) for o, i in zip(outs, ins))


def test_risky_plugins_and_arguments_never_crash(run_isolated):
    done, outcomes = run_isolated("""
        import gc
        import numpy as np
        from orvo_vst.effect_rack import EffectRack
        from orvo_vst.effect_unit import EffectUnit
        problems = []
        sys.unraisablehook = lambda u: problems.append(repr(u.exc_value))
        host = EffectRack(44100)
        path = lambda name: str(PLUGINS / (name + ".so"))
        blocks = [np.zeros(64, dtype=np.float32) for _ in range(4)]
        ins, outs = [b.ctypes.data for b in blocks[:2]], [b.ctypes.data for b in blocks[2:]]
        result = {}
        null = EffectUnit(host, path("null_process"))
        result["null float"] = outcome(lambda: null.process_replacing(list(ins), outs, 64))
        result["null double"] = outcome(lambda: null.process_double_replacing(list(ins), outs, 64))
        result["huge max_channels"] = outcome(
            lambda: EffectUnit(host, path("gain"), max_channels=2**62))
        result["huge own blocks"] = outcome(
            lambda: EffectUnit(host, path("gain"), block_size=2**31, self_buffers=True))
        result["host None"] = outcome(lambda: EffectUnit(None, path("gain")))
        # Own buffers are freed by the counts at creation, whatever the plug-in reports later.
        changing = EffectUnit(host, path("changes_channels"), self_buffers=True, max_channels=4)
        changing.process_replacing(changing.in_buffers, changing.out_buffers, 64)
        result["counts after"] = [changing.input_channels, changing.output_channels,
                                  len(changing.in_buffers), len(changing.out_buffers)]
        # A plug-in closed by hand is never called again, not even by the finaliser.
        closed = EffectUnit(host, path("probe"))
        closed._dispatch_to_c_plugin(1, 0, 0, 0, 0.0)
        result["after close"] = outcome(lambda: closed.name)
        del changing, null, closed
        gc.collect()
        import ctypes
        events = ctypes.CDLL(path("probe"))
        events.probe_events.restype = ctypes.c_char_p
        result["probe events"] = events.probe_events().decode()
        result["problems"] = problems
        report(result)
    """)
    assert done.returncode == 0, done.stderr
    assert outcomes["null float"][0] not in ("ok", "SystemError")
    assert outcomes["null double"][0] not in ("ok", "SystemError")
    assert outcomes["huge max_channels"][0] == "MemoryError"
    assert outcomes["huge own blocks"][0] == "ValueError"   # block_size beyond 2**31-1 frames
    assert outcomes["host None"][0] in ("AttributeError", "TypeError")
    assert outcomes["counts after"] == [4, 4, 2, 2]
    assert outcomes["after close"][0] != "ok"
    assert outcomes["probe events"].count("close;") == 1
    assert outcomes["problems"] == []

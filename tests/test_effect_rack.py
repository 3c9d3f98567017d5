"""EffectRack: construction, attributes, the buffer helpers, the time record and
every answer of the host callback."""
import ctypes
import logging
import struct

import pytest

from orvo_vst.effect_rack import EffectRack

from conftest import RecordingLogger, four_cc

TIME_RECORD_SIZE = 88
UNSUPPORTED = "[ %s ] OPCODE is NOT supported by HOST"


def read_bytes(address, size):
    return ctypes.string_at(address, size)


def host_call(host, opcode, index=0, value=0, ptr=0, opt=0.0, plugin=0):
    """The host callback called as the trampoline calls it."""
    return EffectRack.host_callback(host, plugin, opcode, index, value, ptr, opt)


@pytest.fixture
def gain_unit(rack, plugin):
    from orvo_vst.effect_unit import EffectUnit

    return EffectUnit(rack, plugin("gain"))


# ---------------------------------------------------------------- construction


def test_defaults():
    host = EffectRack(48000)
    assert host.sample_rate == 48000
    assert host.block_size == 1024
    assert host.bpm == 120.0 and isinstance(host.bpm, float)
    assert host.sample_position == 0
    assert host.shell_uid == -1
    assert host.gui_callback is None
    assert host._process_chain_stop is False
    assert host.logger.level == logging.WARNING
    assert isinstance(host._time_info, int) and host._time_info != 0


def test_keywords_are_stored_and_logger_keyword_is_ignored():
    given_logger = object()
    callback = lambda *args: None  # noqa: E731
    host = EffectRack(44100, 512, shell_uid=1234, log_level="DEBUG", logger=given_logger,
                      gui_callback=callback, unknown_option="ignored")
    assert (host.sample_rate, host.block_size, host.shell_uid) == (44100, 512, 1234)
    assert host.gui_callback is callback
    assert host.logger is not given_logger
    assert host.logger.level == logging.DEBUG
    by_name = EffectRack(sample_rate=22050.5, block_size=64)
    assert (by_name.sample_rate, by_name.block_size) == (22050.5, 64)
    assert isinstance(by_name.sample_rate, float), "the sample rate is stored unchanged"


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {}, TypeError),                               # sample_rate is required
    ((44100, 1024, 3), {}, TypeError),                 # surplus positional argument
    ((44100,), {"log_level": "NOT-A-LEVEL"}, ValueError),  # what the logger refuses
])
def test_construction_errors(args, kwargs, error):
    with pytest.raises(error):
        EffectRack(*args, **kwargs)


def test_vst_version_on_class_and_instances(monkeypatch):
    host = EffectRack(44100)
    assert EffectRack.VST_VERSION == 2400 and host.VST_VERSION == 2400
    assert host_call(host, 1) == (2400, None)
    monkeypatch.setattr(EffectRack, "VST_VERSION", 2500)
    assert host.VST_VERSION == 2500
    assert host_call(host, 1) == (2500, None)


@pytest.mark.parametrize("value", [1234, 0, -1, 3.5, "shell", object(), None])
def test_shell_uid_stores_any_object_unchanged(value):
    host = EffectRack(44100)
    host.shell_uid = value
    assert host.shell_uid is value
    assert host._shell_uid is value


def test_instances_accept_new_attributes():
    host = EffectRack(44100)
    host.custom = [1, 2]
    host.sample_rate = 96000
    assert host.custom == [1, 2]
    assert host_call(host, 16) == (96000, None)


# ---------------------------------------------------------------- buffer helpers


@pytest.mark.parametrize("owner", ["class", "instance"])
def test_float_buffer_is_zero_filled(owner):
    helpers = EffectRack if owner == "class" else EffectRack(44100)
    for size in (4, 1000):
        address = helpers.allocate_float_buffer(size)
        try:
            assert isinstance(address, int) and address != 0
            assert read_bytes(address, size * 4) == bytes(size * 4)
        finally:
            helpers.free_buffer(address)


def test_double_buffer_holds_its_samples():
    address = EffectRack.allocate_double_buffer(4)
    try:
        view = (ctypes.c_double * 4).from_address(address)
        view[:] = [1.5, -2.25, 3.0, 1e300]
        assert list(view) == [1.5, -2.25, 3.0, 1e300]
    finally:
        EffectRack.free_buffer(address)


@pytest.mark.parametrize("count, copied", [(3, 12), (0, 0), (4, 16)])
def test_copy_buffer_counts_four_byte_samples(count, copied):
    source = ctypes.create_string_buffer(bytes(range(1, 17)), 16)
    target = ctypes.create_string_buffer(b"\xaa" * 16, 16)
    assert EffectRack.copy_buffer(ctypes.addressof(target), ctypes.addressof(source), count) is None
    assert target.raw == bytes(range(1, 17))[:copied] + b"\xaa" * (16 - copied)


def test_free_buffer_of_zero_does_nothing():
    assert EffectRack.free_buffer(0) is None
    assert EffectRack(44100).free_buffer(0) is None


def test_helpers_take_objects_with_index():
    class Four:
        def __index__(self):
            return 4

    address = EffectRack.allocate_float_buffer(Four())
    assert read_bytes(address, 16) == bytes(16)
    EffectRack.free_buffer(address)


# Bad arguments, each evaluated in a separate interpreter so that a crash fails
# the case instead of the session. `a` and `b` are valid 16-byte buffers.
BAD_HELPER_CALLS = {
    "float size negative": ("EffectRack.allocate_float_buffer(-1)", "ValueError"),
    "double size negative": ("EffectRack.allocate_double_buffer(-4)", "ValueError"),
    "float size float": ("EffectRack.allocate_float_buffer(1.5)", "TypeError"),
    "float size text": ("EffectRack.allocate_float_buffer('4')", "TypeError"),
    "double size None": ("EffectRack.allocate_double_buffer(None)", "TypeError"),
    "float size past int32": ("EffectRack.allocate_float_buffer(2**31)", "OverflowError"),
    "double size past int32": ("EffectRack.allocate_double_buffer(2**31)", "OverflowError"),
    "float size below int32": ("EffectRack.allocate_float_buffer(-2**31 - 1)", "OverflowError"),
    "float size huge": ("EffectRack.allocate_float_buffer(2**70)", "OverflowError"),
    "copy negative count": ("EffectRack.copy_buffer(a, b, -1)", "OverflowError"),
    "copy target text": ("EffectRack.copy_buffer('a', b, 1)", "TypeError"),
    "copy source float": ("EffectRack.copy_buffer(a, float(b), 1)", "TypeError"),
    "copy source None": ("EffectRack.copy_buffer(a, None, 1)", "TypeError"),
    "copy count float": ("EffectRack.copy_buffer(a, b, 1.0)", "TypeError"),
    "copy address huge": ("EffectRack.copy_buffer(2**64, b, 1)", "OverflowError"),
    "free text": ("EffectRack.free_buffer('0')", "TypeError"),
    "free float": ("EffectRack.free_buffer(0.0)", "TypeError"),
    "free address huge": ("EffectRack.free_buffer(2**64)", "OverflowError"),
    "free missing argument": ("EffectRack.free_buffer()", "TypeError"),
    "copy missing argument": ("EffectRack.copy_buffer(a, b)", "TypeError"),
    "float surplus argument": ("EffectRack.allocate_float_buffer(1, 2)", "TypeError"),
}


@pytest.fixture(scope="module")
def bad_helper_outcomes(run_isolated):
    done, outcomes = run_isolated("""
        import ctypes
        from orvo_vst.effect_rack import EffectRack
        CASES = %r
        target = ctypes.create_string_buffer(b"\\xaa" * 16, 16)
        source = ctypes.create_string_buffer(b"\\x01" * 16, 16)
        a, b = ctypes.addressof(target), ctypes.addressof(source)
        result = {}
        for name, (expression, _) in CASES.items():
            result[name] = outcome(lambda: eval(expression))
        result["target untouched"] = target.raw == b"\\xaa" * 16
        report(result)
    """ % BAD_HELPER_CALLS)
    assert done.returncode == 0 and outcomes is not None, done.stderr
    return outcomes


@pytest.mark.parametrize("case", sorted(BAD_HELPER_CALLS))
def test_bad_helper_arguments_raise_the_interpreter_errors(bad_helper_outcomes, case):
    kind, message = bad_helper_outcomes[case]
    assert kind == BAD_HELPER_CALLS[case][1], message


def test_bad_copy_arguments_leave_the_target_untouched(bad_helper_outcomes):
    assert bad_helper_outcomes["target untouched"] is True


def test_failed_allocations_raise_memory_error(run_isolated):
    done, outcomes = run_isolated("""
        import resource
        from orvo_vst.effect_rack import EffectRack
        size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                    if line.startswith("VmSize:"))
        limit = size + 256 * 2**20  # far below the 8 or 16 GiB asked for below
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        result = [outcome(lambda: EffectRack.allocate_float_buffer(2**31 - 1)),
                  outcome(lambda: EffectRack.allocate_double_buffer(2**31 - 1))]
        small = EffectRack.allocate_float_buffer(1024)
        EffectRack.free_buffer(small)
        report([kind for kind, _ in result])
    """)
    assert done.returncode == 0, done.stderr
    assert outcomes == ["MemoryError", "MemoryError"]


# ---------------------------------------------------------------- host callback


@pytest.mark.parametrize("opcode, ptr, expected", [
    (1, 0, (2400, None)),                       # audioMasterVersion
    (17, 0, (512, None)),                       # audioMasterGetBlockSize
    (16, 0, (48000.5, None)),                   # audioMasterGetSampleRate, as stored
    (33, 0, (0, b"Orvo-VST")),                  # audioMasterGetProductString
    (6, 0, (-1, None)),                         # audioMasterWantMidi
    (23, 0, (4, None)),                         # audioMasterGetCurrentProcessLevel: offline
    (37, b"offline", (0, None)),                # audioMasterCanDo
    (37, b"supportsOfflineProcessing:offline!", (0, None)),
    (37, b"nonofflineable", (0, None)),
    (37, b"receiveVstEvents", (1, None)),        # the host captures what a plug-in sends
    (37, b"sendVstMidiEvent", (1, None)),
    (37, b"Offline", (-1, None)),
    (37, b"", (-1, None)),
    (4, 0, (0, None)),                          # audioMasterPinConnected
    (13, 0, (0, None)),                         # audioMasterIOChanged
    (32, 0, (0, b"Orvo Lab")),                  # audioMasterGetVendorString
    (34, 0, (1, None)),                         # audioMasterGetVendorVersion
    (15, 0, (0, None)),                         # audioMasterSizeWindow without gui_callback
    (42, 0, (0, None)),                         # audioMasterUpdateDisplay without gui_callback
    (43, 0, (0, None)),                         # audioMasterBeginEdit
    (44, 0, (0, None)),                         # audioMasterEndEdit
    (1.0, 0, (2400, None)),                     # an opcode equal to 1 as a number
])
def test_answers_of_the_host_callback(opcode, ptr, expected):
    host = EffectRack(48000.5, 512)
    host.logger = RecordingLogger()
    answer = host_call(host, opcode, ptr=ptr)
    assert answer == expected
    assert type(answer) is tuple
    assert type(answer[0]) is type(expected[0])
    assert host.logger.records == [], "answered opcodes log nothing"
    assert host.host_callback(0, opcode, 0, 0, ptr, 0.0) == expected, "bound call is the same"


@pytest.mark.parametrize("opcode", [3, 8, 5, 99, -1, 2**40])
def test_unsupported_opcodes_answer_minus_one_and_warn(opcode):
    host = EffectRack(44100)
    host.logger = RecordingLogger()
    assert host_call(host, opcode, ptr=b"x") == (-1, None)
    assert host.logger.records == [("warning", UNSUPPORTED % opcode)]
    host_call(host, opcode)
    assert len(host.logger.records) == 2, "one warning per call"


def test_unsupported_opcode_warning_through_the_host_logger(caplog):
    host = EffectRack(44100)
    assert host_call(host, 3) == (-1, None)
    [record] = [r for r in caplog.records if r.name == host.logger.name]
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "[ 3 ] OPCODE is NOT supported by HOST"


@pytest.mark.parametrize("shell_uid, from_record, expected", [
    (-1, True, four_cc("OGai")),    # no shell id: the calling record's uniqueID
    (-1.0, True, four_cc("OGai")),  # equal to -1 as a number: no shell id
    (0, True, 0),
    (1234, True, 1234),
    (-1, False, 0),                 # no record (plug-in 0) and no shell id
    (777, False, 777),
])
def test_current_id(gain_unit, rack, shell_uid, from_record, expected):
    rack.shell_uid = shell_uid
    plugin = gain_unit.instance if from_record else 0
    assert host_call(rack, 2, plugin=plugin) == (expected, None)


def test_automate_writes_the_parameter_through_the_record(gain_unit, rack):
    assert host_call(rack, 0, index=1, opt=0.25, plugin=gain_unit.instance) == (0, None)
    assert gain_unit.parameter_value(index=1) == 0.25
    host_call(rack, 0, index=0, opt=0.1, plugin=gain_unit.instance)
    assert gain_unit.parameter_value(index=0) == struct.unpack("f", struct.pack("f", 0.1))[0]


def test_calls_with_plugin_zero_never_touch_a_record(run_isolated):
    done, answers = run_isolated("""
        from orvo_vst.effect_rack import EffectRack
        host = EffectRack(44100)
        call = EffectRack.host_callback
        answers = [outcome(lambda: call(host, 0, 0, 3, 0, 0, 0.5))]
        answers.append(outcome(lambda: call(host, 0, 2, 0, 0, 0, 0.0)))
        host.shell_uid = 99
        answers.append(outcome(lambda: call(host, 0, 2, 0, 0, 0, 0.0)))
        report(answers)
    """)
    assert done.returncode == 0, done.stderr
    assert answers == [["ok", "(0, None)"], ["ok", "(0, None)"], ["ok", "(99, None)"]]


def time_record(host):
    return read_bytes(host._time_info, TIME_RECORD_SIZE)


def test_time_record_is_zero_filled_until_asked_for():
    assert time_record(EffectRack(44100)) == bytes(TIME_RECORD_SIZE)


@pytest.mark.parametrize("position, rate", [(0, 44100), (12345, 48000.5), (2**40 + 0.5, 96000)])
def test_time_record_after_get_time(position, rate):
    host = EffectRack(rate, 256)
    host.sample_position = position
    result, data = host_call(host, 7)
    assert (result, data) == (host._time_info, None)
    record = time_record(host)
    assert struct.unpack_from("<dd", record, 0) == (float(position), float(rate))
    assert struct.unpack_from("<i", record, 84)[0] == 2, "kVstTransportPlaying is set"
    assert record[16:84] == bytes(68), "fields the host never writes stay zero"


def test_time_record_is_rewritten_in_place_and_keeps_other_flag_bits():
    host = EffectRack(44100)
    first, _ = host_call(host, 7)
    flags = ctypes.c_int32.from_address(host._time_info + 84)
    flags.value = 0x100
    host.sample_position = 2048
    host.sample_rate = 22050
    second, _ = host_call(host, 7)
    assert second == first == host._time_info
    assert struct.unpack_from("<dd", time_record(host), 0) == (2048.0, 22050.0)
    assert flags.value == 0x102


class GuiRecorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return "ignored"


@pytest.mark.parametrize("opcode, name", [(15, "audioMasterSizeWindow"),
                                          (42, "audioMasterUpdateDisplay")])
def test_editor_notices_reach_gui_callback(opcode, name):
    recorder = GuiRecorder()
    host = EffectRack(44100, gui_callback=recorder)
    assert EffectRack.host_callback(host, 1234, opcode, 400, 300, b"text", 0.5) == (0, None)
    assert recorder.calls == [(name, 1234, 400, 300, b"text", 0.5)]


def test_gui_callback_that_is_false_is_not_called():
    class Falsy(GuiRecorder):
        def __bool__(self):
            return False

    recorder = Falsy()
    host = EffectRack(44100, gui_callback=recorder)
    assert host_call(host, 15, 400, 300) == (0, None)
    assert recorder.calls == []


def test_errors_inside_host_callback_propagate():
    def broken(*args):
        raise RuntimeError("window gone")

    host = EffectRack(44100, gui_callback=broken)
    with pytest.raises(RuntimeError, match="window gone"):
        host_call(host, 42)


@pytest.mark.parametrize("call, error", [
    (lambda h: EffectRack.host_callback(h, "plug", 1, 0, 0, 0, 0.0), TypeError),
    (lambda h: EffectRack.host_callback(h, None, 1, 0, 0, 0, 0.0), TypeError),
    (lambda h: host_call(h, 37, ptr=0), TypeError),                    # can-do without text
    (lambda h: host_call(h, 37, ptr=b"off\xfeline"), UnicodeDecodeError),
    (lambda h: EffectRack.host_callback(h, 0, 1, 0, 0, 0), TypeError),  # missing argument
])
def test_host_callback_errors(call, error):
    with pytest.raises(error):
        call(EffectRack(44100))


def test_get_time_with_unconvertible_position_raises():
    host = EffectRack(44100)
    host.sample_position = "start"
    with pytest.raises(TypeError):
        host_call(host, 7)

"""RenderJob: construction, chain building from job entries, the channel-range
check and rendering an open file through a chain (effect_unit_chain_process_file)."""
import ctypes
import gc
import json
import logging
import types

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.logger import OrvoLogger
from orvo_vst.render_job import RenderJob
from orvo_vst.vst_exceptions import VST_ChainWorkException

SUBTYPES = ["PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"]
BLOCK_SIZES = [1, 64, 65, 1024, 4096]
OPERATIONS = ["_effect_unit_create", "_effect_unit_chain_create_list",
              "_effect_unit_chain_channels_range", "rms_peak_measurment",
              "effect_unit_chain_process_file", "procces_file"]


# ---------------------------------------------------------------- helpers

def chunk_frames(block):
    """Frames the renderer reads and writes at once."""
    return block * max(1, 65536 // block)


def signal(frames, channels, subtype, seed=1):
    rng = np.random.default_rng(seed)
    if subtype == "FLOAT":
        data = rng.uniform(-1.5, 1.5, (frames, channels)).astype(np.float32)
        data[::7] *= np.float32(1e-30)                  # tiny values too
        return data.astype(np.float64)
    # PCM values are quantised by the file; DOUBLE keeps bits float32 cannot hold
    return rng.uniform(-1.0, 1.0, (frames, channels))


def write_input(path, frames, channels, subtype, seed=1, samplerate=44100):
    sf.write(str(path), signal(frames, channels, subtype, seed), samplerate, subtype=subtype)
    return str(path)


def samples(path):
    """The stored samples, exactly: integers for PCM, float64 for float files."""
    info = sf.info(str(path))
    dtype = "int32" if info.subtype.startswith("PCM") else "float64"
    data, _ = sf.read(str(path), dtype=dtype, always_2d=True)
    return data


def float32_of_file(path):
    data, _ = sf.read(str(path), dtype="float64", always_2d=True)
    return data.astype(np.float32)


def entry(path, **params):
    result = {"path": path}
    if params:
        result["params"] = params
    return result


def job_of(*entries):
    return {"plugins_list": {"unit %d" % k: e for k, e in enumerate(entries)}}


def render(job, chain, in_path, out_path, subtype=None, seek=0):
    with sf.SoundFile(str(in_path)) as fin:
        if seek:
            fin.seek(seek)
        with sf.SoundFile(str(out_path), "w", samplerate=fin.samplerate, channels=fin.channels,
                          subtype=subtype or fin.subtype) as fout:
            assert job.effect_unit_chain_process_file(chain, fin, fout) is None


def view(address, frames):
    pointer = ctypes.cast(ctypes.c_void_p(address), ctypes.POINTER(ctypes.c_float))
    return np.ctypeslib.as_array(pointer, shape=(frames, 1))


def open_output(path, like, subtype=None, fmt=None, endian=None):
    return sf.SoundFile(str(path), "w", samplerate=like.samplerate, channels=like.channels,
                        subtype=subtype or like.subtype, format=fmt or like.format,
                        endian=endian or like.endian)


def reference_render(chain, in_path, out_path, block, subtype=None, **container):
    """The plain block-by-block algorithm: read blocks of `block` frames as float64,
    convert each channel to float32, copy it into a staging buffer, run the units in
    order (each later one on the previous one's out_buffers), join the last unit's
    first outputs and write them. `container` (fmt, endian) opens the output like
    open_output; without it the format follows the output's extension."""
    with sf.SoundFile(str(in_path)) as fin, \
            (open_output(out_path, fin, subtype, **container) if container else
             sf.SoundFile(str(out_path), "w", samplerate=fin.samplerate, channels=fin.channels,
                          subtype=subtype or fin.subtype)) as fout:
        staging = [EffectRack.allocate_float_buffer(block) for _ in range(fin.channels)]
        try:
            for data in fin.blocks(blocksize=block, always_2d=True):
                frames = data.shape[0]
                rows = data.T
                channels = []
                for c in range(fin.channels):
                    row = np.ascontiguousarray(rows[c], dtype=np.float32)
                    EffectRack.copy_buffer(staging[c], row.ctypes.data, frames)
                    channels.append(staging[c])
                for unit in chain:
                    unit.process_replacing(channels, unit.out_buffers, frames)
                    channels = unit.out_buffers
                fout.write(np.hstack([view(channels[c], frames) for c in range(fin.channels)]))
        finally:
            for address in staging:
                EffectRack.free_buffer(address)


@pytest.fixture
def spy_parameter_value(monkeypatch):
    """Records the keyword arguments of every EffectUnit.parameter_value call."""
    calls = []
    original = EffectUnit.parameter_value

    def spy(self, *args, **kwargs):
        calls.append((self, args, kwargs))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(EffectUnit, "parameter_value", spy)
    return calls


# ---------------------------------------------------------------- construction

class TestConstruction:
    def test_defaults(self):
        job = RenderJob()
        assert job._buffer_size == 1024
        assert job._display_info_after_load is False
        assert isinstance(job.logger, logging.Logger)
        assert job.logger.level == logging.WARNING

    def test_docstring(self):
        assert RenderJob.__doc__.startswith("Renders audio files through the chain of plug-ins a JSON job")

    def test_keywords(self):
        marker = object()
        job = RenderJob(256, display_info=marker, log_level="DEBUG", unknown_option=1)
        assert job._buffer_size == 256
        assert job._display_info_after_load is marker
        assert job.logger.level == logging.DEBUG
        assert RenderJob(buffer_size=64)._buffer_size == 64

    def test_attributes_are_settable(self):
        job = RenderJob()
        job._buffer_size = 77
        job._display_info_after_load = True
        job.logger = None
        assert (job._buffer_size, job._display_info_after_load, job.logger) == (77, True, None)

    @pytest.mark.parametrize("keywords, level", [({}, "WARNING"), ({"log_level": "DEBUG"}, "DEBUG")])
    def test_init_called_once_even_with_a_logger(self, monkeypatch, captured_log, keywords, level):
        calls = []
        made = object()

        def init(name, lvl="WARNING"):
            calls.append((name, lvl))
            return made

        monkeypatch.setattr(OrvoLogger, "init", staticmethod(init))
        given = captured_log(logging.INFO).logger
        job = RenderJob(logger=given, **keywords)
        assert calls == [("RenderJob", level)]
        assert job.logger is given
        calls.clear()
        assert RenderJob(**keywords).logger is made
        assert calls == [("RenderJob", level)]


# ---------------------------------------------------------------- wrapping



def test_every_operation_but_the_constructor_is_wrapped_once_at_debug(run_isolated, wrap_recorder):
    code = wrap_recorder + """
import types
from orvo_vst.render_job import RenderJob
names = %r
mine = [w for w in wrapped if w[1] in names or w[1] == "__init__"]
job = RenderJob(64)
result = job._effect_unit_chain_channels_range([], types.SimpleNamespace(channels=3))
chain = job._effect_unit_chain_create_list({"plugins_list": {}}, 44100)
report({"wrapped": mine, "calls": calls, "result": [list(result), chain]})
""" % (OPERATIONS,)
    done, reported = run_isolated(code)
    assert done.returncode == 0, done.stderr[-3000:]
    assert sorted(reported["wrapped"]) == sorted(["DEBUG", name] for name in OPERATIONS)
    # one wrapper per call: the wrapped function returns what the operation returns
    assert reported["calls"] == ["_effect_unit_chain_channels_range", "_effect_unit_chain_create_list"]
    assert reported["result"] == [[0, 1, 2], []]


# ---------------------------------------------------------------- one unit from one entry

class TestEffectUnitCreate:
    @pytest.mark.parametrize("max_channels", [1, 2, 8, 15])
    def test_max_channels_in_range_pass(self, plugin, rack, max_channels):
        unit = RenderJob(1024)._effect_unit_create(rack, 44100, path=plugin("passthrough"),
                                                   max_channels=max_channels)
        assert isinstance(unit, EffectUnit)

    @pytest.mark.parametrize("max_channels", [16, 0, -1, 8.0, "8", None, 15.5],
                             ids=["16", "0", "-1", "8.0", "str", "None", "15.5"])
    def test_max_channels_refused(self, plugin, rack, captured_log, max_channels):
        log = captured_log(logging.INFO)
        job = RenderJob(1024, logger=log.logger)
        with pytest.raises(AssertionError) as caught:
            job._effect_unit_create(rack, 44100, path=plugin("passthrough"), max_channels=max_channels)
        assert str(caught.value) == ""
        assert log.messages() == []

    @pytest.mark.parametrize("max_channels", [2 ** 64, -2 ** 64])
    def test_huge_max_channels_refused_by_the_entry_test(self, plugin, rack, max_channels):
        with pytest.raises(AssertionError):
            RenderJob(1024)._effect_unit_create(rack, 44100, path=plugin("passthrough"),
                                                max_channels=max_channels)

    def test_missing_path_is_the_empty_path(self, rack):
        with pytest.raises(AssertionError) as caught:
            RenderJob()._effect_unit_create(rack, 44100)
        assert str(caught.value) == " is not a file!"

    @pytest.mark.parametrize("kind", ["missing", "folder"])
    def test_path_must_be_a_file(self, rack, tmp_path, kind):
        path = str(tmp_path / "nothing.so") if kind == "missing" else str(tmp_path)
        with pytest.raises(AssertionError) as caught:
            RenderJob()._effect_unit_create(rack, 44100, path=path)
        assert str(caught.value) == "%s is not a file!" % path

    def test_path_test_comes_first(self, rack):
        with pytest.raises(AssertionError) as caught:
            RenderJob()._effect_unit_create(rack, 44100, path="", shell_uid="x", max_channels=99,
                                            params=[])
        assert str(caught.value) == " is not a file!"

    @pytest.mark.parametrize("shell_uid", ["1", 1.0, None])
    def test_shell_uid_must_be_an_int(self, plugin, rack, shell_uid):
        with pytest.raises(AssertionError):
            RenderJob()._effect_unit_create(rack, 44100, path=plugin("passthrough"), shell_uid=shell_uid)

    @pytest.mark.parametrize("params", [[], None, "Gain", [("Gain", {})]])
    def test_params_must_be_a_mapping(self, plugin, rack, params):
        with pytest.raises(AssertionError):
            RenderJob()._effect_unit_create(rack, 44100, path=plugin("gain"), params=params)

    def test_entry_tests_skipped_when_optimised(self, run_isolated):
        code = """
from orvo_vst.effect_rack import EffectRack
from orvo_vst.render_job import RenderJob
rack = EffectRack(44100, 64)
report(outcome(lambda: RenderJob(64)._effect_unit_create(rack, 44100, path="")))
"""
        done, reported = run_isolated(code, "-O")
        assert done.returncode == 0, done.stderr[-3000:]
        assert reported[0] not in ("ok", "AssertionError")

    def test_unit_is_configured_from_the_job(self, plugin, probe_lib, captured_log):
        probe = probe_lib("probe")
        log = captured_log(logging.INFO)
        job = RenderJob(256, logger=log.logger)
        host = EffectRack(48000, 256)
        probe.reset_events()
        unit = job._effect_unit_create(host, 48000, path=plugin("probe"), shell_uid=4321, max_channels=3,
                                       comment="members nobody names are ignored")
        assert probe.events().startswith("open;samplerate:48000;blocksize:256;")
        assert probe.entry_result(1) == 4321                  # shell id known at entry
        assert unit.logger is log.logger
        assert len(unit.out_buffers) == unit.output_channels == 2   # owns its buffers
        assert len(unit.in_buffers) == 2

    def test_loaded_line(self, plugin, rack, captured_log):
        log = captured_log(logging.INFO)
        RenderJob(logger=log.logger)._effect_unit_create(rack, 44100, path=plugin("gain"))
        assert log.messages() == ["LOADED VST PLUGIN: Orvo Test Gain "]
        assert log.records[0].levelname == "INFO"

    @pytest.mark.parametrize("level", [logging.INFO, logging.WARNING, logging.DEBUG])
    def test_display_info_logs_the_summary_at_the_current_level(self, plugin, rack, captured_log, level):
        log = captured_log(level)
        unit = RenderJob(display_info=1, logger=log.logger)._effect_unit_create(rack, 44100, path=plugin("gain"))
        mine = [(r.levelno, r.getMessage()) for r in log.records
                if r.getMessage().startswith(("LOADED", "\n\n"))]
        summary = (level, "\n\n%s" % unit.info())
        if level <= logging.INFO:
            assert mine == [(logging.INFO, "LOADED VST PLUGIN: Orvo Test Gain "), summary]
        else:
            assert mine == [summary]

    def test_no_summary_without_display_info(self, plugin, rack, captured_log):
        log = captured_log(logging.DEBUG)
        RenderJob(display_info=0, logger=log.logger)._effect_unit_create(rack, 44100, path=plugin("gain"))
        assert not any(m.startswith("\n\n") for m in log.messages())


class TestParameters:
    def test_applied_in_member_order_with_defaults(self, plugin, rack, spy_parameter_value):
        params = {"Output Level": {"value": 0.25},
                  "Gain": {},
                  "Temp": {"value": None},
                  "Dup": {"normalized": False, "value": 0.75, "fullscale": 1.0, "l": "%"},
                  "Mode": {"normalized": True, "value": 0.9, "l": "x"}}
        unit = RenderJob()._effect_unit_create(rack, 44100, path=plugin("gain"), params=params)
        assert [(u is unit, a, k) for u, a, k in spy_parameter_value] == [
            (True, (), dict(name="Output Level", normalized=True, value=0.25, fullscale=1.0, l="dB")),
            (True, (), dict(name="Gain", normalized=True, value=0.0, fullscale=1.0, l="dB")),
            (True, (), dict(name="Temp", normalized=True, value=None, fullscale=1.0, l="dB")),
            (True, (), dict(name="Dup", normalized=False, value=0.75, fullscale=1.0, l="%")),
            (True, (), dict(name="Mode", normalized=True, value=0.9, fullscale=1.0, l="x")),
        ]

    def test_parameters_are_set_before_the_loaded_line(self, plugin, rack, captured_log, monkeypatch):
        log = captured_log(logging.INFO)
        original = EffectUnit.parameter_value

        def spy(self, *args, **kwargs):
            self.logger.info("set %s" % kwargs["name"])
            return original(self, *args, **kwargs)

        monkeypatch.setattr(EffectUnit, "parameter_value", spy)
        RenderJob(logger=log.logger)._effect_unit_create(rack, 44100, path=plugin("gain"), params={
            "Steps": {"value": 0.1}, "Gain": {"value": 0.2}, "Dup": {"value": 0.3}})
        assert log.messages() == ["set Steps", "set Gain", "set Dup", "LOADED VST PLUGIN: Orvo Test Gain "]

    def test_params_may_be_any_mapping(self, plugin, rack):
        unit = RenderJob()._effect_unit_create(rack, 44100, path=plugin("gain"),
                                               params=types.MappingProxyType({"Gain": {"value": 0.125}}))
        assert unit.parameter_value(name="Gain") == 0.125

    def test_values_after_creation(self, plugin, rack):
        fresh = EffectUnit(rack, plugin("gain"), 44100)
        unit = RenderJob()._effect_unit_create(rack, 44100, path=plugin("gain"), params={
            "Output Level": {"value": 0.25},            # normalised write
            "Gain": {},                                 # empty setting: writes 0.0
            "Temp": {"value": None},                    # null: only reads
        })
        assert unit.parameter_value(name="Output Level") == pytest.approx(0.25)
        assert unit.parameter_value(name="Gain") == 0.0
        assert fresh.parameter_value(name="Gain") == 0.5
        assert unit.parameter_value(name="Temp") == fresh.parameter_value(name="Temp")

    def test_display_value_setting(self, plugin, rack):
        unit = RenderJob()._effect_unit_create(rack, 44100, path=plugin("gain"), params={
            "Gain": {"normalized": False, "value": 6.0, "fullscale": 30.0}})
        assert unit.parameter_display(0) == "6.0"

    def test_unknown_parameter_name_is_a_key_error(self, plugin, rack, captured_log):
        log = captured_log(logging.INFO)
        with pytest.raises(KeyError):
            RenderJob(logger=log.logger)._effect_unit_create(rack, 44100, path=plugin("gain"),
                                                             params={"No Such": {"value": 0.1}})
        assert not any(m.startswith("LOADED") for m in log.messages())

    def test_setting_that_is_not_an_object_fails(self, plugin, rack):
        with pytest.raises(Exception):
            RenderJob()._effect_unit_create(rack, 44100, path=plugin("gain"), params={"Gain": 0.5})


# ---------------------------------------------------------------- the chain

class TestChainCreateList:
    def test_empty_plugins_list(self):
        assert RenderJob()._effect_unit_chain_create_list({"plugins_list": {}}, 44100) == []

    def test_missing_plugins_list_is_a_key_error(self):
        with pytest.raises(KeyError):
            RenderJob()._effect_unit_chain_create_list({"normalize": {}}, 44100)

    def test_order_is_member_order_not_key_order(self, plugin, captured_log):
        log = captured_log(logging.INFO)
        job = {"plugins_list": {"b": {"path": plugin("split4")},
                                "c": {"path": plugin("passthrough")},
                                "a": {"path": plugin("merge4")}}}
        chain = RenderJob(logger=log.logger)._effect_unit_chain_create_list(job, 44100)
        names = ["Orvo Test Split4", "Orvo Test Passthrough", "Orvo Test Merge4"]
        assert [u.name for u in chain] == names
        assert log.messages() == ["LOADED VST PLUGIN: %s " % n for n in names]

    def test_order_from_a_job_file(self, plugin, tmp_path, spy_parameter_value):
        text = ('{"plugins_list": {"z": {"path": %s, "params": {"Output Level": {"value": 0.5}, '
                '"Gain": {"value": 0.1}}}, "a": {"path": %s}}}'
                % (json.dumps(plugin("gain")), json.dumps(plugin("passthrough"))))
        (tmp_path / "job.json").write_text(text)
        with open(tmp_path / "job.json") as f:
            parsed = json.load(f)
        chain = RenderJob()._effect_unit_chain_create_list(parsed, 44100)
        assert [u.name for u in chain] == ["Orvo Test Gain", "Orvo Test Passthrough"]
        assert [k["name"] for _, _, k in spy_parameter_value] == ["Output Level", "Gain"]

    def test_units_get_the_file_rate_and_job_block_size(self, plugin, probe_lib):
        probe = probe_lib("probe")
        probe.reset_events()
        chain = RenderJob(128)._effect_unit_chain_create_list(
            job_of(entry(plugin("probe")), entry(plugin("probe"))), 22050)
        assert len(chain) == 2
        assert probe.events().count("samplerate:22050;blocksize:128;") == 2

    def test_entry_that_is_not_an_object_fails(self, plugin):
        with pytest.raises(Exception):
            RenderJob()._effect_unit_chain_create_list({"plugins_list": {"a": [plugin("gain")]}}, 44100)

    def test_failure_drops_the_units_already_created(self, plugin, probe_lib, tmp_path):
        probe = probe_lib("probe")
        probe.reset_events()
        with pytest.raises(AssertionError):
            RenderJob()._effect_unit_chain_create_list(
                job_of(entry(plugin("probe")), entry(str(tmp_path / "missing.so"))), 44100)
        gc.collect()
        assert "close;" in probe.events()


# ---------------------------------------------------------------- channel range

def fake_unit(name, ins, outs):
    return types.SimpleNamespace(name=name, input_channels=ins, output_channels=outs)


class Unreadable:
    @property
    def output_channels(self):
        raise AssertionError("a unit after the failing one was read")

    input_channels = name = output_channels


class NoInputs:
    """Fails when its input count is read; the output count must be tested first."""

    name = "No Inputs"
    output_channels = 1

    @property
    def input_channels(self):
        raise AssertionError("input count read although the output count fails")


class TestChannelsRange:
    @pytest.mark.parametrize("channels", [1, 2, 5])
    def test_empty_chain(self, channels):
        result = RenderJob()._effect_unit_chain_channels_range([], types.SimpleNamespace(channels=channels))
        assert result == range(channels) and isinstance(result, range)

    @pytest.mark.parametrize("chain, channels, message", [
        ([fake_unit("A", 1, 2)], 2, "VST [A] has INPUT channels count [1] less than audio file channels [2]"),
        ([fake_unit("A", 2, 1)], 2, "VST [A] has OUTPUT channels count [1] less than audio file channels [2]"),
        ([fake_unit("A", 1, 1)], 2, "VST [A] has OUTPUT channels count [1] less than audio file channels [2]"),
        ([fake_unit("A", 8, 8), fake_unit("B", 2, 4), fake_unit("C", 1, 1)], 3,
         "VST [B] has INPUT channels count [2] less than audio file channels [3]"),
        ([fake_unit(42, 0, 0)], 1, "VST [42] has OUTPUT channels count [0] less than audio file channels [1]"),
        ([fake_unit("A", 2, 1), Unreadable()], 2,
         "VST [A] has OUTPUT channels count [1] less than audio file channels [2]"),
        ([NoInputs()], 2, "VST [No Inputs] has OUTPUT channels count [1] less than audio file channels [2]"),
    ], ids=["input", "output", "both-output", "first-failing", "name-as-text", "later-not-read",
            "output-first"])
    def test_messages(self, chain, channels, message):
        with pytest.raises(VST_ChainWorkException) as caught:
            RenderJob()._effect_unit_chain_channels_range(chain, types.SimpleNamespace(channels=channels))
        assert caught.value.args == (message,)

    @pytest.mark.parametrize("chain, channels", [
        ([fake_unit("A", 2, 2)], 2),
        ([fake_unit("A", 1, 1), fake_unit("B", 2, 1)], 1),
        ([fake_unit("A", 32, 32)], 4),
    ])
    def test_enough_channels_pass(self, chain, channels):
        assert RenderJob()._effect_unit_chain_channels_range(chain, types.SimpleNamespace(channels=channels)) \
            == range(channels)

    @pytest.mark.parametrize("name, what, count", [("in1out2", "INPUT", 1), ("in2out1", "OUTPUT", 1)])
    def test_real_units_with_a_stereo_file(self, plugin, tmp_path, name, what, count):
        path = write_input(tmp_path / "in.wav", 10, 2, "PCM_16")
        chain = RenderJob()._effect_unit_chain_create_list(job_of(entry(plugin(name))), 44100)
        with sf.SoundFile(path) as fin:
            with pytest.raises(VST_ChainWorkException) as caught:
                RenderJob()._effect_unit_chain_channels_range(chain, fin)
        assert str(caught.value) == "VST [%s] has %s channels count [%d] less than audio file channels [2]" % (
            chain[0].name, what, count)


# ---------------------------------------------------------------- rendering

class TestBlocksSeenByUnits:
    @pytest.mark.parametrize("frames, block", [
        (2560, 1024), (0, 1024), (1, 1024), (1023, 1024), (1024, 1024), (1025, 1024),
        (5, 1), (65, 64), (65536 + 100, 65), (2 * 65536 + 1, 4096), (65536 * 3, 64),
    ])
    def test_unit_calls(self, plugin, probe_lib, tmp_path, frames, block):
        job = RenderJob(block)
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("probe")), entry(plugin("probe"))), 44100)
        in_path = write_input(tmp_path / "in.wav", frames, 2, "FLOAT")
        render(job, chain, in_path, tmp_path / "out.wav")
        calls = -(-frames // block)
        last = frames - (calls - 1) * block if calls else 0
        for unit in chain:
            got = probe_lib("probe").results(unit.instance)
            assert (got.process_calls, got.frames_total, got.last_frames) == (calls, frames, last)
            # the host of the chain answers with the job's block size and the file's rate
            if calls:
                assert (got.block_size, got.sample_rate) == (block, 44100)
        assert sf.info(str(tmp_path / "out.wav")).frames == frames
        np.testing.assert_array_equal(float32_of_file(tmp_path / "out.wav"), float32_of_file(in_path))

    def test_file_read_from_its_current_position(self, plugin, tmp_path):
        job = RenderJob(64)
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("passthrough"))), 44100)
        in_path = write_input(tmp_path / "in.wav", 1000, 2, "FLOAT")
        render(job, chain, in_path, tmp_path / "out.wav", seek=300)
        np.testing.assert_array_equal(float32_of_file(tmp_path / "out.wav"), float32_of_file(in_path)[300:])


class TestRouting:
    """Outputs written: the last unit's first outputs; every later unit gets all
    outputs of the one before; a unit with more inputs repeats the given ones."""

    @pytest.mark.parametrize("names, file_channels, expected", [
        ([], 1, lambda x: x),
        ([], 2, lambda x: x),
        (["passthrough"], 1, lambda x: x),                                 # mono through 2 in / 2 out
        (["in1out2"], 1, lambda x: x),
        (["merge4"], 1, lambda x: x + x),                                  # inputs [a, a, a, a]
        (["merge4"], 2, lambda x: x + x),                                  # inputs [L, R, L, R]
        (["split4", "merge4"], 2, lambda x: x + x * np.float32(0.5)),      # 4 outputs into 4 inputs
        (["split4", "passthrough4"], 2, lambda x: x),                      # outputs 0 and 1 written
        (["split4", "split4"], 2, lambda x: x),
        (["passthrough", "passthrough4"], 2, lambda x: x),                 # later unit repeats outputs
        (["passthrough4"], 3, lambda x: x),                                # fourth input repeats the first
        (["gain"], 2, lambda x: x * np.float32(2 * np.float32(0.5))),
    ], ids=["empty-mono", "empty-stereo", "mono-2in", "mono-in1out2", "mono-merge4", "stereo-merge4",
            "split4-merge4", "split4-passthrough4", "split4-split4", "2-into-4", "three-channels", "gain"])
    def test_output(self, plugin, tmp_path, names, file_channels, expected):
        job = RenderJob(256)
        chain = job._effect_unit_chain_create_list(job_of(*[entry(plugin(n)) for n in names]), 44100)
        in_path = write_input(tmp_path / "in.wav", 1000, file_channels, "FLOAT")
        render(job, chain, in_path, tmp_path / "out.wav")
        out = float32_of_file(tmp_path / "out.wav")
        assert out.shape == (1000, file_channels)
        np.testing.assert_array_equal(out, expected(float32_of_file(in_path)))

    def test_thirty_two_channels(self, plugin, tmp_path):
        job = RenderJob(512)
        rack = EffectRack(44100, 512)
        chain = [EffectUnit(rack, plugin("ch32"), 44100, block_size=512, max_channels=32, self_buffers=True)]
        in_path = write_input(tmp_path / "in.wav", 3000, 32, "FLOAT")
        render(job, chain, in_path, tmp_path / "out.wav")
        np.testing.assert_array_equal(float32_of_file(tmp_path / "out.wav"), float32_of_file(in_path))

    def test_channel_check_before_anything_is_written(self, plugin, tmp_path):
        job = RenderJob(64)
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("in1out2"))), 44100)
        in_path = write_input(tmp_path / "in.wav", 100, 2, "FLOAT")
        with pytest.raises(VST_ChainWorkException):
            render(job, chain, in_path, tmp_path / "out.wav")
        assert sf.info(str(tmp_path / "out.wav")).frames == 0

    @pytest.mark.parametrize("names", [[], ["probe"]])
    def test_empty_input_file(self, plugin, probe_lib, tmp_path, names):
        job = RenderJob(1024)
        chain = job._effect_unit_chain_create_list(job_of(*[entry(plugin(n)) for n in names]), 44100)
        in_path = write_input(tmp_path / "in.wav", 0, 2, "PCM_16")
        render(job, chain, in_path, tmp_path / "out.wav")
        assert sf.info(str(tmp_path / "out.wav")).frames == 0
        for unit in chain:
            assert probe_lib("probe").results(unit.instance).process_calls == 0


def lengths_for(block):
    if block == 1:
        return [0, 1, 2, 3, 700]
    chunk = chunk_frames(block)
    return sorted({0, 1, block - 1, block, block + 1, chunk - 1, chunk + 1, 2 * chunk + block // 2 + 1})


class TestBitIdenticalToBlockByBlock:
    """The chunked renderer writes the samples the plain block-by-block algorithm writes."""

    def check(self, plugin, probe_lib, tmp_path, entries, frames, channels, subtype, block):
        job = RenderJob(block)
        jobs = job_of(*entries)
        in_path = write_input(tmp_path / "in.wav", frames, channels, subtype)
        chain = job._effect_unit_chain_create_list(jobs, 44100)
        render(job, chain, in_path, tmp_path / "out.wav")
        expected_chain = job._effect_unit_chain_create_list(jobs, 44100)
        reference_render(expected_chain, in_path, tmp_path / "ref.wav", block)
        out, ref = samples(tmp_path / "out.wav"), samples(tmp_path / "ref.wav")
        assert out.shape == ref.shape == (frames, channels)
        assert sf.info(str(tmp_path / "out.wav")).subtype == subtype
        np.testing.assert_array_equal(out, ref)
        for mine, theirs in zip(chain, expected_chain):
            if mine.name == "Orvo Test Probe":
                a, b = probe_lib("probe").results(mine.instance), probe_lib("probe").results(theirs.instance)
                assert (a.process_calls, a.frames_total, a.last_frames) == \
                    (b.process_calls, b.frames_total, b.last_frames)

    @pytest.mark.parametrize("subtype", SUBTYPES)
    @pytest.mark.parametrize("frames", [1, 1023, 1025, 65536 + 1])
    def test_formats(self, plugin, probe_lib, tmp_path, subtype, frames):
        entries = [entry(plugin("gain"), Gain={"value": 0.3}), entry(plugin("probe"))]
        self.check(plugin, probe_lib, tmp_path, entries, frames, 2, subtype, 1024)

    @pytest.mark.parametrize("name, subtype", [("in.flac", "PCM_24"), ("in.ogg", "VORBIS"),
                                               ("in.mp3", "MPEG_LAYER_III"), ("in.aiff", "PCM_16"),
                                               ("in.caf", "FLOAT"), ("in.w64", "DOUBLE")])
    def test_containers(self, plugin, tmp_path, name, subtype):
        # outputs are written as float WAV, so that only the rendering is compared
        job = RenderJob(1024)
        jobs = job_of(entry(plugin("gain"), Gain={"value": 0.3}), entry(plugin("heavy")))
        data = 0.5 * signal(65536 + 1500, 2, "DOUBLE")
        sf.write(str(tmp_path / name), data, 44100, subtype=subtype)
        in_path = tmp_path / name
        render(job, job._effect_unit_chain_create_list(jobs, 44100), in_path, tmp_path / "out.wav", "FLOAT")
        reference_render(job._effect_unit_chain_create_list(jobs, 44100), in_path, tmp_path / "ref.wav",
                         1024, "FLOAT")
        out, ref = samples(tmp_path / "out.wav"), samples(tmp_path / "ref.wav")
        assert len(out) == sf.info(str(in_path)).frames
        np.testing.assert_array_equal(out, ref)

    @pytest.mark.parametrize("block, frames", [(b, n) for b in BLOCK_SIZES for n in lengths_for(b)])
    def test_block_sizes_and_lengths(self, plugin, probe_lib, tmp_path, block, frames):
        entries = [entry(plugin("gain"), Gain={"value": 0.3}), entry(plugin("heavy")), entry(plugin("probe"))]
        self.check(plugin, probe_lib, tmp_path, entries, frames, 2, "DOUBLE", block)

    @pytest.mark.parametrize("names, channels", [
        ([], 2), (["passthrough"], 1), (["merge4"], 1), (["split4", "merge4"], 2), (["passthrough4"], 4),
    ], ids=["empty", "mono", "mono-merge4", "split4-merge4", "four"])
    @pytest.mark.parametrize("subtype", ["PCM_24", "FLOAT"])
    def test_channel_layouts(self, plugin, probe_lib, tmp_path, names, channels, subtype):
        entries = [entry(plugin(n)) for n in names]
        self.check(plugin, probe_lib, tmp_path, entries, 65536 + 65, channels, subtype, 65)


class TestProgress:
    @pytest.mark.parametrize("frames, block", [(0, 1024), (1, 1024), (5000, 1024), (3 * 65536 + 5, 4096)])
    def test_final_call_reports_all_frames(self, plugin, tmp_path, frames, block):
        calls = []
        job = RenderJob(block, progress=lambda done, total: calls.append((done, total)))
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("passthrough"))), 44100)
        in_path = write_input(tmp_path / "in.wav", frames, 2, "PCM_16")
        render(job, chain, in_path, tmp_path / "out.wav")
        assert calls and calls[-1] == (frames, frames)
        done = [d for d, _ in calls]
        assert done == sorted(done) and all(t == frames for _, t in calls)

    def test_exception_from_progress_propagates(self, plugin, tmp_path):
        def progress(done, total):
            raise ZeroDivisionError("progress")

        job = RenderJob(1024, progress=progress)
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("passthrough"))), 44100)
        in_path = write_input(tmp_path / "in.wav", 100, 2, "PCM_16")
        with pytest.raises(ZeroDivisionError):
            render(job, chain, in_path, tmp_path / "out.wav")


def test_two_renders_in_two_threads(run_isolated, tmp_path):
    code = """
import os, threading
import numpy as np
import soundfile as sf
from orvo_vst.render_job import RenderJob
folder = %r
heavy = str(PLUGINS / "heavy.so")
data = np.random.default_rng(9).uniform(-1, 1, (3 * 65536 + 77, 2))
sf.write(os.path.join(folder, "in.wav"), data, 44100, subtype="FLOAT")

def render(name, chain, job):
    with sf.SoundFile(os.path.join(folder, "in.wav")) as fin, \\
            sf.SoundFile(os.path.join(folder, name), "w", 44100, 2, "FLOAT") as fout:
        job.effect_unit_chain_process_file(chain, fin, fout)

jobs = [RenderJob(1024) for _ in range(3)]
chains = [j._effect_unit_chain_create_list({"plugins_list": {"a": {"path": heavy}}}, 44100) for j in jobs]
render("alone.wav", chains[0], jobs[0])
errors = []
def run(k):
    try:
        render("thread%%d.wav" %% k, chains[k], jobs[k])
    except Exception as exc:
        errors.append(repr(exc))
threads = [threading.Thread(target=run, args=(k,)) for k in (1, 2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
alone = sf.read(os.path.join(folder, "alone.wav"), dtype="float32")[0]
same = [bool(np.array_equal(alone, sf.read(os.path.join(folder, "thread%%d.wav" %% k), dtype="float32")[0]))
        for k in (1, 2)]
report([errors, same])
""" % str(tmp_path)
    done, reported = run_isolated(code)
    assert done.returncode == 0, done.stderr[-3000:]
    assert reported == [[], [True, True]]


# ---------------------------------------------------------------- misbehaving chains (isolated)

MISBEHAVING = """
import gc
import os
os.chdir(FOLDER)
import numpy as np
import soundfile as sf
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.render_job import RenderJob

def p(name):
    return str(PLUGINS / (name + ".so"))

data = np.random.default_rng(3).uniform(-1, 1, (5000, 2))
sf.write("in.wav", data, 44100, subtype="FLOAT")

def render(job, chain, frames_out=None):
    def run():
        with sf.SoundFile("in.wav") as fin, sf.SoundFile("out.wav", "w", 44100, 2, "FLOAT") as fout:
            job.effect_unit_chain_process_file(chain, fin, fout)
    result = outcome(run)
    written, _ = sf.read("out.wav", dtype="float32", always_2d=True)
    same = bool(np.array_equal(written, data.astype(np.float32)[:len(written)]))
    return result + [len(written), same]

cases = {}

job = RenderJob(1024)
chain = job._effect_unit_chain_create_list({"plugins_list": {"a": {"path": p("changes_channels")}}}, 44100)
cases["changes-channels"] = render(job, chain)

job = RenderJob(1024)
chain = job._effect_unit_chain_create_list(
    {"plugins_list": {"a": {"path": p("passthrough")}, "b": {"path": p("changes_channels")}}}, 44100)
cases["changes-channels-second"] = render(job, chain)

def clearing_progress(done, total):
    if chain:
        chain.clear()
        gc.collect()
job = RenderJob(1024, progress=clearing_progress)
chain = job._effect_unit_chain_create_list(
    {"plugins_list": {"a": {"path": p("passthrough")}, "b": {"path": p("probe")}}}, 44100)
sf.write("in.wav", np.tile(data, (30, 1)), 44100, subtype="FLOAT")
data = np.tile(data, (30, 1))
cases["chain-cleared-by-progress"] = render(job, chain)

original = EffectRack.host_callback
def clearing_callback(host, *args):
    if chain:
        chain.clear()
        gc.collect()
    return original(host, *args)
job = RenderJob(1024)
chain = job._effect_unit_chain_create_list(
    {"plugins_list": {"a": {"path": p("probe")}, "b": {"path": p("passthrough")}}}, 44100)
EffectRack.host_callback = clearing_callback
cases["chain-cleared-by-plugin"] = render(job, chain)
EffectRack.host_callback = original

job = RenderJob(1024)
rack = EffectRack(44100, 1024)
cases["unit-without-buffers"] = render(job, [EffectUnit(rack, p("passthrough"), 44100, block_size=1024)])
cases["unit-with-short-buffers"] = render(
    job, [EffectUnit(rack, p("passthrough"), 44100, block_size=64, self_buffers=True)])
cases["more-channels-than-pointer-slots"] = render(
    job, job._effect_unit_chain_create_list({"plugins_list": {"a": {"path": p("ch32"), "max_channels": 15}}}, 44100))
report(cases)
"""


@pytest.fixture(scope="module")
def misbehaving(run_isolated, tmp_path_factory):
    folder = tmp_path_factory.mktemp("misbehaving")
    done, reported = run_isolated(("FOLDER = %r\n" % str(folder)) + MISBEHAVING)
    assert done.returncode == 0 and reported is not None, (done.returncode, done.stderr[-3000:])
    return reported


class TestMisbehavingChains:
    @pytest.mark.parametrize("case", ["changes-channels", "changes-channels-second"])
    def test_channel_count_changed_mid_render(self, misbehaving, case):
        kind, _message, written, same = misbehaving[case]
        assert kind not in ("ok",)
        # the first block was processed 2 in / 2 out and stays in the output
        assert (written, same) == (1024, True)

    @pytest.mark.parametrize("case", ["chain-cleared-by-progress", "chain-cleared-by-plugin"])
    def test_chain_list_changed_during_render(self, misbehaving, case):
        kind, _message, written, same = misbehaving[case]
        assert kind == "ok" or kind.endswith(("Error", "Exception"))
        if kind == "ok":
            assert written == 5000 * 30 and same

    @pytest.mark.parametrize("case", ["unit-without-buffers", "unit-with-short-buffers"])
    def test_unusable_units_are_refused(self, misbehaving, case):
        kind, _message, written, _same = misbehaving[case]
        assert kind != "ok"
        assert written == 0

    def test_a_plugin_wider_than_its_pointer_slots_renders_through_the_renderers_own(self, misbehaving):
        # 32 channels, max_channels 15: the file renderer hands the plug-in
        # pointer arrays of its own size instead of refusing it.
        kind, _message, written, same = misbehaving["more-channels-than-pointer-slots"]
        assert (kind, written, same) == ("ok", 5000 * 30, True)

    def test_plugin_without_process_function_raises(self, run_isolated):
        code = """
import io
import numpy as np
import soundfile as sf
from orvo_vst.render_job import RenderJob
job = RenderJob(64)
chain = job._effect_unit_chain_create_list(
    {"plugins_list": {"a": {"path": str(PLUGINS / "null_process.so")}}}, 44100)
source, target = io.BytesIO(), io.BytesIO()
sf.write(source, np.zeros((100, 2)), 44100, format="WAV", subtype="FLOAT")
source.seek(0)
def run():
    with sf.SoundFile(source) as fin, sf.SoundFile(target, "w", 44100, 2, "FLOAT", format="WAV") as fout:
        job.effect_unit_chain_process_file(chain, fin, fout)
report(outcome(run))
"""
        done, reported = run_isolated(code)
        assert done.returncode == 0, "the interpreter died: %r" % done.returncode
        assert reported[0] not in ("ok",)


# ---------------------------------------------------------------- native sample conversions

# 16-bit PCM, 32-bit PCM and float inputs may be read in their own sample type
# (int16, int32, float32), and 16-, 24- and 32-bit PCM outputs written as
# integers (int16, int32), converted natively; the render must still write
# exactly what the plain algorithm (float64 read, float32 astype, float32
# write) writes. The renderer checks its conversions against soundfile once per
# process and uses them only on an exact match; with the libsndfile that
# soundfile bundles on x86-64 they match, and the tests below make sure that
# the native paths are the ones taken there.

import platform  # noqa: E402

from orvo_vst import render_job as render_job_module  # noqa: E402

NATIVE_EXPECTED = platform.machine() in ("x86_64", "AMD64") and sf.__libsndfile_version__.startswith("1.2.")
NATIVE_READ = {"PCM_16": "int16", "PCM_32": "int32", "FLOAT": "float32"}
NATIVE_WRITE = {"PCM_16": "int16", "PCM_24": "int32", "PCM_32": "int32"}


def bits(path):
    """The stored samples, bit for bit: integers for PCM, float bit patterns for float files."""
    info = sf.info(str(path))
    if info.subtype == "FLOAT":
        return sf.read(str(path), dtype="float32", always_2d=True)[0].view(np.uint32)
    if info.subtype == "DOUBLE":
        return sf.read(str(path), dtype="float64", always_2d=True)[0].view(np.uint64)
    return samples(path)


def float32_bits(values):
    return np.array(values, dtype=np.uint32).view(np.float32)


def edge_values(seed=5):
    """Float32 values around every 16-bit step k / 32768 (the step, its two nearest
    floats on each side, the half step and its neighbours), full scale, clipping
    above 1.0 and below -1.0, zeros of both signs, subnormals, huge values,
    infinities, NaNs (quiet and signalling), and random values."""
    k = np.arange(-32768 - 8, 32768 + 9, dtype=np.float64)
    step = (k / 32768).astype(np.float32)
    half = ((k + 0.5) / 32768).astype(np.float32)
    up, down = np.float32(np.inf), np.float32(-np.inf)
    near = [step, np.nextafter(step, up), np.nextafter(np.nextafter(step, up), up),
            np.nextafter(step, down), np.nextafter(np.nextafter(step, down), down),
            half, np.nextafter(half, up), np.nextafter(half, down)]
    special = np.array([0.0, -0.0, 1.0, -1.0, 1.5, -1.5, 2.0, -2.0, 65536.0, -65536.0, 2.0 ** 31, -2.0 ** 31,
                        1e30, -1e30, 3.4e38, -3.4e38, np.inf, -np.inf, np.nan, -np.nan, 1e-45, -1e-45,
                        1.17e-38, -1.17e-38, 1e-40, -1e-40], dtype=np.float32)
    nans = float32_bits([0x7fc00001, 0xffc12345, 0x7f800001, 0xff800001, 0x7fbfffff])
    rng = np.random.default_rng(seed)
    noise = rng.uniform(-1.25, 1.25, 40000).astype(np.float32)
    return np.concatenate(near + [special, nans, noise])


def edge_values_24(seed=7):
    """edge_values, and float32 values around 24-bit steps k / 2^23 (both ends, around
    zero, random places) and small values of every binade below 2^-8, where x * 2^31
    has a fraction to round."""
    rng = np.random.default_rng(seed)
    k = np.concatenate([np.arange(-2 ** 23 - 8, -2 ** 23 + 2000), np.arange(-2000, 2001),
                        np.arange(2 ** 23 - 2000, 2 ** 23 + 9), rng.integers(-2 ** 23, 2 ** 23, 20000)])
    step = (k / 2 ** 23).astype(np.float32)
    half = ((k + 0.5) / 2 ** 23).astype(np.float32)
    up, down = np.float32(np.inf), np.float32(-np.inf)
    near = [step, np.nextafter(step, up), np.nextafter(step, down), half, np.nextafter(half, up),
            np.nextafter(half, down)]
    small = (rng.uniform(1, 2, 20000) * 2.0 ** -rng.integers(9, 48, 20000) * rng.choice([-1, 1], 20000))
    return np.concatenate([edge_values(seed)] + near + [small.astype(np.float32)])


def interleave(values, channels, seed=6):
    """values spread over `channels` columns, each column a different permutation."""
    rng = np.random.default_rng(seed)
    frames = -(-len(values) // channels)
    padded = np.resize(values, frames * channels)
    return np.stack([rng.permutation(padded)[:frames] for _ in range(channels)], axis=1)


def pcm_source(data, scale=1.0):
    """float64 in [-1, 1] for writing PCM inputs: the edge values without NaNs
    and infinities, clipped (libsndfile would clip them on writing anyway)."""
    with np.errstate(invalid="ignore"):
        wide = data.astype(np.float64)
    return np.clip(np.nan_to_num(wide, nan=0.0, posinf=1.0, neginf=-1.0), -1.0, 1.0) * scale


def render_and_reference(job_entries, block, in_path, out_path, ref_path, subtype=None, fmt=None, endian=None):
    """Renders in_path through a fresh chain, and through the plain block-by-block
    algorithm into ref_path; returns the sample types the renderer chose."""
    job = RenderJob(block)
    chain = job._effect_unit_chain_create_list(job_of(*job_entries), 44100)
    with sf.SoundFile(str(in_path)) as fin, open_output(out_path, fin, subtype, fmt, endian) as fout:
        types = render_job_module._sample_types(fin, fout)
        job.effect_unit_chain_process_file(chain, fin, fout)
    expected_chain = job._effect_unit_chain_create_list(job_of(*job_entries), 44100)
    reference_render(expected_chain, in_path, ref_path, block, subtype, fmt=fmt, endian=endian)
    return types


def assert_same_file_samples(out_path, ref_path):
    out, ref = bits(out_path), bits(ref_path)
    assert out.shape == ref.shape
    np.testing.assert_array_equal(out, ref)
    assert sf.info(str(out_path)).subtype == sf.info(str(ref_path)).subtype


def expect_types(types, in_subtype, out_subtype):
    if NATIVE_EXPECTED:
        assert types == (NATIVE_READ.get(in_subtype, "float64"), NATIVE_WRITE.get(out_subtype, "float32"))


CHAINS = {
    "empty": lambda plugin: [],
    "passthrough": lambda plugin: [entry(plugin("passthrough"))],
    "gain-0.3": lambda plugin: [entry(plugin("gain"), Gain={"value": 0.3})],
    "gain-1": lambda plugin: [entry(plugin("gain"), Gain={"value": 1.0})],   # x2: 3.4e38 becomes inf
    "gain-0": lambda plugin: [entry(plugin("gain"), Gain={"value": 0.0})],   # x0: inf becomes NaN, -x becomes -0.0
    "heavy": lambda plugin: [entry(plugin("gain"), Gain={"value": 0.3}), entry(plugin("heavy"))],
}


class TestNativeSampleConversions:
    @pytest.mark.parametrize("chain", ["empty", "passthrough", "gain-0.3", "gain-1", "gain-0", "heavy"])
    @pytest.mark.parametrize("out_subtype", ["PCM_16", "PCM_24", "PCM_32", "FLOAT"])
    def test_edge_values_into_pcm(self, plugin, tmp_path, chain, out_subtype):
        # FLOAT input, so that the plug-ins see (and make) every edge value
        data = interleave(edge_values_24(), 2)
        sf.write(str(tmp_path / "in.wav"), data, 44100, subtype="FLOAT")
        types = render_and_reference(CHAINS[chain](plugin), 1024, tmp_path / "in.wav", tmp_path / "out.wav",
                                     tmp_path / "ref.wav", out_subtype)
        expect_types(types, "FLOAT", out_subtype)
        assert_same_file_samples(tmp_path / "out.wav", tmp_path / "ref.wav")

    @pytest.mark.parametrize("subtype", ["PCM_24", "PCM_32"])
    def test_edge_values_are_stored_as_libsndfile_stores_them_24_32(self, plugin, tmp_path, subtype):
        values = edge_values_24()
        sf.write(str(tmp_path / "in.wav"), values, 44100, subtype="FLOAT")
        job = RenderJob(4096)
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("passthrough"))), 44100)
        render(job, chain, tmp_path / "in.wav", tmp_path / "out.wav", subtype)
        sf.write(str(tmp_path / "direct.wav"), values, 44100, subtype=subtype)
        np.testing.assert_array_equal(samples(tmp_path / "out.wav"), samples(tmp_path / "direct.wav"))

    def test_edge_values_are_stored_as_libsndfile_stores_them(self, plugin, tmp_path):
        # the render's 16-bit samples against soundfile writing the same float32 values
        values = edge_values()
        sf.write(str(tmp_path / "in.wav"), values, 44100, subtype="FLOAT")
        job = RenderJob(4096)
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("passthrough"))), 44100)
        render(job, chain, tmp_path / "in.wav", tmp_path / "out.wav", "PCM_16")
        sf.write(str(tmp_path / "direct.wav"), values, 44100, subtype="PCM_16")
        got = sf.read(str(tmp_path / "out.wav"), dtype="int16")[0]
        direct = sf.read(str(tmp_path / "direct.wav"), dtype="int16")[0]
        np.testing.assert_array_equal(got, direct)
        # what the conversion is: full scale and clipping, -0.0, the floor of k/32768 - 1 ulp
        at = {v: i for i, v in reversed(list(enumerate(values.tolist()))) if v == v}
        assert got[at[1.0]] == 32767 and got[at[-1.0]] == -32768
        assert got[at[1.5]] == 32767 and got[at[-1.5]] == -32768
        assert got[at[float("inf")]] == 32767 and got[at[float("-inf")]] == -32768
        assert got[at[-0.0]] == 0
        below = float(np.nextafter(np.float32(1000 / 32768), np.float32(0)))
        assert got[at[below]] == 999

    @pytest.mark.parametrize("chain", ["passthrough", "gain-0.3", "heavy"])
    @pytest.mark.parametrize("out_subtype", ["PCM_16", "PCM_24", "PCM_32", "FLOAT"])
    def test_every_16_bit_value(self, plugin, tmp_path, chain, out_subtype):
        values = np.arange(-32768, 32768, dtype=np.int16)
        data = interleave(np.concatenate([values, values[::-1], values[:1000]]), 2)
        sf.write(str(tmp_path / "in.wav"), data, 44100, subtype="PCM_16")
        types = render_and_reference(CHAINS[chain](plugin), 1024, tmp_path / "in.wav", tmp_path / "out.wav",
                                     tmp_path / "ref.wav", out_subtype)
        expect_types(types, "PCM_16", out_subtype)
        assert_same_file_samples(tmp_path / "out.wav", tmp_path / "ref.wav")

    @pytest.mark.parametrize("chain", ["passthrough", "gain-0.3"])
    @pytest.mark.parametrize("out_subtype", ["PCM_16", "PCM_32", "FLOAT"])
    def test_32_bit_values(self, plugin, tmp_path, chain, out_subtype):
        rng = np.random.default_rng(8)
        raw = rng.integers(-2 ** 31, 2 ** 31, 60000, dtype=np.int64).astype(np.int32)
        # float32 keeps 24 bits: low bits that round down, tie and round up, at every magnitude
        ties = np.concatenate([(raw >> s) & ~np.int32((1 << (7 - s)) - 1) | np.int32(low)
                               for s in range(7) for low in ((1 << (6 - s)) - 1, 1 << (6 - s), (1 << (6 - s)) + 1)])
        ends = np.array([-2 ** 31, -2 ** 31 + 1, 2 ** 31 - 1, 2 ** 31 - 2, 0, 1, -1, 2 ** 24 + 1, -2 ** 24 - 1],
                        dtype=np.int32)
        data = interleave(np.concatenate([raw, ties, ends]), 2)
        sf.write(str(tmp_path / "in.wav"), data, 44100, subtype="PCM_32")
        types = render_and_reference(CHAINS[chain](plugin), 1024, tmp_path / "in.wav", tmp_path / "out.wav",
                                     tmp_path / "ref.wav", out_subtype)
        expect_types(types, "PCM_32", out_subtype)
        assert_same_file_samples(tmp_path / "out.wav", tmp_path / "ref.wav")

    @pytest.mark.parametrize("chain", ["passthrough", "gain-0.3", "gain-0"])
    def test_float_bit_patterns(self, plugin, tmp_path, chain):
        # signalling NaNs, NaN payloads, subnormals and random patterns through a float file
        rng = np.random.default_rng(9)
        patterns = rng.integers(0, 2 ** 32, 50000, dtype=np.uint64).astype(np.uint32)
        subnormal = patterns & np.uint32(0x807FFFFF)
        nan = subnormal | np.uint32(0x7F800000)
        data = interleave(np.concatenate([patterns.view(np.float32), subnormal.view(np.float32),
                                          nan.view(np.float32), edge_values()]), 2)
        sf.write(str(tmp_path / "in.wav"), data, 44100, subtype="FLOAT")
        assert (bits(tmp_path / "in.wav") == data.view(np.uint32)).all()  # stored as given
        types = render_and_reference(CHAINS[chain](plugin), 1024, tmp_path / "in.wav", tmp_path / "out.wav",
                                     tmp_path / "ref.wav", "FLOAT")
        expect_types(types, "FLOAT", "FLOAT")
        assert_same_file_samples(tmp_path / "out.wav", tmp_path / "ref.wav")

    # A covering table: every pair of (block, length), subtype and channel
    # layout appears in some row (channels = (i + j) % 4 + 1 over the 6 x 4
    # grid of block/length i and subtype j).
    LAYOUT_ROWS = [(block, frames, subtype, (i + j) % 4 + 1)
                   for i, (block, frames) in enumerate([(1, 300), (3, 1001), (64, 65536 + 63),
                                                        (65, 2 * 65536 + 7), (1024, 65536 * 2 + 1023),
                                                        (4096, 5)])
                   for j, subtype in enumerate(["PCM_16", "PCM_24", "PCM_32", "FLOAT"])]

    @pytest.mark.parametrize("block, frames, subtype, channels", LAYOUT_ROWS)
    def test_layouts_blocks_and_lengths(self, plugin, tmp_path, channels, block, frames, subtype):
        names = {1: ["passthrough"], 2: ["gain"], 3: ["passthrough4"], 4: ["passthrough4"]}[channels]
        entries = [entry(plugin(n)) for n in names]
        data = np.resize(interleave(edge_values_24(seed=channels), channels), (frames, channels))
        if subtype == "FLOAT":
            sf.write(str(tmp_path / "in.wav"), data, 44100, subtype="FLOAT")
        else:
            sf.write(str(tmp_path / "in.wav"), pcm_source(data, 0.9), 44100, subtype=subtype)
        for out_subtype in ("PCM_16", subtype):
            types = render_and_reference(entries, block, tmp_path / "in.wav", tmp_path / "out.wav",
                                         tmp_path / "ref.wav", out_subtype)
            expect_types(types, subtype, out_subtype)
            assert_same_file_samples(tmp_path / "out.wav", tmp_path / "ref.wav")

    @pytest.mark.parametrize("name, fmt, subtype, endian", [
        ("in.aiff", "AIFF", "PCM_16", "FILE"), ("in.w64", "W64", "PCM_16", "FILE"),
        ("in.caf", "CAF", "PCM_16", "FILE"), ("in.rf64", "RF64", "PCM_16", "FILE"),
        ("in.au", "AU", "PCM_16", "FILE"), ("in.wav", "WAV", "PCM_16", "BIG"),
        ("in.wav", "WAVEX", "PCM_16", "FILE"), ("in.flac", "FLAC", "PCM_16", "FILE"),
        ("in.aiff", "AIFF", "PCM_32", "FILE"), ("in.caf", "CAF", "PCM_32", "BIG"),
        ("in.aiff", "AIFF", "FLOAT", "FILE"), ("in.caf", "CAF", "FLOAT", "FILE"), ("in.wav", "WAV", "FLOAT", "BIG"),
        ("in.aiff", "AIFF", "PCM_24", "FILE"), ("in.wav", "WAV", "PCM_24", "BIG"), ("in.w64", "W64", "PCM_24", "FILE"),
        ("in.flac", "FLAC", "PCM_24", "FILE"),
    ])
    def test_containers_and_byte_orders(self, plugin, tmp_path, name, fmt, subtype, endian):
        data = interleave(edge_values_24(), 2)[:70000]
        source = data if subtype == "FLOAT" else pcm_source(data)
        sf.write(str(tmp_path / name), source, 44100, subtype=subtype, format=fmt, endian=endian)
        entries = [entry(plugin("gain"), Gain={"value": 0.3})]
        for out_subtype in (subtype, "PCM_16"):
            out_name, ref_name = "out-" + name, "ref-" + name
            types = render_and_reference(entries, 1024, tmp_path / name, tmp_path / out_name, tmp_path / ref_name,
                                         out_subtype, fmt, endian)
            if NATIVE_EXPECTED:
                assert types[0] == NATIVE_READ.get(subtype, "float64")
                # FLAC's own float -> PCM rules round: it keeps the float path
                assert types[1] == ("float32" if fmt == "FLAC" else NATIVE_WRITE.get(out_subtype, "float32"))
            assert_same_file_samples(tmp_path / out_name, tmp_path / ref_name)

    def test_subtypes_without_a_native_path(self, tmp_path):
        # 24-bit reads gain nothing (libsndfile's unpacking costs the same either way)
        for subtype in ["PCM_24", "DOUBLE", "PCM_U8", "ULAW"]:
            write_input(tmp_path / "in.wav", 10, 2, subtype)
            with sf.SoundFile(str(tmp_path / "in.wav")) as fin, \
                    sf.SoundFile(str(tmp_path / "out.wav"), "w", 44100, 2, subtype) as fout:
                assert render_job_module._sample_types(fin, fout) == \
                    ("float64", NATIVE_WRITE.get(subtype, "float32") if NATIVE_EXPECTED else "float32")


class SoundFileSubclass(sf.SoundFile):
    pass


NORM_DOUBLE, CLIPPING = 0x1012, 0x10C0   # libsndfile's SFC_SET_NORM_DOUBLE, SFC_SET_CLIPPING


def sf_set(file, command, value):
    sf._snd.sf_command(file._file, command, sf._ffi.NULL, value)


class TestNativeSampleConversionGuards:
    def test_subclasses_take_the_float_path(self, plugin, tmp_path):
        write_input(tmp_path / "in.wav", 5000, 2, "PCM_16")
        job = RenderJob(256)
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("gain"), Gain={"value": 0.3})), 44100)
        with SoundFileSubclass(str(tmp_path / "in.wav")) as fin, \
                SoundFileSubclass(str(tmp_path / "out.wav"), "w", 44100, 2, "PCM_16") as fout:
            assert render_job_module._sample_types(fin, fout) == ("float64", "float32")
            job.effect_unit_chain_process_file(chain, fin, fout)
        reference_render(job._effect_unit_chain_create_list(job_of(entry(plugin("gain"), Gain={"value": 0.3})),
                                                            44100),
                         tmp_path / "in.wav", tmp_path / "ref.wav", 256)
        np.testing.assert_array_equal(samples(tmp_path / "out.wav"), samples(tmp_path / "ref.wav"))

    def test_closed_files_take_the_float_path(self, tmp_path):
        write_input(tmp_path / "in.wav", 10, 2, "PCM_16")
        fin = sf.SoundFile(str(tmp_path / "in.wav"))
        fout = sf.SoundFile(str(tmp_path / "out.wav"), "w", 44100, 2, "PCM_16")
        fin.close()
        fout.close()
        assert render_job_module._sample_types(fin, fout) == ("float64", "float32")

    def test_unnormalised_input_takes_the_float_path(self, plugin, tmp_path):
        values = np.arange(-32768, 32768, dtype=np.int16)
        sf.write(str(tmp_path / "in.wav"), interleave(values, 2), 44100, subtype="PCM_16")
        job = RenderJob(1024)
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("passthrough"))), 44100)
        with sf.SoundFile(str(tmp_path / "in.wav")) as fin, \
                sf.SoundFile(str(tmp_path / "out.wav"), "w", 44100, 2, "FLOAT") as fout:
            sf_set(fin, NORM_DOUBLE, 0)          # float64 reads give the raw integers
            assert render_job_module._sample_types(fin, fout)[0] == "float64"
            job.effect_unit_chain_process_file(chain, fin, fout)
        expected = sf.read(str(tmp_path / "in.wav"), dtype="int16", always_2d=True)[0].astype(np.float32)
        np.testing.assert_array_equal(sf.read(str(tmp_path / "out.wav"), dtype="float32", always_2d=True)[0],
                                      expected)

    def test_output_without_clipping_takes_the_float_path(self, plugin, tmp_path):
        data = interleave(edge_values(), 2)[:20000]
        sf.write(str(tmp_path / "in.wav"), data, 44100, subtype="FLOAT")
        job = RenderJob(1024)
        chain = job._effect_unit_chain_create_list(job_of(entry(plugin("passthrough"))), 44100)
        with sf.SoundFile(str(tmp_path / "in.wav")) as fin, \
                sf.SoundFile(str(tmp_path / "out.wav"), "w", 44100, 2, "PCM_16") as fout:
            sf_set(fout, CLIPPING, 0)
            assert render_job_module._sample_types(fin, fout)[1] == "float32"
            job.effect_unit_chain_process_file(chain, fin, fout)
        with sf.SoundFile(str(tmp_path / "ref.wav"), "w", 44100, 2, "PCM_16") as ref:
            sf_set(ref, CLIPPING, 0)
            ref.write(np.ascontiguousarray(data))
        np.testing.assert_array_equal(samples(tmp_path / "out.wav"), samples(tmp_path / "ref.wav"))

    def test_a_libsndfile_that_converts_otherwise_keeps_the_float_path(self, run_isolated, tmp_path):
        # soundfile patched so that float32 writes and float64 reads differ from the
        # native conversions: the probes notice, and the render follows the (patched)
        # plain algorithm
        code = """
import os
import numpy as np
import soundfile as sf
folder = %r
original_write, original_read = sf.SoundFile.write, sf.SoundFile.read
def write(self, data):
    data = np.asarray(data)
    if data.dtype == np.float32:
        data = np.nextafter(data, np.float32(-np.inf))
    return original_write(self, data)
def read(self, *args, **kwargs):
    result = original_read(self, *args, **kwargs)
    if kwargs.get("dtype") == "float64" and "out" not in kwargs:
        result = result * (1 + 2.0 ** -20)
    return result
sf.SoundFile.write, sf.SoundFile.read = write, read
from orvo_vst import render_job
from orvo_vst.render_job import RenderJob
values = np.arange(-32768, 32768, dtype=np.int16)
original_write(sf.SoundFile(os.path.join(folder, "in.wav"), "w", 44100, 1, "PCM_16"), values)
with sf.SoundFile(os.path.join(folder, "in.wav")) as fin, \\
        sf.SoundFile(os.path.join(folder, "out.wav"), "w", 44100, 1, "PCM_16") as fout:
    types = render_job._sample_types(fin, fout)
    job = RenderJob(1024)
    job.effect_unit_chain_process_file(
        job._effect_unit_chain_create_list({"plugins_list": {"a": {"path": str(PLUGINS / "passthrough.so")}}},
                                           44100), fin, fout)
with sf.SoundFile(os.path.join(folder, "in.wav")) as fin, \\
        sf.SoundFile(os.path.join(folder, "ref.wav"), "w", 44100, 1, "PCM_16") as fout:
    for block in fin.blocks(blocksize=1024, dtype="float64"):
        fout.write(block.astype(np.float32))
out = sf.read(os.path.join(folder, "out.wav"), dtype="int16")[0]
ref = sf.read(os.path.join(folder, "ref.wav"), dtype="int16")[0]
report([list(types), bool(np.array_equal(out, ref)), int((out != values).sum())])
""" % str(tmp_path)
        done, reported = run_isolated(code)
        assert done.returncode == 0, done.stderr[-3000:]
        types, same, changed = reported
        # both probes fail (the render's own chunked reads use out=, which the patch
        # leaves alone, as it leaves the reference's block reads)
        assert types == ["float64", "float32"]
        assert same
        assert changed > 0   # the patched write did change samples

    def test_partial_output_of_a_failing_block_through_int16(self, run_isolated, tmp_path):
        code = """
import os
import numpy as np
import soundfile as sf
from orvo_vst import render_job
from orvo_vst.render_job import RenderJob
folder = %r
data = np.random.default_rng(3).uniform(-1, 1, (5000, 2))
sf.write(os.path.join(folder, "in.wav"), data, 44100, subtype="PCM_16")
job = RenderJob(1024)
chain = job._effect_unit_chain_create_list(
    {"plugins_list": {"a": {"path": str(PLUGINS / "changes_channels.so")}}}, 44100)
def run():
    with sf.SoundFile(os.path.join(folder, "in.wav")) as fin, \\
            sf.SoundFile(os.path.join(folder, "out.wav"), "w", 44100, 2, "PCM_16") as fout:
        types.extend(render_job._sample_types(fin, fout))
        job.effect_unit_chain_process_file(chain, fin, fout)
types = []
result = outcome(run)
written = sf.read(os.path.join(folder, "out.wav"), dtype="int16", always_2d=True)[0]
source = sf.read(os.path.join(folder, "in.wav"), dtype="int16", always_2d=True)[0]
report([result[0], types, len(written), bool(np.array_equal(written, source[:len(written)]))])
""" % str(tmp_path)
        done, reported = run_isolated(code)
        assert done.returncode == 0, done.stderr[-3000:]
        kind, types, written, same = reported
        assert kind != "ok"
        if NATIVE_EXPECTED:
            assert types == ["int16", "int16"]
        assert (written, same) == (1024, True)

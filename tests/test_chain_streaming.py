"""EffectRack.process_chain_start / process_chain_stop: streaming blocks from a
block source through a chain of units into a block sink."""
import numpy as np
import pytest
import soundfile as sf

from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.vst_exceptions import EffectRackChainException

BLOCK_SIZES = [1, 64, 65, 1024, 4096]


# ---------------------------------------------------------------- helpers

def make_rack(block_size=64, sample_rate=44100):
    return EffectRack(sample_rate, block_size)


def make_unit(rack, path, max_channels=8):
    return EffectUnit(rack, path, rack.sample_rate, block_size=rack.block_size,
                      max_channels=max_channels, self_buffers=True)


def noise(frames, channels, seed=0):
    """float64 samples that float32 cannot hold exactly."""
    return np.random.default_rng(seed).uniform(-1.0, 1.0, (frames, channels))


def write_file(tmp_path, data, subtype="DOUBLE", name="in.wav"):
    path = str(tmp_path / name)
    sf.write(path, data, 44100, subtype=subtype)
    return path


def as_float32(blocks_or_data, channels):
    return np.ascontiguousarray(np.asarray(blocks_or_data)[:, :channels], dtype=np.float32)


class RecordingSource:
    """A block source that records how it is called and yields the given blocks."""

    def __init__(self, blocks):
        self.blocks = list(blocks)
        self.calls = []
        self.yielded = 0

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self._generate()

    def _generate(self):
        for block in self.blocks:
            self.yielded += 1
            yield block


class Sink:
    def __init__(self, on_block=None):
        self.blocks = []
        self.on_block = on_block

    def __call__(self, block):
        self.blocks.append(block)
        if self.on_block is not None:
            self.on_block(len(self.blocks))
        return "ignored"

    def joined(self, channels):
        if not self.blocks:
            return np.zeros((0, channels), dtype=np.float32)
        return np.concatenate(self.blocks)


def split(data, block_size):
    return [data[i:i + block_size] for i in range(0, len(data), block_size)]


# ---------------------------------------------------------------- pass-through

class TestPassThrough:
    @pytest.mark.parametrize("channels", [1, 2, 3])
    def test_empty_chain_gives_first_columns_as_float32(self, channels):
        rack = make_rack(64)
        data = noise(150, 4)
        source = RecordingSource(split(data, 64))
        sink = Sink()
        assert rack.process_chain_start("in.wav", channels, [], source, sink) is None
        assert [b.shape for b in sink.blocks] == [(64, channels), (64, channels), (22, channels)]
        assert all(b.dtype == np.float32 for b in sink.blocks)
        np.testing.assert_array_equal(sink.joined(channels), as_float32(data, channels))

    @pytest.mark.parametrize("block_size", BLOCK_SIZES)
    def test_block_sizes_through_passthrough_units(self, tmp_path, plugin, block_size):
        rack = make_rack(block_size)
        chain = [make_unit(rack, plugin("passthrough")), make_unit(rack, plugin("passthrough"))]
        frames = 2 * block_size + block_size // 2 + 1
        data = noise(frames, 2)
        path = write_file(tmp_path, data)
        sink = Sink()
        rack.process_chain_start(path, 2, chain, sf.blocks, sink)
        expected_lengths = [len(b) for b in split(data, block_size)]
        assert [b.shape for b in sink.blocks] == [(n, 2) for n in expected_lengths]
        np.testing.assert_array_equal(sink.joined(2), as_float32(data, 2))

    @pytest.mark.parametrize("name, max_channels, file_channels, channels", [
        ("passthrough", 8, 1, 1),        # mono: the unit's second input repeats the first
        ("passthrough", 8, 2, 2),
        ("passthrough4", 8, 4, 4),
        ("passthrough4", 8, 4, 3),       # a column of the file left out
        ("ch32", 32, 32, 32),
    ], ids=["mono", "stereo", "four", "three-of-four", "ch32"])
    def test_channel_layouts(self, tmp_path, plugin, name, max_channels, file_channels, channels):
        rack = make_rack(256)
        chain = [make_unit(rack, plugin(name), max_channels=max_channels)]
        data = noise(600, file_channels)
        path = write_file(tmp_path, data)
        sink = Sink()
        rack.process_chain_start(path, channels, chain, sf.blocks, sink)
        assert all(b.shape[1] == channels for b in sink.blocks)
        np.testing.assert_array_equal(sink.joined(channels), as_float32(data, channels))

    @pytest.mark.parametrize("name, channels", [("split4", 2), ("in1out2", 1)])
    def test_last_unit_with_more_outputs_than_channels(self, plugin, name, channels):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin(name))]
        assert chain[0].output_channels > channels
        data = noise(100, channels)
        sink = Sink()
        rack.process_chain_start("x", channels, chain, RecordingSource(split(data, 64)), sink)
        assert [b.shape for b in sink.blocks] == [(64, channels), (36, channels)]
        np.testing.assert_array_equal(sink.joined(channels), as_float32(data, channels))

    def test_units_process_in_chain_order(self, plugin):
        # split4 (2 -> 4, outputs 2 and 3 at half level) then merge4 (4 -> 2, adds pairs):
        # only the order split4, merge4 gives 1.5 x input.
        rack = make_rack(64)
        chain = [make_unit(rack, plugin("split4")), make_unit(rack, plugin("merge4"))]
        data = noise(64, 2)
        sink = Sink()
        rack.process_chain_start("x", 2, chain, RecordingSource([data]), sink)
        x = data.astype(np.float32)
        np.testing.assert_array_equal(sink.blocks[0], x + x * np.float32(0.5))

    def test_each_output_block_is_a_new_array(self, plugin):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin("passthrough"))]
        data = noise(64 * 4, 2)
        sink = Sink()
        rack.process_chain_start("x", 2, chain, RecordingSource(split(data, 64)), sink)
        for k, block in enumerate(sink.blocks):
            # earlier blocks keep their samples while later blocks are processed
            np.testing.assert_array_equal(block, as_float32(data[64 * k:64 * (k + 1)], 2))
            for other in sink.blocks[k + 1:]:
                assert not np.shares_memory(block, other)

    @pytest.mark.parametrize("make_block", [
        lambda d: np.asfortranarray(d),
        lambda d: np.repeat(d, 2, axis=0)[::2],        # strided view
        lambda d: d.astype(np.float32),
        lambda d: d.astype(">f8"),                     # big-endian
        lambda d: (d * 1000).astype(np.int16),
        lambda d: d.tolist(),                          # nested lists
    ], ids=["fortran", "strided", "float32", "big-endian", "int16", "list"])
    def test_block_layouts_and_types_are_converted(self, make_block):
        rack = make_rack(64)
        data = noise(40, 3)
        block = make_block(data)
        sink = Sink()
        rack.process_chain_start("x", 2, [], RecordingSource([block]), sink)
        np.testing.assert_array_equal(sink.blocks[0], as_float32(np.asarray(block), 2))

    def test_empty_source_calls_nothing(self, plugin, probe_lib):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin("probe"))]
        sink = Sink()
        assert rack.process_chain_start("x", 2, chain, RecordingSource([]), sink) is None
        assert sink.blocks == []
        assert probe_lib("probe").results(chain[0].instance).process_calls == 0


# ---------------------------------------------------------------- block source

class TestBlockSource:
    def test_arguments_reach_the_source_unchanged(self):
        rack = make_rack(333)
        filename, frames, start, stop = object(), object(), object(), object()
        source = RecordingSource([])
        rack.process_chain_start(filename, 2, [], source, Sink(), frames=frames, start=start, stop=stop)
        assert len(source.calls) == 1
        args, kwargs = source.calls[0]
        assert len(args) == 1 and args[0] is filename
        assert set(kwargs) == {"blocksize", "frames", "start", "stop", "always_2d"}
        assert kwargs["frames"] is frames and kwargs["start"] is start and kwargs["stop"] is stop
        assert kwargs["always_2d"] is True
        assert kwargs["blocksize"] == 333 and type(kwargs["blocksize"]) is int

    def test_default_keywords(self):
        rack = make_rack(64)
        source = RecordingSource([])
        rack.process_chain_start("in.wav", 1, [], source, Sink())
        assert source.calls == [(("in.wav",), {"blocksize": 64, "frames": -1, "start": 0,
                                               "stop": None, "always_2d": True})]

    def test_blocksize_follows_the_host_attribute(self):
        rack = make_rack(64)
        rack.block_size = 32
        source = RecordingSource([])
        rack.process_chain_start("x", 1, [], source, Sink())
        assert source.calls[0][1]["blocksize"] == 32

    @pytest.mark.parametrize("keywords, selection", [
        (dict(start=100, stop=1000), slice(100, 1000)),
        (dict(frames=500, start=7), slice(7, 507)),
        (dict(frames=3), slice(0, 3)),
        (dict(start=-10), slice(-10, None)),
    ])
    def test_soundfile_selection(self, tmp_path, plugin, keywords, selection):
        rack = make_rack(128)
        data = noise(1500, 2)
        path = write_file(tmp_path, data)
        sink = Sink()
        rack.process_chain_start(path, 2, [make_unit(rack, plugin("passthrough"))], sf.blocks,
                                 sink, **keywords)
        np.testing.assert_array_equal(sink.joined(2), as_float32(data[selection], 2))

    @pytest.mark.parametrize("block_size", BLOCK_SIZES)
    def test_short_last_block(self, tmp_path, plugin, probe_lib, block_size):
        rack = make_rack(block_size)
        chain = [make_unit(rack, plugin("probe"))]
        frames = 3 * block_size - (block_size + 1) // 2 if block_size > 1 else 3
        data = noise(frames, 2)
        sink = Sink()
        rack.process_chain_start(write_file(tmp_path, data), 2, chain, sf.blocks, sink)
        lengths = [len(b) for b in split(data, block_size)]
        assert [len(b) for b in sink.blocks] == lengths
        got = probe_lib("probe").results(chain[0].instance)
        assert (got.process_calls, got.frames_total, got.last_frames) == (len(lengths), frames, lengths[-1])
        np.testing.assert_array_equal(sink.joined(2), as_float32(data, 2))

    def test_exception_from_the_source_propagates_unchanged(self, plugin, probe_lib):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin("probe"))]
        error = RuntimeError("source broke")

        def source(filename, **kwargs):
            yield np.zeros((64, 2))
            raise error

        sink = Sink()
        with pytest.raises(RuntimeError) as caught:
            rack.process_chain_start("x", 2, chain, source, sink)
        assert caught.value is error
        assert len(sink.blocks) == 1
        assert probe_lib("probe").results(chain[0].instance).process_calls == 1

    def test_exception_from_the_sink_ends_the_stream(self, plugin, probe_lib):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin("probe"))]
        data = noise(64 * 5, 2)
        source = RecordingSource(split(data, 64))

        def fail_on_second(count):
            if count == 2:
                raise KeyError("sink")

        with pytest.raises(KeyError):
            rack.process_chain_start("x", 2, chain, source, Sink(fail_on_second))
        assert source.yielded == 2
        assert probe_lib("probe").results(chain[0].instance).process_calls == 2
        # the host streams again afterwards
        sink = Sink()
        rack.process_chain_start("x", 2, chain, RecordingSource(split(data, 64)), sink)
        np.testing.assert_array_equal(sink.joined(2), as_float32(data, 2))


# ---------------------------------------------------------------- malformed blocks (isolated)

MALFORMED_BLOCKS = """
import numpy as np
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit

def stream(channels, blocks, block_size=64, name="passthrough"):
    rack = EffectRack(44100, block_size)
    unit = EffectUnit(rack, str(PLUGINS / (name + ".so")), 44100, block_size=block_size,
                      self_buffers=True)
    written = []
    def run():
        rack.process_chain_start("x", channels, [unit], lambda f, **k: iter(blocks),
                                 written.append)
        return [b.shape for b in written]
    result = outcome(run)
    return result + [len(written)]

cases = {
    "longer-than-block-size": stream(2, [np.zeros((65, 2))]),
    "much-longer-than-block-size": stream(2, [np.ones((64 * 1024, 2))]),
    "long-after-good": stream(2, [np.zeros((64, 2)), np.zeros((100, 2))]),
    "empty-chain-longer": None,
    "one-dimensional": stream(1, [np.zeros(10)]),
    "three-dimensional": stream(2, [np.zeros((10, 2, 2))]),
    "too-few-columns": stream(2, [np.zeros((10, 1))]),
    "no-columns": stream(1, [np.zeros((10, 0))]),
    "not-numeric": stream(2, [np.array([["a", "b"]])]),
    "none": stream(2, [None]),
    "ragged-list": stream(2, [[[1.0, 2.0], [3.0]]]),
}
rack = EffectRack(44100, 64)
for case, unit in [("unit-without-buffers", EffectUnit(rack, str(PLUGINS / "passthrough.so"), 44100, block_size=64)),
                   ("unit-without-process-function",
                    EffectUnit(rack, str(PLUGINS / "null_process.so"), 44100, block_size=64, self_buffers=True))]:
    written = []
    cases[case] = outcome(lambda: rack.process_chain_start(
        "x", 2, [unit], lambda f, **k: iter([np.zeros((64, 2))]), written.append)) + [len(written)]
written = []
cases["empty-chain-longer"] = outcome(lambda: rack.process_chain_start(
    "x", 2, [], lambda f, **k: iter([np.zeros((100, 2))]), written.append)) + [len(written)]
report(cases)
"""


@pytest.fixture(scope="module")
def malformed_outcomes(run_isolated):
    done, reported = run_isolated(MALFORMED_BLOCKS)
    assert done.returncode == 0 and reported is not None, done.stderr[-3000:]
    return reported


class TestMalformedBlocksAndUnits:
    @pytest.mark.parametrize("case", ["longer-than-block-size", "much-longer-than-block-size",
                                      "long-after-good", "empty-chain-longer"])
    def test_block_longer_than_block_size_is_a_value_error(self, malformed_outcomes, case):
        kind, _message, written = malformed_outcomes[case]
        assert kind == "ValueError"
        # the good block before it is still delivered; the long one is not
        assert written == (1 if case == "long-after-good" else 0)

    @pytest.mark.parametrize("case", ["unit-without-buffers", "unit-without-process-function"])
    def test_units_that_cannot_process_raise(self, malformed_outcomes, case):
        kind, _message, written = malformed_outcomes[case]
        assert kind != "ok"
        assert written == 0

    @pytest.mark.parametrize("case", ["one-dimensional", "three-dimensional", "too-few-columns",
                                      "no-columns", "not-numeric", "none", "ragged-list"])
    def test_wrong_block_shapes_raise(self, malformed_outcomes, case):
        kind, _message, written = malformed_outcomes[case]
        assert kind != "ok", "malformed block was accepted"
        assert written == 0


# ---------------------------------------------------------------- stop requests

class TestStop:
    def test_process_chain_stop_sets_the_flag(self):
        rack = make_rack(64)
        assert rack._process_chain_stop is False
        assert rack.process_chain_stop() is None
        assert rack._process_chain_stop is True

    def test_stop_from_the_sink_after_one_block(self, plugin, probe_lib):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin("probe"))]
        source = RecordingSource(split(noise(64 * 4, 2), 64))
        sink = Sink(lambda count: rack.process_chain_stop())
        assert rack.process_chain_start("x", 2, chain, source, sink) is None
        assert len(sink.blocks) == 1
        assert source.yielded == 1
        assert probe_lib("probe").results(chain[0].instance).process_calls == 1

    def test_stop_requested_before_the_call_is_cleared(self, tmp_path, plugin):
        rack = make_rack(64)
        data = noise(64 * 3 + 5, 2)
        rack.process_chain_stop()
        sink = Sink()
        rack.process_chain_start(write_file(tmp_path, data), 2, [make_unit(rack, plugin("passthrough"))],
                                 sf.blocks, sink)
        assert len(sink.blocks) == 4
        np.testing.assert_array_equal(sink.joined(2), as_float32(data, 2))

    def test_stop_from_a_plugin_callback(self, plugin, probe_lib, monkeypatch):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin("probe"))]
        original = EffectRack.host_callback

        def stopping_callback(host, *args):
            host.process_chain_stop()          # the probe calls its host on every process call
            return original(host, *args)

        monkeypatch.setattr(EffectRack, "host_callback", stopping_callback)
        sink = Sink()
        rack.process_chain_start("x", 2, chain, RecordingSource(split(noise(64 * 4, 2), 64)), sink)
        monkeypatch.undo()
        assert len(sink.blocks) == 1
        assert probe_lib("probe").results(chain[0].instance).process_calls == 1

    def test_stream_after_a_stopped_stream_runs_to_the_end(self, plugin):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin("passthrough"))]
        data = noise(64 * 3, 2)
        rack.process_chain_start("x", 2, chain, RecordingSource(split(data, 64)),
                                 Sink(lambda count: rack.process_chain_stop()))
        sink = Sink()
        rack.process_chain_start("x", 2, chain, RecordingSource(split(data, 64)), sink)
        assert len(sink.blocks) == 3


# ---------------------------------------------------------------- channel check

CHECK_CASES = [
    # (chain, channels, failing unit name, what, count)
    (["passthrough", "in2out1"], 2, "Orvo Test In2Out1", "OUTPUT", 1),
    (["in1out2"], 2, "Orvo Test In1Out2", "INPUT", 1),
    (["passthrough", "in2out1", "in1out2"], 2, "Orvo Test In2Out1", "OUTPUT", 1),
    (["in1out2", "in2out1"], 2, "Orvo Test In1Out2", "INPUT", 1),
    (["passthrough"], 4, "Orvo Test Passthrough", "OUTPUT", 2),      # both too few: OUTPUT
    (["passthrough4", "split4"], 4, "Orvo Test Split4", "INPUT", 2),
    (["passthrough4", "merge4"], 4, "Orvo Test Merge4", "OUTPUT", 2),
]


class TestChannelCheck:
    @pytest.mark.parametrize("names, channels, failing, what, count", CHECK_CASES)
    def test_message_names_the_first_failing_unit(self, plugin, names, channels, failing, what, count):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin(n)) for n in names]
        source = RecordingSource([np.zeros((64, channels))])
        sink = Sink()
        with pytest.raises(EffectRackChainException) as caught:
            rack.process_chain_start("x", channels, chain, source, sink)
        assert caught.value.args == (
            "VST [%s] has %s channels count [%d] less than audio file channels [%d]"
            % (failing, what, count, channels),)
        assert source.calls == [] and sink.blocks == []

    @pytest.mark.parametrize("names, channels", [
        (["in2out1", "in1out2"], 1),
        (["passthrough", "split4", "merge4"], 2),
        (["passthrough4"], 4),
    ])
    def test_enough_channels_pass(self, plugin, names, channels):
        rack = make_rack(64)
        chain = [make_unit(rack, plugin(n)) for n in names]
        sink = Sink()
        rack.process_chain_start("x", channels, chain, RecordingSource([np.zeros((8, channels))]), sink)
        assert len(sink.blocks) == 1

    def test_later_units_are_not_looked_at(self, plugin):
        class Unreadable:
            @property
            def output_channels(self):
                raise AssertionError("read a unit after the failing one")

            input_channels = name = output_channels

        rack = make_rack(64)
        chain = [make_unit(rack, plugin("in2out1")), Unreadable()]
        with pytest.raises(EffectRackChainException, match=r"^VST \[Orvo Test In2Out1\] has OUTPUT"):
            rack.process_chain_start("x", 2, chain, RecordingSource([]), Sink())

    def test_a_failed_check_leaves_the_host_usable(self, plugin):
        rack = make_rack(64)
        with pytest.raises(EffectRackChainException):
            rack.process_chain_start("x", 2, [make_unit(rack, plugin("in1out2"))], RecordingSource([]), Sink())
        sink = Sink()
        rack.process_chain_start("x", 2, [make_unit(rack, plugin("passthrough"))],
                                 RecordingSource([np.ones((3, 2))]), sink)
        np.testing.assert_array_equal(sink.blocks[0], np.ones((3, 2), np.float32))


# ---------------------------------------------------------------- wrapping



def test_chain_operations_are_wrapped_once_at_debug(run_isolated, wrap_recorder):
    code = wrap_recorder + """
from orvo_vst.effect_rack import EffectRack
rack = EffectRack(44100, 64)
result = rack.process_chain_start("x", 1, [], lambda f, **k: iter([]), print)
rack.process_chain_stop()
report({"wrapped": [w for w in wrapped if w[1].startswith("process_chain")],
        "calls": calls, "result": repr(result)})
"""
    done, reported = run_isolated(code)
    assert done.returncode == 0, done.stderr[-3000:]
    assert sorted(reported["wrapped"]) == [["DEBUG", "process_chain_start"], ["DEBUG", "process_chain_stop"]]
    assert reported["calls"] == ["process_chain_start", "process_chain_stop"]
    assert reported["result"] == "None"

"""Channel routes of a job: plug-ins wider than the file, outputs kept or
dropped, mono up-mix, dual mono, sidechain keys and the checks of the maps."""
import json
import logging

import numpy as np
import pytest
import soundfile as sf

from orvo_vst import jobfile
from orvo_vst.jobfile import JobError
from orvo_vst.render_job import RenderJob
from orvo_vst.vst_exceptions import VST_ChainWorkException

RATE = 48000
FRAMES = 20000


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(29)
    stereo = rng.uniform(-0.5, 0.5, (FRAMES, 2)).astype(np.float32)
    sf.write("stereo.wav", stereo, RATE, subtype="FLOAT")
    sf.write("mono.wav", stereo[:, :1], RATE, subtype="FLOAT")
    return tmp_path


def render(plugins, source, render_section=None, job_name="job.json", **options):
    """(output samples (frames, channels) float32, RenderResult) of a job."""
    job = {"plugins_list": plugins}
    if render_section:
        job["render"] = render_section
    with open(job_name, "w") as f:
        json.dump(job, f)
    result = RenderJob(options.pop("buffer_size", 1024), **options).procces_file(job_name, source, "out.wav")
    return sf.read("out.wav", dtype="float32", always_2d=True)[0], result


def inputs():
    stereo = sf.read("stereo.wav", dtype="float32", always_2d=True)[0]
    return stereo, stereo[:, :1]


class TestWidePlugins:
    def test_a_stereo_file_through_a_64_channel_plugin_comes_out_stereo_and_exact(self, folder, plugin):
        # max_channels is 8 by default: the renderer sizes the plug-in's blocks itself.
        out, _ = render({"wide": {"path": plugin("ch64")}}, "stereo.wav")
        np.testing.assert_array_equal(out, inputs()[0])

    def test_every_output_of_a_wide_plugin_reaches_the_next(self, folder, plugin):
        # 64 channels between two 64-channel plug-ins; the file keeps its two.
        out, _ = render({"enc": {"path": plugin("ch64"), "inputs": [0, 1] * 32},
                         "dec": {"path": plugin("ch64"), "inputs": [63, 62]}}, "stereo.wav")
        stereo = inputs()[0]
        np.testing.assert_array_equal(out, stereo[:, ::-1])


class TestOutputs:
    @pytest.mark.parametrize("entry, channels, expected", [
        ({}, "chain", [(0, 1), (1, 1), (0, 2), (1, 2), (0, 3), (1, 3)]),
        ({"outputs": [5, 0, 3]}, "chain", [(1, 3), (0, 1), (1, 2)]),
        ({}, 3, [(0, 1), (1, 1), (0, 2)]),
        ({"outputs": [4]}, "input", None),
    ])
    def test_the_splitters_outputs_land_in_the_file(self, folder, plugin, entry, channels, expected):
        plugins = {"split": dict(entry, path=plugin("split6"))}
        if expected is None:
            # one output kept, but the file must have the input's two channels
            with pytest.raises(JobError, match="render › channels: the output would have 2 channels, but "
                                               "the last plug-in gives 1"):
                render(plugins, "stereo.wav", {"channels": channels})
            return
        out, _ = render(plugins, "stereo.wav", {"channels": channels})
        stereo = inputs()[0]
        assert out.shape == (FRAMES, len(expected))
        for k, (source, factor) in enumerate(expected):
            np.testing.assert_array_equal(out[:, k], stereo[:, source] * np.float32(factor))

    def test_one_info_line_says_what_the_output_drops(self, folder, plugin, caplog):
        caplog.set_level(logging.INFO)
        out, _ = render({"split": {"path": plugin("split6")}}, "stereo.wav", log_level="INFO")
        assert out.shape == (FRAMES, 2)
        dropped = [r.getMessage() for r in caplog.records if "dropped" in r.getMessage()]
        assert dropped == ['The chain gives 6 channels; the output file keeps the first 2 (channels 2..5 are '
                           'dropped; "render": {"channels": "chain"} keeps them all)']


class TestMonoUpmix:
    def test_mono_through_a_stereo_plugin_with_duplicate_and_chain_gives_two_equal_channels(self, folder,
                                                                                            plugin):
        out, _ = render({"st": {"path": plugin("split4"), "upmix": "duplicate"}}, "mono.wav",
                        {"channels": 2})
        mono = inputs()[1][:, 0]
        np.testing.assert_array_equal(out, np.stack([mono, mono], axis=1))

    def test_without_the_options_a_mono_file_stays_mono_as_before(self, folder, plugin):
        out, _ = render({"st": {"path": plugin("passthrough")}}, "mono.wav")
        np.testing.assert_array_equal(out, inputs()[1])

    def test_upmix_silence_leaves_the_extra_inputs_silent(self, folder, plugin):
        out, _ = render({"st": {"path": plugin("passthrough"), "upmix": "silence"}}, "mono.wav",
                        {"channels": "chain"})
        np.testing.assert_array_equal(out[:, 0], inputs()[1][:, 0])
        assert not out[:, 1].any()


class TestDualMono:
    def test_one_instance_per_channel(self, folder, plugin):
        out, _ = render({"m": {"path": plugin("in1out2"), "dual_mono": True}}, "stereo.wav")
        np.testing.assert_array_equal(out, inputs()[0])

    def test_without_it_the_narrower_plugin_is_refused_as_before(self, folder, plugin):
        with pytest.raises(VST_ChainWorkException) as caught:
            render({"m": {"path": plugin("in1out2")}}, "stereo.wav")
        assert str(caught.value) == "VST [Orvo Test In1Out2] has INPUT channels count [1] less than audio file " \
                                    "channels [2]"


class TestSidechain:
    @staticmethod
    def key_file(name, frames, rate=RATE):
        key = np.zeros((frames, 1), np.float32)
        key[5000:8000] = 0.5
        key[9000:min(frames, 14000)] = 0.25   # a burst that a shorter key cuts short
        sf.write(name, key, rate, subtype="FLOAT")
        return key

    def test_the_key_gates_the_main_signal_exactly_with_zero_lag(self, folder, plugin):
        # The delay before the gate reports 123 samples: the key is delayed
        # as much, and the output compensated, so the gate falls in place.
        key = self.key_file("key.wav", FRAMES)
        out, result = render({"late": {"path": plugin("delay"), "params": {"Delay": {"value": 0.0123}}},
                              "gate": {"path": plugin("keygate"),
                                       "sidechain": {"file": "key.wav", "inputs": [2, 3]}}}, "stereo.wav")
        assert result.latency == 123
        np.testing.assert_array_equal(out, inputs()[0] * key)

    @pytest.mark.parametrize("block", [64, 1000, 4096])
    def test_the_key_is_delayed_from_the_first_block_by_a_latency_reported_after_it(self, folder, plugin, block):
        # The delay reports its 100 samples only once it has processed a
        # block: the key of the gate after it must be delayed as much in the
        # first block too, as the output is compensated for the whole file.
        key = self.key_file("key.wav", FRAMES)
        key[:3000, 0] = np.linspace(0.1, 0.9, 3000)    # sounding from the first frame, never twice the same
        sf.write("key.wav", key, RATE, subtype="FLOAT")
        out, result = render({"late": {"path": plugin("delay"), "params": {"Delay": {"value": 0.01}}},
                              "gate": {"path": plugin("keygate"),
                                       "sidechain": {"file": "key.wav", "inputs": [2, 3]}}}, "stereo.wav",
                             buffer_size=block)
        assert result.latency == 100
        np.testing.assert_array_equal(out, inputs()[0] * key)

    @pytest.mark.parametrize("frames, said", [(12000, "padded with silence"),
                                              (30000, "cut to the input's length")])
    def test_a_key_of_another_length_is_padded_or_cut(self, folder, plugin, caplog, frames, said):
        caplog.set_level(logging.INFO)
        key = self.key_file("key.wav", frames)
        key = np.concatenate([key, np.zeros((FRAMES, 1), np.float32)])[:FRAMES]
        out, _ = render({"gate": {"path": plugin("keygate"),
                                  "sidechain": {"file": "key.wav", "inputs": [2, 3]}}}, "stereo.wav",
                        log_level="INFO")
        np.testing.assert_array_equal(out, inputs()[0] * key[:FRAMES])
        assert any(said in r.getMessage() and "key.wav has %d frames, the input %d" % (frames, FRAMES)
                   in r.getMessage() for r in caplog.records)

    def test_the_key_file_is_taken_from_the_job_files_folder(self, folder, plugin, monkeypatch):
        (folder / "jobs").mkdir()
        key = self.key_file("jobs/key.wav", FRAMES)
        out, _ = render({"gate": {"path": plugin("keygate"), "sidechain": {"file": "key.wav", "inputs": [2, 3]}}},
                        str(folder / "stereo.wav"), job_name="jobs/job.json")
        np.testing.assert_array_equal(out, inputs()[0] * key)

    def test_a_key_of_another_sample_rate_is_an_error_naming_the_entry(self, folder, plugin):
        self.key_file("key.wav", FRAMES, rate=44100)
        with pytest.raises(JobError, match="plugins_list › gate › sidechain › file: the key file .*key.wav has a "
                                           "sample rate of 44100 Hz, the input .*48000 Hz"):
            render({"gate": {"path": plugin("keygate"), "sidechain": {"file": "key.wav", "inputs": [2, 3]}}},
                   "stereo.wav")
        assert not (folder / "out.wav").exists()


class TestChecks:
    @pytest.mark.parametrize("entry, message", [
        ({"outputs": [1, 1]}, "plugins_list › x › outputs must be a list of distinct plug-in outputs "
                              "(duplicate outputs"),
        ({"sidechain": {"file": "k.wav"}}, "plugins_list › x › sidechain: a sidechain without key inputs"),
        ({"sidechain": {"file": "k.wav", "inputs": []}}, "plugins_list › x › sidechain › inputs must be a "
                                                          "non-empty list"),
        ({"inputs": [0, 1, 0], "sidechain": {"file": "k.wav", "inputs": [2]}},
         "plugins_list › x › sidechain › inputs: plug-in input 2 is fed both"),
        ({"dual_mono": True, "outputs": [0]}, "plugins_list › x › dual_mono: dual mono feeds each instance"),
        ({"upmix": "stereo"}, "plugins_list › x › upmix must be \"duplicate\", \"silence\" or null"),
        ({"inputs": [-1]}, "plugins_list › x › inputs must be a list with one signal channel"),
    ])
    def test_the_job_format_refuses_bad_maps(self, entry, message):
        with pytest.raises(JobError) as caught:
            jobfile.validate({"plugins_list": {"x": dict(entry, path="p.so")}})
        assert message in str(caught.value)

    def test_render_channels_is_checked(self):
        with pytest.raises(JobError, match="render › channels must be \"input\", \"chain\" or a number"):
            jobfile.validate({"render": {"channels": 0}, "plugins_list": {}})

    @pytest.mark.parametrize("entry, message", [
        ({"inputs": [0, 2]}, "plugins_list › x › inputs: names signal channel 2, but the signal reaching "
                             "VST [Orvo Test Passthrough4] has 2 channels (0..1)"),
        ({"inputs": [0, 1, 0, 1, 0]}, "plugins_list › x › inputs: the map names 5 inputs, but VST "
                                      "[Orvo Test Passthrough4] has 4"),
        ({"outputs": [0, 4]}, "plugins_list › x › outputs: names output 4, but VST [Orvo Test Passthrough4] "
                              "has 4 outputs (0..3)"),
        ({"sidechain": {"file": "stereo.wav", "inputs": [4]}},
         "plugins_list › x › sidechain › inputs: names plug-in input 4, but VST [Orvo Test Passthrough4] has "
         "4 inputs (0..3)"),
    ])
    def test_maps_naming_channels_that_do_not_exist_fail_before_rendering(self, folder, plugin, entry, message):
        with pytest.raises(JobError) as caught:
            render({"x": dict(entry, path=plugin("passthrough4"))}, "stereo.wav")
        assert message in str(caught.value)
        assert not (folder / "out.wav").exists()


class TestProcessArrays:
    """EffectUnit.process takes the same maps as a job entry, and a key array."""

    @pytest.fixture
    def unit_of(self, plugin):
        from orvo_vst.effect_rack import EffectRack
        from orvo_vst.effect_unit import EffectUnit

        host = EffectRack(RATE, 512)
        return lambda name: EffectUnit(host, plugin(name), RATE, 512)

    AUDIO = np.random.default_rng(5).uniform(-1, 1, (2, 3000)).astype(np.float32)
    KEY = np.repeat(np.float32([0.0, 0.5, 0.0, 0.25]), 750)[np.newaxis, :]

    @pytest.mark.parametrize("name, options, expected", [
        ("keygate", dict(sidechain=KEY, sidechain_inputs=[2, 3]), AUDIO * KEY),
        ("split6", dict(outputs=[5, 0]), np.stack([AUDIO[1] * 3, AUDIO[0]])),
        ("passthrough", dict(inputs=[1, 0]), AUDIO[::-1]),
        ("passthrough", dict(inputs=[None, 0]), np.stack([np.zeros(3000, np.float32), AUDIO[0]])),
    ])
    def test_maps_and_key(self, unit_of, name, options, expected):
        np.testing.assert_array_equal(unit_of(name).process(self.AUDIO, **options), expected)

    @pytest.mark.parametrize("options, message", [
        (dict(outputs=[0, 0]), "outputs names an output twice (duplicate outputs)"),
        (dict(inputs=[2]), "inputs names 2, but the audio has 2 (0..1)"),
        (dict(outputs=[2]), "outputs names 2, but the plug-in has 2 (0..1)"),
        (dict(sidechain=KEY), "a sidechain without key inputs"),
        (dict(sidechain_inputs=[1]), "sidechain_inputs needs a sidechain array"),
        (dict(sidechain=KEY, sidechain_inputs=[2]), "sidechain_inputs names 2, but the plug-in has 2"),
        (dict(inputs=[0, 1], sidechain=KEY, sidechain_inputs=[1]), "plug-in input 1 is fed both"),
        (dict(sidechain=KEY[:, :10], sidechain_inputs=[1]), "sidechain must be shaped (channels, 3000)"),
    ])
    def test_bad_maps_are_refused(self, unit_of, options, message):
        with pytest.raises(ValueError) as caught:
            unit_of("passthrough").process(self.AUDIO, **options)
        assert message in str(caught.value)


def test_a_batch_manifest_gives_each_row_its_own_key_file(folder, plugin):
    from orvo_vst.cli import main

    stereo = inputs()[0]
    keys = {}
    for name, at in (("k1", 1000), ("k2", 12000)):
        keys[name] = np.zeros((FRAMES, 1), np.float32)
        keys[name][at:at + 3000] = 1.0
        sf.write("%s.wav" % name, keys[name], RATE, subtype="FLOAT")
    (folder / "jobs").mkdir()
    with open("jobs/job.json", "w") as f:
        json.dump({"plugins_list": {"gate": {"path": plugin("keygate"), "sidechain": {"inputs": [2, 3]}}}}, f)
    with open("rows.jsonl", "w") as f:
        for name in keys:
            f.write(json.dumps({"input": "stereo.wav", "output": name + ".wav", "sidechain": name + ".wav"}) + "\n")
    assert main(["batch", "jobs/job.json", "rows.jsonl", "--out-dir", "out", "-j", "1", "--no-progress"]) == 0
    for name, key in keys.items():
        np.testing.assert_array_equal(sf.read("out/%s.wav" % name, dtype="float32")[0], stereo * key)


class TestRealPlugins:
    def test_an_lsp_sidechain_compressor_ducks_a_tone_only_while_the_key_bursts(self, folder, real_plugin):
        # A tone below the threshold (-20 dBFS against -12 dB) passes; a loud
        # key (from 1.5 s to 2.5 s) pulls it down; after the release it is back.
        path = real_plugin("lsp_sc_compressor")
        seconds, burst = 4, (int(1.5 * RATE), int(2.5 * RATE))
        t = np.arange(seconds * RATE) / RATE
        tone = (0.1 * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)
        sf.write("tone.wav", np.stack([tone, tone], axis=1), RATE, subtype="FLOAT")
        key = np.zeros_like(tone)
        key[burst[0]:burst[1]] = 0.9 * np.sin(2 * np.pi * 200 * t[burst[0]:burst[1]])
        sf.write("key.wav", key, RATE, subtype="FLOAT")
        out, result = render({"duck": {"path": path, "params": {"sct": {"value": 1.0}},   # sidechain: External
                                       "sidechain": {"file": "key.wav", "inputs": [2, 3]}}}, "tone.wav")
        assert out.shape == (seconds * RATE, 2)
        window = RATE // 100   # 10 ms

        def gain_db(start):
            part = slice(start, start + window)
            return 20 * np.log10(np.sqrt(np.mean(out[part, 0] ** 2)) / np.sqrt(np.mean(tone[part] ** 2)))

        before, during, after = gain_db(int(1.0 * RATE)), gain_db(int(2.3 * RATE)), gain_db(int(3.8 * RATE))
        assert abs(before) < 0.5 and abs(after) < 0.5
        assert during < -4.0   # about -6 dB: 8 dB over the threshold at 4:1
        # The reduction starts with the burst, not before it: the key path is not ahead of the tone.
        assert abs(gain_db(burst[0] - 2 * window)) < 0.5

    def test_a_mono_file_through_an_lsp_stereo_plugin_with_the_upmix_options_gives_two_channels(
            self, folder, real_plugin):
        path = real_plugin("lsp_compressor")
        out, _ = render({"comp": {"path": path, "upmix": "duplicate"}}, "mono.wav", {"channels": "chain"})
        assert out.shape == (FRAMES, 2)
        np.testing.assert_array_equal(out[:, 0], out[:, 1])
        assert np.abs(out).max() > 0.1


class TestStreamingChain:
    """EffectRack.process_chain_start takes per-unit routes and a key array."""

    @pytest.fixture
    def stream(self, folder, plugin):
        from orvo_vst.effect_rack import EffectRack
        from orvo_vst.effect_unit import EffectUnit

        host = EffectRack(RATE, 512)

        def run(names, **options):
            units = [EffectUnit(host, plugin(n), RATE, 512, self_buffers=True) for n in names]
            blocks = []
            host.process_chain_start("stereo.wav", 2, units, sf.blocks, blocks.append, **options)
            return np.concatenate(blocks)
        return run

    def test_routes_and_a_shorter_key_stream_in_step(self, stream):
        key = np.zeros((FRAMES - 5000, 1), np.float32)
        key[1000:2000] = 0.5
        out = stream(["split6", "keygate"], routes=[{"outputs": [4, 5]}, {"sidechain_inputs": [2, 3]}],
                     sidechain=key)
        padded = np.concatenate([key, np.zeros((5000, 1), np.float32)])
        np.testing.assert_array_equal(out, inputs()[0] * np.float32(3) * padded)

    @pytest.mark.parametrize("options, message", [
        (dict(routes=[None, {"sidechain_inputs": [2, 3]}]), "routes name sidechain_inputs, but no sidechain"),
        (dict(routes=[{"outputs": [9]}, None]), 'routes[0]["outputs"]: names output 9, but VST [Orvo Test Split6] '
                                                "has 6 outputs (0..5)"),
        (dict(sidechain=np.zeros((10, 1))), "a sidechain array needs routes"),
        (dict(routes=[None]), "routes must hold one mapping (or None) per unit of the chain (2), not 1"),
        (dict(routes=[{"dual_mono": True}, None]), "routes[0]: unknown key 'dual_mono'"),
    ])
    def test_bad_routes_are_refused(self, stream, options, message):
        with pytest.raises(ValueError) as caught:
            stream(["split6", "keygate"], **options)
        assert message in str(caught.value)


def test_a_midi_render_refuses_channel_routes_instead_of_ignoring_them(folder, plugin):
    import mido

    song = mido.MidiFile()
    track = mido.MidiTrack([mido.Message("note_on", note=60, velocity=100, time=0),
                            mido.Message("note_off", note=60, velocity=0, time=100)])
    song.tracks.append(track)
    song.save("song.mid")
    with pytest.raises(ValueError, match=r"song\.mid is a MIDI file: channel routes .* apply to audio inputs.*"
                                         r"entries with routes: fx\)"):
        render({"inst": {"path": plugin("instrument")}, "fx": {"path": plugin("passthrough"), "outputs": [1, 0]}},
               "song.mid")
    assert not (folder / "out.wav").exists()


@pytest.mark.parametrize("entry", [{"outputs": [1, 0]}, {"inputs": [1, 0]}, {"dual_mono": True, "path": "in1out2"},
                                   {"sidechain": {"file": "stereo.wav", "inputs": [1]}}])
def test_a_plugin_that_widens_mid_render_stops_a_routed_render_with_an_error(folder, run_isolated, entry):
    # The first block is processed 2/2; then the plug-in claims 4 outputs but
    # owns 2 blocks: the render stops there instead of writing past them.
    entry = dict(entry, path="changes_channels") if "path" not in entry else entry
    code = """
        import json, os
        os.chdir(%r)
        from orvo_vst.render_job import RenderJob
        entry = %r
        plugins = {"odd": dict(entry, path=str(PLUGINS / "changes_channels.so"))}
        if entry["path"] == "in1out2":   # dual mono: the odd plug-in after it
            plugins = {"mono": dict(entry, path=str(PLUGINS / "in1out2.so")),
                       "odd": {"path": str(PLUGINS / "changes_channels.so"), "outputs": [0, 1]}}
        json.dump({"plugins_list": plugins}, open("job.json", "w"))
        report(outcome(lambda: RenderJob(1024).procces_file("job.json", "stereo.wav", "out.wav")))
    """ % (str(folder), entry)
    done, reported = run_isolated(code)
    assert done.returncode == 0, done.stderr[-3000:]
    assert reported[0] != "ok" and "owns 2 output blocks" in reported[1]
    assert not (folder / "out.wav").exists()

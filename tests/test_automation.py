"""Parameter automation: envelopes and audio-rate arrays sent between sub-blocks at
absolute sample positions, independent of the block size, in the API and in jobs.

The `automation` test plug-in records each setParameter with the position of the next
frame it processes, and outputs parameters 0 and 1 as audio (the curve itself)."""
import csv
import ctypes
import json
import math
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.jobfile import JobError, validate

RATE = 48000


def make_unit(path, block):
    return EffectUnit(EffectRack(RATE, block), path, RATE, block, max_channels=2, self_buffers=True)


class Recorder:
    """The automation plug-in's own record of what it received."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.automation_record.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_double)]
        self.lib.automation_blocks.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]

    def sets(self, unit):
        out, got, i = (ctypes.c_double * 3)(), [], 0
        while self.lib.automation_record(unit.instance, i, out):
            got.append((int(out[0]), int(out[1]), out[2]))
            i += 1
        return got

    def blocks(self, unit):
        out = (ctypes.c_double * 3)()
        assert self.lib.automation_blocks(unit.instance, out)
        return int(out[0]), int(out[1]), int(out[2])


@pytest.fixture
def auto(plugin):
    return plugin("automation")


def f32(x):
    return float(np.float32(x))


ENVELOPE = {"Cutoff": {"automation": [[100, 0.2], [1000, 0.8], [1000, 0.1], [1500, 0.1], [2300, 0.5]],
                       "time_unit": "samples"},
            "Level": {"automation": [[0, 0.0], [700, 1.0], [1703, 0.25]], "time_unit": "samples",
                      "curve": "step"}}


@pytest.mark.parametrize("block", [64, 512, 4096])
def test_sends_land_on_their_samples_whatever_the_block_size(auto, block):
    """Every breakpoint on its sample, ramps every control interval from the breakpoint that
    starts them and at their end point; what the plug-in recorded is what was returned, and
    no block is empty or larger than the unit's block size."""
    unit = make_unit(auto, block)
    rec = Recorder(auto)
    sent = {}
    out = unit.process(np.zeros((2, 3000), np.float32), automation=ENVELOPE, control_interval=32, sent=sent)
    ramp1 = [100 + 32 * k for k in range(29)]              # 100 .. 996 along the first ramp
    ramp2 = [1500 + 32 * k for k in range(25)]             # 1500 .. 2268
    assert list(sent["Cutoff"][0]) == [0] + ramp1 + [1000] + ramp2 + [2300]
    expected = [0.2] + [0.2 + 0.6 * (p - 100) / 900 for p in ramp1] + [0.1] + \
        [0.1 + 0.4 * (p - 1500) / 800 for p in ramp2] + [0.5]
    assert list(sent["Cutoff"][1]) == [f32(v) for v in expected]
    assert list(sent["Level"][0]) == [0, 700, 1703] and list(sent["Level"][1]) == [0.0, 1.0, 0.25]
    # The plug-in saw exactly these calls, each before the frame it applies from.
    names = {0: "Cutoff", 1: "Level"}
    seen = {name: [(p, v) for p, i, v in rec.sets(unit) if i == index] for index, name in names.items()}
    for name in names.values():
        assert seen[name][-len(sent[name][0]):] == list(zip(sent[name][0], sent[name][1]))
    # The output is the curve: sample-exact, so identical at every block size.
    assert out[0, 999] == np.float32(expected[29]) and out[0, 1000] == np.float32(0.1)
    assert out[1, 1702] == 1.0 and out[1, 1703] == 0.25 and out[0, 2999] == np.float32(0.5)
    calls, fewest, most = rec.blocks(unit)
    assert fewest >= 1 and most <= block


def test_block_size_independent_output_and_record(auto):
    outs, sents = [], []
    for block in (64, 512, 4096):
        sent = {}
        out = make_unit(auto, block).process(np.zeros((2, 20000), np.float32), automation={
            "Cutoff": [[0.01, 0.3], [0.3, 0.9]], 1: np.linspace(0, 1, 20000, dtype=np.float32)}, sent=sent)
        outs.append(out)
        sents.append({k: (list(p), list(v)) for k, (p, v) in sent.items()})
    assert all(np.array_equal(outs[0], o) for o in outs[1:])
    assert sents[0] == sents[1] == sents[2]


def test_chain_streaming_applies_the_same_automation(auto, tmp_path):
    """process_chain_start with automation per chain position: at every block size the
    blocks the sink receives and the values sent match EffectUnit.process's."""
    sf.write(tmp_path / "in.wav", np.zeros((5000, 2), np.float32), RATE, subtype="FLOAT")
    wanted = {"Cutoff": [[0.01, 0.2], [0.05, 0.9]], "Level": [[0.02, 0.5]]}
    reference = {}
    expected = make_unit(auto, 512).process(np.zeros((2, 5000), np.float32), automation=wanted, sent=reference)
    for block in (64, 512, 4096):
        host = EffectRack(RATE, block)
        first = EffectUnit(host, auto, RATE, block, max_channels=2, self_buffers=True)
        second = EffectUnit(host, auto, RATE, block, max_channels=2, self_buffers=True)
        got, sent = [], {}
        host.process_chain_start(str(tmp_path / "in.wav"), 2, [first, second], sf.blocks, got.append,
                                 automation={1: wanted}, sent=sent)
        assert all(len(b) <= block for b in got)
        assert np.array_equal(np.concatenate(got).T, expected)
        assert {k: (list(p), list(v)) for k, (p, v) in sent[1].items()} == \
            {k: (list(p), list(v)) for k, (p, v) in reference.items()}
    with pytest.raises(ValueError, match="chain positions 0..1, not 2"):
        host.process_chain_start(str(tmp_path / "in.wav"), 2, [first, second], sf.blocks, got.append,
                                 automation={2: wanted})


@pytest.mark.parametrize("curve, a, b, at_half", [
    ("linear", 0.2, 0.8, 0.5),
    ("step", 0.2, 0.8, 0.2),
    ("exponential", 0.01, 1.0, 0.1),          # geometric: sqrt(0.01 * 1.0)
    ("exponential", 0.0, 0.8, 0.4),           # one end at 0: a straight line
])
def test_curves(auto, curve, a, b, at_half):
    unit = make_unit(auto, 512)
    out = unit.process(np.zeros((2, 3000), np.float32), control_interval=1, time_unit="samples", curve=curve,
                       automation={"Cutoff": [[1000, a], [2000, b]]})
    assert out[0, 0] == out[0, 999] == np.float32(a)          # the first value holds before
    assert out[0, 1500] == pytest.approx(at_half, rel=1e-6)
    assert out[0, 2000] == out[0, 2999] == np.float32(b)       # the last one after


def test_audio_rate_arrays_are_sampled_every_control_interval(auto):
    values = np.zeros(1000, np.float32)
    values[300:] = 0.5          # a change between two control points lands on the next one
    values[640:] = 0.75
    sent = {}
    out = make_unit(auto, 256).process(np.zeros((2, 1000), np.float32), automation={"Mix": values, "Cutoff": values},
                                       control_interval=64, sent=sent)
    assert list(sent["Mix"][0]) == [0, 320, 640] and list(sent["Mix"][1]) == [0.0, 0.5, 0.75]
    assert out[0, 319] == 0 and out[0, 320] == 0.5


@pytest.mark.parametrize("automation, error, text", [
    ({"Nope": [[0, 0.5]]}, KeyError, "Nope"),
    ({7: [[0, 0.5]]}, IndexError, "parameters 0..2"),
    ({"Cutoff": [[0, 0.5], [1, 1.5]]}, ValueError, "automation['Cutoff'] › 1 must be a normalised value"),
    ({"Cutoff": [[1, 0.5], [0.5, 0.2]]}, ValueError, "› 1 must be a time of at least"),
    ({"Cutoff": np.zeros(99, np.float32)}, ValueError, "one value per frame"),
    ({"Cutoff": np.full(100, 2.0, np.float32)}, ValueError, "frame 0 holds 2.0"),
    ({"Cutoff": [[0, 0.5]], 0: [[0, 0.5]]}, ValueError, "twice"),
])
def test_api_refuses_bad_automation(auto, automation, error, text):
    with pytest.raises(error, match=text.replace("[", r"\[").replace("]", r"\]").replace("(", r"\(")):
        make_unit(auto, 64).process(np.zeros((2, 100), np.float32), automation=automation)


def test_display_breakpoints_resolve_like_a_single_display_write(auto):
    unit = make_unit(auto, 512)
    single = []
    for shown in (-24.0, -12.5, -3.0):
        unit.parameter_value(name="Level", normalized=False, value=shown, fullscale=-30.0)
        single.append(unit.parameter_value(name="Level"))
    before = unit.parameter_value(name="Level")
    sent = {}
    unit.process(np.zeros((2, 100), np.float32), sent=sent, automation={
        "Level": {"automation": [[0, -24.0], [50, -12.5], [60, -3.0]], "normalized": False, "fullscale": -30.0,
                  "time_unit": "samples", "curve": "step"}})
    assert list(sent["Level"][1]) == [f32(v) for v in single]
    assert unit.parameter_value(name="Level") == f32(single[-1]) and before == single[-1]
    with pytest.raises(ValueError, match=r"› 1: the display value 12.0 lies beyond the parameter's range"):
        unit.process(np.zeros((2, 100), np.float32), automation={
            "Level": {"automation": [[0, -3.0], [1, 12.0]], "normalized": False, "fullscale": -30.0}})


def test_beat_positions_follow_the_tempo_map():
    from orvo_vst.midi import beat_positions

    rows = [(0, 0.0, 120.0, 4, 4, 0.0), (48000, 2.0, 60.0, 4, 4, 0.0)]   # 2 beats at 120, then 60 bpm
    assert beat_positions([0, 1, 2, 3, 2.5], 48000, tempo=rows) == [0, 24000, 48000, 96000, 72000]
    assert beat_positions([1], 48000, bpm=90) == [32000]


# ---------------------------------------------------------------- jobs

def automation_job(path, **render):
    return {"render": dict(render), "plugins_list": {"auto": {"path": path, "params": {
        "Cutoff": {"automation": [[0.25, 0.2], [1.0, 0.9]], "time_unit": "beats", "curve": "exponential"},
        "Level": {"automation": [[0.1, -24.0], [0.2, -6.0]], "normalized": False, "fullscale": -30.0,
                  "curve": "step"}}}}}


@pytest.mark.parametrize("setting, text", [
    ({"automation": [[0, 0.1], [2, 0.3], [1, 0.2]]},
     "params › P › automation › 2 must be a time of at least the previous breakpoint's 2"),
    ({"automation": [[0, 0.1], [1, 1.2]]}, "params › P › automation › 1 must be a normalised value in 0..1"),
    ({"automation": [[-1, 0.1]]}, "params › P › automation › 0 must be a time of 0 or more"),
    ({"automation": [[0, 0.1, 3]]}, "params › P › automation must be a non-empty list of [time, value]"),
    ({"automation": [[0, 0.1]], "curve": "log"}, 'params › P › curve must be "linear", "step" or "exponential"'),
    ({"automation": [[0, 0.1]], "time_unit": "bars"}, 'params › P › time_unit must be "seconds", "beats"'),
])
def test_job_checks_name_entry_parameter_and_breakpoint(setting, text):
    with pytest.raises(JobError) as caught:
        validate({"plugins_list": {"E": {"path": "x.so", "params": {"P": setting}}}})
    assert "plugins_list › E › " + text in str(caught.value)
    # Display values may leave 0..1; their range is checked against the plug-in's display.
    validate({"plugins_list": {"E": {"path": "x.so", "params": {"P": {
        "automation": [[0, -12.0]], "normalized": False, "fullscale": -30.0}}}}})


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def test_job_render_is_block_size_independent_and_exports_what_was_sent(auto, tmp_path):
    """A job's envelopes (beats at the render's tempo, display values) through
    `orvo-vst render` at block sizes 64, 512 and 4096: the same output, and the
    exported curve is what the plug-in output shows at each exported frame."""
    sf.write(tmp_path / "in.wav", np.zeros((RATE, 2), np.float32), RATE, subtype="FLOAT")
    (tmp_path / "job.json").write_text(json.dumps(automation_job(auto, bpm=120, control_interval=64)))
    outs = []
    for block in (64, 512, 4096):
        out, table = tmp_path / ("out%d.wav" % block), tmp_path / ("sent%d.csv" % block)
        done = subprocess.run([sys.executable, "-m", "orvo_vst", "render", str(tmp_path / "job.json"),
                               str(tmp_path / "in.wav"), str(out), "--block-size", str(block), "--no-progress",
                               "--automation-out", str(table)], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        outs.append((sf.read(out, dtype="float32")[0], read_rows(table)))
    audio, rows = outs[0]
    assert all(np.array_equal(audio, a) and rows == r for a, r in outs[1:])
    cutoff = [r for r in rows if r["parameter"] == "Cutoff"]
    assert [int(r["position"]) for r in cutoff[:3]] == [0, 6000, 6064]     # 0.25 beat at 120 bpm
    assert int(cutoff[-1]["position"]) == 24000 and float(cutoff[-1]["value"]) == f32(0.9)
    for r in rows:
        channel = 0 if r["parameter"] == "Cutoff" else 1
        assert audio[int(r["position"]), channel] == np.float32(float(r["value"]))
        assert r["entry"] == "auto" and float(r["seconds"]) == int(r["position"]) / RATE
    level = [(int(r["position"]), float(r["value"])) for r in rows if r["parameter"] == "Level"]
    assert [p for p, _ in level] == [0, 4800, 9600]
    assert level[1][1] == pytest.approx(0.2, abs=1e-3) and level[2][1] == pytest.approx(0.8, abs=1e-3)


def test_job_automation_export_npz_and_result(auto, tmp_path):
    from orvo_vst.render_job import RenderJob

    sf.write(tmp_path / "in.wav", np.zeros((RATE // 2, 2), np.float32), RATE, subtype="FLOAT")
    job = automation_job(auto, bpm=60)
    (tmp_path / "job.json").write_text(json.dumps(job))
    result = RenderJob(512, keep_automation=True).procces_file(tmp_path / "job.json", tmp_path / "in.wav",
                                                               tmp_path / "out.wav")
    assert result.sample_rate == RATE
    rows = {(entry, name): (list(p), list(v)) for entry, name, _, p, v in result.automation}
    assert rows[("auto", "Cutoff")][0][:2] == [0, 12000]                    # 0.25 beat at 60 bpm
    # Plain renders keep nothing.
    assert RenderJob(512).procces_file(tmp_path / "job.json", tmp_path / "in.wav",
                                       tmp_path / "out.wav").automation == ()
    from orvo_vst.automation import write_sent

    write_sent(tmp_path / "sent.npz", result.automation, result.sample_rate)
    with np.load(tmp_path / "sent.npz") as data:
        chosen = data["parameter"] == "Cutoff"
        assert list(data["position"][chosen]) == rows[("auto", "Cutoff")][0]
        assert list(data["value"][chosen]) == rows[("auto", "Cutoff")][1]


def test_job_unknown_automated_parameter_is_named(auto, tmp_path):
    sf.write(tmp_path / "in.wav", np.zeros((100, 2), np.float32), RATE, subtype="FLOAT")
    (tmp_path / "job.json").write_text(json.dumps({"plugins_list": {"auto": {"path": auto, "params": {
        "Cutof": {"automation": [[0, 0.5]]}}}}}))
    done = subprocess.run([sys.executable, "-m", "orvo_vst", "render", str(tmp_path / "job.json"),
                           str(tmp_path / "in.wav"), str(tmp_path / "out.wav"), "--no-progress"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert "plugins_list › auto › params › Cutof: unknown parameter name" in done.stderr


# ---------------------------------------------------------------- a real plug-in

def zipper_spurs_db(out, rate):
    """The strongest component away from the 1 kHz tone (more than 150 Hz from it),
    in dB below the tone, over the middle of the ramp."""
    from numpy import kaiser

    seg = out[int(0.25 * rate):int(1.75 * rate)].astype(np.float64)
    spectrum = np.abs(np.fft.rfft(seg * kaiser(len(seg), 20)))
    f = np.fft.rfftfreq(len(seg), 1 / rate)
    away = (np.abs(f - 1000) > 150) & (f > 50)
    return 20 * math.log10(spectrum[away].max() / spectrum.max())


def test_gain_ramp_on_a_real_plugin_steps_no_more_than_the_interval_allows(real_plugin):
    """0 -> -12 dB over 2 s on a 1 kHz tone. The plug-in applies its gain block by block
    (no smoothing), so a ramp sent every N frames is a staircase of 12 dB / (2 s / N)
    steps whose spurs lie at 20 log10(step / 2 pi) below the tone (-82.7 dB at 32 frames,
    -94.7 dB at 8): the host adds no step beyond that, and a finer interval lowers them."""
    path = real_plugin("lsp_comp_delay_mono")
    t = np.arange(int(2.5 * RATE)) / RATE
    tone = (0.5 * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)[np.newaxis, :]
    found = {}
    for interval in (8, 32, 512):
        unit = EffectUnit(EffectRack(RATE, 512), path, RATE, 512, max_channels=2, self_buffers=True)
        gain = unit.parameters_indexes_dict["g_out"]
        start = unit.parameter_value(index=gain)
        assert unit.parameter_display(gain).strip() == "0.00"
        unit.parameter_value(index=gain, normalized=False, value=-12.0, fullscale=-60.0)
        end = unit.parameter_value(index=gain)
        unit.parameter_value(index=gain, value=start)
        out = unit.process(tone, automation={gain: [[0.0, start], [2.0, end]]}, control_interval=interval)
        found[interval] = zipper_spurs_db(out[0], RATE)
        rms_end = float(np.sqrt(np.mean(out[0, -RATE // 10:] ** 2)))
        assert 20 * math.log10(rms_end / (0.5 / math.sqrt(2))) == pytest.approx(-12.0, abs=0.05)
    step = 12.0 / 20 * math.log(10)        # the ramp's whole change, as a natural-log gain
    for interval in (8, 32):
        staircase = 20 * math.log10(step / (2 * RATE / interval) / (2 * math.pi))
        assert found[interval] <= staircase + 0.5, found
    assert found[8] <= -90.0
    assert found[512] > found[32] + 15          # what sending once per block would give


def test_batch_checks_a_job_whose_envelope_counts_beats_at_its_own_tempo(auto, tmp_path):
    """The batch builds each job's chain once to check it, before any input: the job's
    own render › bpm is the tempo there too (the check once said beats need a tempo)."""
    from orvo_vst.cli import main

    folder = tmp_path / "in"
    folder.mkdir()
    sf.write(folder / "a.wav", np.zeros((RATE, 2), np.float32), RATE, subtype="FLOAT")
    (tmp_path / "job.json").write_text(json.dumps(automation_job(auto, bpm=120)))
    assert main(["batch", str(tmp_path / "job.json"), str(folder), "--out-dir", str(tmp_path / "out"), "-j", "1",
                 "--no-progress"]) == 0
    audio = sf.read(tmp_path / "out" / "a.wav", dtype="float32")[0]
    assert audio[5999, 0] == np.float32(0.2) and audio[24000, 0] == np.float32(0.9)   # beats 0.25 .. 1 at 120 bpm


def test_beats_follow_a_midi_inputs_tempo_map(auto, plugin, tmp_path):
    """A MIDI input without render › bpm: beats go through the file's tempo map (120 bpm
    for the first two beats, then 60 bpm)."""
    import mido

    song = mido.MidiFile(type=0, ticks_per_beat=480)
    song.tracks.append(mido.MidiTrack([
        mido.MetaMessage("set_tempo", tempo=500000, time=0), mido.Message("note_on", note=60, velocity=100, time=0),
        mido.MetaMessage("set_tempo", tempo=1000000, time=960), mido.Message("note_off", note=60, time=960)]))
    song.save(tmp_path / "song.mid")
    (tmp_path / "job.json").write_text(json.dumps({"render": {"sample_rate": RATE}, "plugins_list": {
        "inst": {"path": plugin("instrument")},
        "auto": {"path": auto, "params": {"Cutoff": {"automation": [[1, 0.1], [3, 0.3]], "time_unit": "beats",
                                                     "curve": "step"}}}}}))
    from orvo_vst.render_job import RenderJob

    RenderJob(512).procces_file(tmp_path / "job.json", tmp_path / "song.mid", tmp_path / "out.wav")
    audio = sf.read(tmp_path / "out.wav", dtype="float32")[0]
    # beat 3 = 2 beats at 120 bpm (1 s) + 1 beat at 60 bpm (1 s)
    assert audio[2 * RATE - 1, 0] == np.float32(0.1) and audio[2 * RATE, 0] == np.float32(0.3)

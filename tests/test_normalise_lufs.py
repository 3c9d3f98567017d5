"""Normalisation to integrated loudness: the correction through any limiter,
the output measured while it is written, and passes that close the gap."""
import json
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.loudness import measure
from orvo_vst.render_job import RenderJob

RATE = 48000


def tone(path, dbfs, seconds=3.0, noise=False):
    t = np.arange(int(seconds * RATE)) / RATE
    if noise:
        x = np.random.default_rng(5).standard_normal(t.size)
        x *= 10 ** (dbfs / 20) / np.sqrt(np.mean(x ** 2))
    else:
        x = 10 ** (dbfs / 20) * np.sqrt(2) * np.sin(2 * np.pi * 1000 * t)
    sf.write(path, np.stack([x, x], axis=1), RATE, subtype="FLOAT")
    return path


def job_file(tmp_path, normalize, entry):
    path = tmp_path / "job.json"
    path.write_text(json.dumps({"normalize": dict({"enable": True}, **normalize),
                                "plugins_list": {"lim": entry}}))
    return str(path)


def bundled(limiter_path, **params):
    return {"path": limiter_path, "max_channels": 2,
            "params": dict({"Bypass": {"value": 1.0}, "Gain": {"value": 0.0}, "Output Level": {"value": 1.0}},
                           **params)}


MAPPING = {"entry": "lim", "gain": "Gain", "output_level": "Output Level", "bypass": "Bypass",
           "ceiling": "Output Level"}


def test_a_quiet_tone_reaches_its_loudness_target(limiter_path, tmp_path, captured_log):
    log = captured_log("INFO")
    src = tone(tmp_path / "in.wav", -33.0)
    job = job_file(tmp_path, {"target_lufs": -23.0, "true_peak": -1.0, "error_db": 0.1,
                              "limiter": MAPPING}, bundled(limiter_path))
    runner = RenderJob(1024, logger=log.logger)
    runner.procces_file(job, str(src), str(tmp_path / "out.wav"))
    got = measure(tmp_path / "out.wav")
    assert got.integrated == pytest.approx(-23.0, abs=0.1)
    assert got.true_peak <= -1.0
    assert sf.info(tmp_path / "out.wav").frames == sf.info(src).frames
    [line] = [m for m in log.messages("INFO") if m.startswith("Normalised output, pass 1")]
    assert "integrated loudness -23.0" in line or "integrated loudness -22.9" in line
    assert not runner.normalisation_missed


def test_passes_make_up_for_a_limiter_that_eats_gain(limiter_path, tmp_path, captured_log):
    log = captured_log("INFO")
    src = tone(tmp_path / "in.wav", -30.0, noise=True)
    # A low ceiling: the limiter takes back part of every gain it is given.
    entry = bundled(limiter_path, **{"Output Level": {"value": -10.0, "normalized": False, "fullscale": -30.0}})
    mapping = dict(MAPPING, ceiling=None)
    outcomes = {}
    for passes in (1, 3):
        job = job_file(tmp_path, {"target_lufs": -14.0, "error_db": 0.5, "passes": passes,
                                  "limiter": mapping}, entry)
        runner = RenderJob(1024, logger=log.logger)
        runner.procces_file(job, str(src), str(tmp_path / ("out%d.wav" % passes)))
        outcomes[passes] = (measure(tmp_path / ("out%d.wav" % passes)).integrated, runner.normalisation_missed)
    assert outcomes[1][1] and abs(outcomes[1][0] + 14.0) > 0.5, "one pass falls short"
    assert not outcomes[3][1] and abs(outcomes[3][0] + 14.0) <= 0.5
    assert any(m.startswith("Normalised output misses the target") for m in log.messages("WARNING"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav", "job.json", "out1.wav", "out3.wav"]


def test_the_command_line_exits_3_when_the_target_is_missed(limiter_path, tmp_path):
    src = tone(tmp_path / "in.wav", -30.0, noise=True)
    entry = bundled(limiter_path, **{"Output Level": {"value": -10.0, "normalized": False, "fullscale": -30.0}})
    job = job_file(tmp_path, {"target_lufs": -14.0, "error_db": 0.5, "limiter": dict(MAPPING, ceiling=None)},
                   entry)
    done = subprocess.run([sys.executable, "-m", "orvo_vst", "render", job, str(src), str(tmp_path / "o.wav"),
                           "--no-progress"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 3, done.stderr
    assert "misses the target" in done.stderr and (tmp_path / "o.wav").is_file()


@pytest.mark.parametrize("passes, level, after", [
    (1, 0.5, None),     # the limiter's own low output level, no gain setting: one render misses
    (3, 1.0, 0.25),     # a gain stage after the limiter halves what it reaches: passes correct by the miss
], ids=["own-output-level", "passes"])
def test_a_job_level_target_is_checked_on_the_output(limiter_path, plugin, tmp_path, captured_log, passes, level,
                                                     after):
    """A job-level target missed is reported as a LUFS miss is (warning,
    normalisation_missed, exit 3, batch "missed"); more passes correct by the
    measured miss."""
    from orvo_vst.batch import render_batch
    from orvo_vst.cli import main

    log = captured_log("INFO")
    src = tone(tmp_path / "in.wav", -30.0, noise=True)
    chain = {"lim": {"path": limiter_path, "max_channels": 2,
                     "params": {"Bypass": {"value": 1.0}, "Output Level": {"value": level}}}}
    if after is not None:
        chain["after"] = {"path": plugin("gain"), "params": {"Gain": {"value": after}}}
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"normalize": {"enable": True, "target_rms": -14.0, "error_db": 1.0, "passes": passes,
                                             "limiter": dict(MAPPING, ceiling=None)},
                               "plugins_list": chain}))
    job = str(job)
    runner = RenderJob(1024, logger=log.logger)
    result = runner.procces_file(job, str(src), str(tmp_path / "out.wav"))
    reached = runner.rms_peak_measurment(str(tmp_path / "out.wav"))[1]
    assert result.level_scale == "dB (job level)" and result.output_level == pytest.approx(reached, abs=0.01)
    missed = abs(reached + 14.0) > 1.0
    assert (result.normalisation_missed, runner.normalisation_missed) == (missed, missed)
    warned = [m for m in log.messages("WARNING") if m.startswith("Normalised output misses the target")]
    assert len(warned) == missed
    if passes == 1:
        assert missed and result.passes == 1
        assert warned[0] == ("Normalised output misses the target: -14.00 dB (job level) wanted (+/- 1.00), "
                             "%.2f dB (job level) reached after 1 pass(es)" % reached)
        assert main(["render", job, str(src), str(tmp_path / "cli.wav"), "--no-progress"]) == 3
        [row] = render_batch(job, [(str(src), str(tmp_path / "batch.wav"))], workers=1, progress=False)
        assert row.status == "missed"
    else:
        assert not missed and result.passes > 1


def test_a_named_parameter_the_limiter_lacks_lists_its_parameters(limiter_path, tmp_path):
    src = tone(tmp_path / "in.wav", -33.0, seconds=1.0)
    job = job_file(tmp_path, {"target_lufs": -23.0, "limiter": dict(MAPPING, gain="Input Gain")},
                   bundled(limiter_path))
    with pytest.raises(KeyError, match=r"no parameter named 'Input Gain' in VST \[Orvo Limiter\]; "
                                       r"did you mean 'Gain'"):
        RenderJob(1024).procces_file(job, str(src), str(tmp_path / "out.wav"))
    job = job_file(tmp_path, {"target_lufs": -23.0, "error_db": 20,
                              "limiter": dict(MAPPING, ceiling="Top", output_level="Level")},
                   bundled(limiter_path))
    with pytest.raises(ValueError, match=r"has no parameter 'Level', 'Top'; its parameters are: 'Gain'"):
        RenderJob(1024).procces_file(job, str(src), str(tmp_path / "out.wav"))
    assert not (tmp_path / "out.wav").exists()


@pytest.mark.parametrize("normalize, words", [
    ({"target_lufs": 3.0}, "target_lufs"),
    ({"target_lufs": -90.0}, "target_lufs"),
    ({"target_lufs": -14.0, "passes": "two"}, "passes"),
    ({"target_lufs": -14.0, "loudness": 1}, "loudness"),
    # A loudness target with no limiter to reach it, or a ceiling no parameter receives.
    ({"target_lufs": -14.0}, 'needs the limiter entry "FabFilter Pro-L 2 \\(0\\)"'),
    ({"target_lufs": -14.0, "true_peak": -1.0, "limiter": {"entry": "lim"}},
     "true_peak: no limiter parameter receives the ceiling"),
])
def test_bad_normalisation_settings_are_refused_before_loading(limiter_path, tmp_path, normalize, words):
    from orvo_vst.jobfile import JobError

    src = tone(tmp_path / "in.wav", -33.0, seconds=0.5)
    with pytest.raises(JobError, match=words):
        RenderJob(1024).procces_file(job_file(tmp_path, normalize, bundled(limiter_path)), str(src),
                                     str(tmp_path / "out.wav"))


@pytest.mark.parametrize("boost, missed", [(0.5, False), (1.0, True)], ids=["limiter-last", "boost-after"])
def test_the_true_peak_ceiling_is_checked_on_the_output(limiter_path, plugin, tmp_path, captured_log, boost,
                                                          missed):
    # The limiter holds -1 dBTP; a gain stage after it (x2 with Gain 1.0) undoes that.
    log = captured_log("INFO")
    src = tone(tmp_path / "in.wav", -14.0, seconds=1.0)
    path = tmp_path / "job.json"
    path.write_text(json.dumps({
        "normalize": {"enable": True, "target_rms": 0.0, "error_db": 0.5, "true_peak": -1.0,
                      "limiter": dict(MAPPING, ceiling="Output Level")},
        "plugins_list": {"lim": bundled(limiter_path), "boost": {"path": plugin("gain"),
                                                                 "params": {"Gain": {"value": boost}}}}}))
    runner = RenderJob(1024, logger=log.logger)
    runner.procces_file(str(path), str(src), str(tmp_path / "out.wav"))
    peak = measure(tmp_path / "out.wav").true_peak
    assert (peak > -1.0) is missed
    assert runner.normalisation_missed is missed
    warned = [m for m in log.messages("WARNING") if "misses the true-peak ceiling" in m]
    assert len(warned) == missed
    if missed:
        assert "at most -1.00 dBTP wanted, %.2f dBTP reached" % peak in warned[0]


def test_a_short_loud_input_is_not_called_silent(limiter_path, tmp_path, captured_log):
    log = captured_log("INFO")
    src = tone(tmp_path / "in.wav", -8.0, seconds=0.2)
    job = job_file(tmp_path, {"target_lufs": -23.0, "limiter": {"entry": "lim"}}, bundled(limiter_path))
    RenderJob(1024, logger=log.logger).procces_file(job, str(src), str(tmp_path / "out.wav"))
    [warning] = log.messages("WARNING")
    assert warning == ("Input 'in.wav' is 0.200 s long, shorter than the 400 ms the loudness gate needs: its "
                       "level cannot be normalised, rendering without correction")


def test_silence_renders_without_correction(limiter_path, tmp_path, captured_log):
    log = captured_log("INFO")
    sf.write(tmp_path / "in.wav", np.zeros((RATE, 2)), RATE)
    job = job_file(tmp_path, {"target_lufs": -23.0, "limiter": {"entry": "lim"}}, bundled(limiter_path))
    RenderJob(1024, logger=log.logger).procces_file(job, str(tmp_path / "in.wav"), str(tmp_path / "out.wav"))
    assert any("is silent" in m for m in log.messages("WARNING"))
    assert not sf.read(tmp_path / "out.wav")[0].any()


@pytest.mark.real
@pytest.mark.parametrize("key, level, target, mapping", [
    ("lsp_limiter", -30.0, -20.0, {"gain": "g_in", "output_level": "g_out", "bypass": "bypass",
                                   "ceiling": "th"}),
    ("zam_maximx2", -10.0, -16.0, {"gain": "Threshold", "output_level": "Output Ceiling",
                                   "bypass": None, "ceiling": None}),
])
def test_real_limiters_through_the_mapping(real_plugin, tmp_path, run_isolated, key, level, target, mapping):
    # In an interpreter of its own: these plug-ins are built with fast-math.
    src = tone(tmp_path / "in.wav", level, noise=True)
    job = job_file(tmp_path, {"target_lufs": target, "error_db": 0.5, "passes": 3,
                              "limiter": dict(mapping, entry="lim")},
                   {"path": real_plugin(key), "max_channels": 4})
    done, got = run_isolated("""
from orvo_vst.render_job import RenderJob
from orvo_vst.loudness import measure
runner = RenderJob(1024)
runner.procces_file(%r, %r, %r)
report([measure(%r).integrated, runner.normalisation_missed])
""" % (job, str(src), str(tmp_path / "out.wav"), str(tmp_path / "out.wav")), timeout=120)
    assert done.returncode == 0, done.stderr
    integrated, missed = got
    assert not missed and abs(integrated - target) <= 0.5


@pytest.mark.parametrize("change, own, expected", [
    # A setting the entry has keeps its place and its other keys; what it lacks follows its own.
    (6.0, {"Gain": {"value": 0.1, "l": "dB"}, "Bypass": {"value": 1.0, "l": ""}},
     [("Gain", {"value": 6.0, "l": "dB", "fullscale": 30.0, "normalized": False}),
      ("Bypass", {"value": 0.0, "l": ""}),
      ("Ceiling", {"value": -1.0, "normalized": False, "fullscale": -30.0})]),
    (-3.0, {},
     [("Bypass", {"value": 0.0}),
      ("Output Level", {"value": -3.0, "fullscale": -30.0, "normalized": False}),
      ("Ceiling", {"value": -1.0, "normalized": False, "fullscale": -30.0})]),
])
def test_the_correction_goes_over_the_limiters_settings_without_changing_the_job(change, own, expected):
    import copy
    import logging
    import types

    from orvo_vst.render import JobRender, Settings
    from orvo_vst.render._normalise import Plan

    job = {"plugins_list": {"lim": {"path": "x.so", "params": own}}}
    before = copy.deepcopy(job)
    recording_logger = logging.getLogger("test.normalise")
    plan = Plan({"enable": True, "target_lufs": -14, "true_peak": -1.0,
                 "limiter": {"entry": "lim", "ceiling": "Ceiling"}})
    overrides = plan.overrides(job, change, recording_logger)
    assert job == before
    built = []

    runner = types.SimpleNamespace(logger=recording_logger)
    render = JobRender(runner, Settings(buffer_size=1024, display_info=False, progress=None, accept_truncated=False,
                                        keep_automation=False, options=None,
                                        unit_of=lambda host, rate, entry: built.append(entry)))
    render.overrides = overrides
    render.build_chain(job["plugins_list"], 48000)
    assert list(built[0]["params"].items()) == expected
    assert job == before
    assert plan.overrides({"plugins_list": {}}, change, recording_logger) == {}

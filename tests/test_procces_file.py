"""RenderJob.procces_file: the whole job, from the JSON job file to the output
file, with the limiter adjustment that normalises the level."""
import copy
import json
import logging
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.effect_unit import EffectUnit
from orvo_vst.render_job import RenderJob, RenderResult
from orvo_vst.vst_exceptions import EffectUnitLoadException, VST_ChainWorkException

LIMITER_KEY = "FabFilter Pro-L 2 (0)"
WARNING_TEXT = "[ FabFilter Pro-L 2 ] as the first plugin in chain are not found! Normilize are [ DISABLED ]"
END_LINE = re.compile(r"^\[ END \] - Elapsed time: \[ (\d+\.\d{3}) \| (\d+\.\d{3}) \]$")
SUBTYPES = ["PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"]


# ---------------------------------------------------------------- helpers

def limiter_params():
    """Bypass on, Gain 0 dB, Output Level 0 dB: the limiter copies its input exactly."""
    return {"Bypass": {"value": 1.0}, "Gain": {"value": 0.0}, "Output Level": {"value": 1.0}}


def normalize(target=-14, error=1, enable=True):
    return {"enable": enable, "target_rms": target, "error_db": error}


def level_signal(rms_db, frames=44100, channels=2):
    """Alternating +a/-a: every block has RMS a, so the measurement reads rms_db."""
    amplitude = 10 ** ((rms_db - 5.25) / 20)
    signs = np.where(np.arange(frames) % 2 == 0, 1.0, -1.0)
    return np.repeat((amplitude * signs)[:, None], channels, axis=1)


def write_audio(path, data, samplerate=44100, subtype="FLOAT"):
    sf.write(str(path), data, samplerate, subtype=subtype)
    return str(path)


def write_job(path, job):
    with open(path, "w") as f:
        json.dump(job, f)
    return str(path)


def samples(path):
    info = sf.info(str(path))
    dtype = "int32" if info.subtype.startswith("PCM") else "float64"
    return sf.read(str(path), dtype=dtype, always_2d=True)[0]


def as_float32(path):
    return sf.read(str(path), dtype="float64", always_2d=True)[0].astype(np.float32)


class Job:
    """A RenderJob with a captured INFO logger that also keeps the parsed job and the
    chain that procces_file builds (so the units can be inspected afterwards)."""

    def __init__(self, captured_log, level=logging.INFO, **keywords):
        self.log = captured_log(level)
        self.job = RenderJob(logger=self.log.logger, **keywords)
        self.built = []
        build = self.job._effect_unit_chain_create_list

        def spy(json_list, samplerate):
            # The job as the chain was built from it: each entry as its unit
            # was made (normalisation's settings over the job's own).
            entries = []
            create = self.job._effect_unit_create

            def made(host, rate, **entry):
                entries.append(copy.deepcopy(entry))
                return create(host, rate, **entry)

            self.job._effect_unit_create = made
            try:
                chain = build(json_list, samplerate)
            finally:
                del self.job._effect_unit_create
            parsed = copy.deepcopy(json_list)
            parsed["plugins_list"] = dict(zip(json_list["plugins_list"], entries))
            self.built.append((parsed, chain))
            return chain

        self.job._effect_unit_chain_create_list = spy

    def run(self, job_file, infile, outfile):
        self.result = self.job.procces_file(str(job_file), str(infile), str(outfile))
        assert isinstance(self.result, RenderResult)

    @property
    def parsed(self):
        return self.built[-1][0]

    @property
    def chain(self):
        return self.built[-1][1]

    def messages(self):
        return self.log.messages()

    def stub_measurement(self, rms_db):
        self.job.rms_peak_measurment = lambda path: (10 ** ((rms_db - 5.25) / 20), rms_db, 0.5, -6.0)


def check_tail(messages, infile="in.wav", outfile="out.wav"):
    """The last two lines of a finished job; returns the messages before them."""
    assert messages[-2] == "[ VST CHAIN COMPLITE ] - from %s - saved to - %s " % (infile, outfile)
    match = END_LINE.match(messages[-1])
    assert match, messages[-1]
    seconds, minutes = float(match.group(1)), float(match.group(2))
    assert abs(minutes - seconds / 60) <= 0.0005 + 0.0005 / 60
    # A normalising job reports each pass's measured output before that.
    return [m for m in messages[:-2] if not m.startswith("Normalised output, pass ")]


def display_number(unit, name):
    return float(unit.parameter_display(unit.parameters_indexes_dict[name]))


@pytest.fixture
def limiter_job(tmp_path, limiter_path):
    """job(**changes) -> path of a job file with the limiter under its key."""

    def make(normalize_settings=None, params=None, key=LIMITER_KEY, before=None, name="job.json"):
        plugins = {}
        if before:
            plugins.update(before)
        plugins[key] = {"path": limiter_path, "params": limiter_params() if params is None else params}
        job = {"plugins_list": plugins}
        if normalize_settings is not None:
            job["normalize"] = normalize_settings
        return write_job(tmp_path / name, job)

    return make


# ---------------------------------------------------------------- normalisation

class TestNormalisation:
    def test_too_quiet_raises_gain_by_display_value(self, tmp_path, captured_log, limiter_job):
        infile = write_audio(tmp_path / "in.wav", level_signal(-18.0))
        job_file = limiter_job(normalize())
        job = Job(captured_log)
        job.run(job_file, infile, tmp_path / "out.wav")
        assert check_tail(job.messages()) == [
            "Normilize [ ENABLED ]",
            "Measured for 'in.wav' - [ RMS: -18.00 dB, Peak: -23.25 dB ]",
            "Normilize [ COEFFICIENT ]: 4.000 dB",
            "[ VST CHAIN START.... ] - in.wav ",
            "LOADED VST PLUGIN: Orvo Limiter ",
        ]
        assert all(r.levelname == "INFO" for r in job.log.records)
        params = job.parsed["plugins_list"][LIMITER_KEY]["params"]
        assert params["Bypass"] == {"value": 0.0}
        assert params["Gain"] == {"value": pytest.approx(4.0, abs=1e-5), "fullscale": 30.0, "normalized": False}
        assert params["Output Level"] == {"value": 1.0}
        limiter = job.chain[0]
        assert limiter.parameter_value(name="Bypass") == 0.0
        assert display_number(limiter, "Gain") == pytest.approx(4.0, abs=0.05)
        assert display_number(limiter, "Output Level") == 0.0
        # the output level moved to the target
        assert RenderJob().rms_peak_measurment(str(tmp_path / "out.wav"))[1] == pytest.approx(-14.0, abs=0.1)

    def test_too_loud_lowers_output_level(self, tmp_path, captured_log, limiter_job):
        infile = write_audio(tmp_path / "in.wav", level_signal(-11.0))
        job = Job(captured_log)
        job.run(limiter_job(normalize()), infile, tmp_path / "out.wav")
        assert check_tail(job.messages()) == [
            "Normilize [ ENABLED ]",
            "Measured for 'in.wav' - [ RMS: -11.00 dB, Peak: -16.25 dB ]",
            "Normilize [ COEFFICIENT ]: -3.000 dB",
            "[ VST CHAIN START.... ] - in.wav ",
            "LOADED VST PLUGIN: Orvo Limiter ",
            # the limiter's lower output level is a ceiling above this signal's peaks: the output is checked
            "Normalised output misses the target: -14.00 dB (job level) wanted (+/- 1.00), -11.00 dB (job level) "
            "reached after 1 pass(es)",
        ]
        params = job.parsed["plugins_list"][LIMITER_KEY]["params"]
        assert params["Bypass"] == {"value": 0.0}
        assert params["Gain"] == {"value": 0.0}
        assert params["Output Level"] == {"value": pytest.approx(-3.0, abs=1e-5), "fullscale": -30.0,
                                          "normalized": False}
        limiter = job.chain[0]
        assert display_number(limiter, "Output Level") == pytest.approx(-3.0, abs=0.05)
        assert display_number(limiter, "Gain") == 0.0

    def test_too_loud_output_is_held_under_the_new_ceiling(self, tmp_path, captured_log, limiter_job):
        data = np.zeros((44100, 2))
        data[::100] = 0.99                                   # sparse peaks near full scale
        infile = write_audio(tmp_path / "in.wav", data)
        measured = RenderJob().rms_peak_measurment(infile)[1]
        job = Job(captured_log)
        job.run(limiter_job(normalize(target=measured - 6.0)), infile, tmp_path / "out.wav")
        out = sf.read(str(tmp_path / "out.wav"))[0]
        assert np.max(np.abs(out)) <= 10 ** (-6.0 / 20) * 1.01

    @pytest.mark.parametrize("measured, coefficient", [(-15.0, "1.000"), (-13.0, "-1.000"), (-14.0, "0.000")])
    def test_on_either_bound_nothing_changes(self, tmp_path, captured_log, limiter_job, measured, coefficient):
        infile = write_audio(tmp_path / "in.wav", level_signal(-20.0))
        job_file = limiter_job(normalize(-14.0, 1.0))
        with open(job_file) as f:
            original = json.load(f)
        job = Job(captured_log)
        job.stub_measurement(measured)
        job.run(job_file, infile, tmp_path / "out.wav")
        assert check_tail(job.messages()) == [
            "Normilize [ ENABLED ]",
            "Normilize [ COEFFICIENT ]: %s dB" % coefficient,
            "[ VST CHAIN START.... ] - in.wav ",
            "LOADED VST PLUGIN: Orvo Limiter ",
            # the input measured on a bound is a stub: the output, measured, is the real -20 dB
            "Normalised output misses the target: -14.00 dB (job level) wanted (+/- 1.00), -20.00 dB (job level) "
            "reached after 1 pass(es)",
        ]
        assert job.parsed == original
        np.testing.assert_array_equal(samples(tmp_path / "out.wav"), samples(infile))   # still bypassed

    @pytest.mark.parametrize("measured, error, changed", [
        (-15.0 - 1e-9, 1.0, "Gain"), (-13.0 + 1e-9, 1.0, "Output Level"),
        (-14.0 - 1e-9, 0.0, "Gain"), (-14.0 + 1e-9, 0.0, "Output Level"), (-14.0, 0.0, None),
    ])
    def test_just_outside_a_bound_corrects(self, tmp_path, captured_log, limiter_job, measured, error, changed):
        infile = write_audio(tmp_path / "in.wav", level_signal(-20.0, frames=100))
        job = Job(captured_log)
        job.stub_measurement(measured)
        job.run(limiter_job(normalize(-14.0, error)), infile, tmp_path / "out.wav")
        params = job.parsed["plugins_list"][LIMITER_KEY]["params"]
        changed_names = sorted(n for n, s in params.items() if s != limiter_params()[n])
        assert changed_names == ([] if changed is None else sorted(["Bypass", changed]))

    def test_measured_exactly_on_the_bound(self, tmp_path, captured_log, limiter_job):
        infile = write_audio(tmp_path / "in.wav", level_signal(-12.3))
        measured = RenderJob().rms_peak_measurment(infile)[1]
        target = measured + 1.0
        assert target - 1.0 == measured              # the bound is the measured value itself
        job_file = limiter_job(normalize(target, 1.0))
        job = Job(captured_log)
        job.run(job_file, infile, tmp_path / "out.wav")
        assert "Normilize [ COEFFICIENT ]: 1.000 dB" in job.messages()
        assert job.parsed["plugins_list"][LIMITER_KEY]["params"] == limiter_params()

    def test_missing_limiter_entry_warns_and_renders_unchanged(self, tmp_path, captured_log, limiter_job):
        infile = write_audio(tmp_path / "in.wav", level_signal(-18.0))
        job = Job(captured_log)
        job.run(limiter_job(normalize(), key="Limiter"), infile, tmp_path / "out.wav")
        assert check_tail(job.messages()) == [
            "Normilize [ ENABLED ]",
            "Measured for 'in.wav' - [ RMS: -18.00 dB, Peak: -23.25 dB ]",
            "Normilize [ COEFFICIENT ]: 4.000 dB",
            WARNING_TEXT,
            "[ VST CHAIN START.... ] - in.wav ",
            "LOADED VST PLUGIN: Orvo Limiter ",
            "Normalised output misses the target: -14.00 dB (job level) wanted (+/- 1.00), -18.00 dB (job level) "
            "reached after 1 pass(es)",
        ]
        assert [r.levelname for r in job.log.records if r.getMessage() == WARNING_TEXT] == ["WARNING"]
        assert job.parsed["plugins_list"]["Limiter"]["params"] == limiter_params()
        plain = Job(captured_log)
        plain.run(limiter_job(key="Limiter", name="plain.json"), infile, tmp_path / "plain.wav")
        np.testing.assert_array_equal(samples(tmp_path / "out.wav"), samples(tmp_path / "plain.wav"))

    @pytest.mark.parametrize("params, level", [
        ({"Bypass": {"value": 1.0}, "Output Level": {"value": 1.0}}, -18.0),   # no Gain, too quiet
        ({"Gain": {"value": 0.0}, "Output Level": {"value": 1.0}}, -18.0),     # no Bypass
        ({"Bypass": {"value": 1.0}, "Gain": {"value": 0.0}}, -10.0),           # no Output Level, too loud
        ({}, -18.0),                                                           # empty params
        (None, -18.0),                                                         # no params at all
    ], ids=["no-gain", "no-bypass", "no-output-level", "empty", "absent"])
    def test_missing_settings_of_the_limiter_are_made(self, tmp_path, captured_log, limiter_path, params,
                                                       level):
        # Normalisation is never silently switched off by a limiter entry that
        # lacks the settings it changes (or "params", whose default is {}).
        infile = write_audio(tmp_path / "in.wav", level_signal(level, frames=30000))
        entry = {"path": limiter_path}
        if params is not None:
            entry["params"] = params
        job_file = write_job(tmp_path / "job.json", {"normalize": normalize(-14.0, 0.5),
                                                      "plugins_list": {LIMITER_KEY: entry}})
        job = Job(captured_log)
        job.run(job_file, infile, tmp_path / "out.wav")
        assert WARNING_TEXT not in job.messages()
        settings = job.parsed["plugins_list"][LIMITER_KEY]["params"]
        which = "Gain" if level < -14.0 else "Output Level"
        assert settings["Bypass"] == {"value": 0.0}
        assert settings[which]["value"] == pytest.approx(-14.0 - level)
        assert job.chain[0].parameter_value(name="Bypass") == 0.0
        assert display_number(job.chain[0], which) == pytest.approx(-14.0 - level, abs=0.05)
        if which == "Gain":   # (the limiter's output level is a ceiling: it lowers only peaks above it)
            assert RenderJob().rms_peak_measurment(str(tmp_path / "out.wav"))[1] == pytest.approx(-14.0, abs=0.5)

    def test_limiter_listed_second(self, tmp_path, captured_log, limiter_job, plugin):
        infile = write_audio(tmp_path / "in.wav", level_signal(-11.0))
        job = Job(captured_log)
        job.run(limiter_job(normalize(), before={"first": {"path": plugin("passthrough")}}),
                infile, tmp_path / "out.wav")
        assert check_tail(job.messages())[-4:] == [
            "[ VST CHAIN START.... ] - in.wav ",
            "LOADED VST PLUGIN: Orvo Test Passthrough ",
            "LOADED VST PLUGIN: Orvo Limiter ",
            "Normalised output misses the target: -14.00 dB (job level) wanted (+/- 1.00), -11.00 dB (job level) "
            "reached after 1 pass(es)",
        ]
        assert list(job.parsed["plugins_list"]) == ["first", LIMITER_KEY]
        assert job.parsed["plugins_list"][LIMITER_KEY]["params"]["Bypass"] == {"value": 0.0}
        assert [u.name for u in job.chain] == ["Orvo Test Passthrough", "Orvo Limiter"]
        assert display_number(job.chain[1], "Output Level") == pytest.approx(-3.0, abs=0.05)

    @pytest.mark.parametrize("params", [
        {"Bypass": {"value": 1.0}, "Gain": 5},
        {"Bypass": 1.0, "Gain": {"value": 0.0}},
        [["Bypass", {"value": 1.0}]],
    ], ids=["gain-not-object", "bypass-not-object", "params-not-object"])
    def test_other_failures_on_the_limiter_path_propagate(self, tmp_path, captured_log, limiter_job, params):
        # Refused by the job check before anything is measured or loaded.
        from orvo_vst.jobfile import JobError

        infile = write_audio(tmp_path / "in.wav", level_signal(-18.0, frames=1000))
        job = Job(captured_log)
        with pytest.raises(JobError, match="must be an object"):
            job.run(limiter_job(normalize(), params=params), infile, tmp_path / "out.wav")
        assert WARNING_TEXT not in job.messages()
        assert not (tmp_path / "out.wav").exists()

    def test_without_plugins_list_warns_then_fails(self, tmp_path, captured_log):
        infile = write_audio(tmp_path / "in.wav", level_signal(-18.0, frames=1000))
        job_file = write_job(tmp_path / "job.json", {"normalize": normalize()})
        job = Job(captured_log)
        with pytest.raises(KeyError):
            job.run(job_file, infile, tmp_path / "out.wav")
        assert job.messages()[-2:] == [WARNING_TEXT, "[ VST CHAIN START.... ] - in.wav "]

    def test_without_enable_fails_before_anything_is_written(self, tmp_path, captured_log, limiter_job):
        # The check only warns of a missing "enable" (the API leaves required keys to the runner): the
        # render must not go on as if normalisation were off.
        infile = write_audio(tmp_path / "in.wav", level_signal(-30.0, frames=3000))
        settings = normalize()
        del settings["enable"]
        job = Job(captured_log)
        with pytest.raises(KeyError, match="enable"):
            job.run(limiter_job(settings), infile, tmp_path / "out.wav")
        assert not (tmp_path / "out.wav").exists()

    @pytest.mark.parametrize("settings", [None, normalize(enable=False), normalize(enable=0),
                                          {"enable": False}], ids=["absent", "false", "zero", "only-enable"])
    def test_disabled(self, tmp_path, captured_log, limiter_job, settings):
        infile = write_audio(tmp_path / "in.wav", level_signal(-30.0, frames=3000))
        job_file = limiter_job(settings)
        with open(job_file) as f:
            original = json.load(f)
        job = Job(captured_log)
        job.run(job_file, infile, tmp_path / "out.wav")
        assert check_tail(job.messages()) == ["[ VST CHAIN START.... ] - in.wav ", "LOADED VST PLUGIN: Orvo Limiter "]
        assert job.parsed == original

    @pytest.mark.parametrize("settings, logged", [
        ({"target_rms": -14.0, "error_db": 1.0}, []),
        ({"enable": True, "error_db": 1.0}, ["Normilize [ ENABLED ]"]),
        ({"enable": True, "target_rms": -14.0}, ["Normilize [ ENABLED ]"]),
    ], ids=["no-enable", "no-target", "no-error"])
    def test_incomplete_settings_fail_before_measuring(self, tmp_path, captured_log, limiter_job, settings, logged):
        infile = write_audio(tmp_path / "in.wav", level_signal(-18.0, frames=1000))
        job = Job(captured_log)
        with pytest.raises(KeyError):
            job.run(limiter_job(settings), infile, tmp_path / "out.wav")
        assert job.messages() == logged
        assert not (tmp_path / "out.wav").exists()

    @pytest.mark.parametrize("frames", [0, 5000], ids=["empty", "silent"])
    def test_silent_input_renders_without_correction(self, tmp_path, captured_log, limiter_job, frames):
        infile = write_audio(tmp_path / "in.wav", np.zeros((frames, 2)))
        job_file = limiter_job(normalize())
        with open(job_file) as f:
            original = json.load(f)
        job = Job(captured_log)
        job.run(job_file, infile, tmp_path / "out.wav")
        head = check_tail(job.messages())
        assert head[:2] == ["Normilize [ ENABLED ]", "Measured for 'in.wav' - [ RMS: -inf dB, Peak: -inf dB ]"]
        assert not any(m.startswith("Normilize [ COEFFICIENT ]") for m in head)
        warnings = [r.getMessage() for r in job.log.records if r.levelname == "WARNING"]
        assert len(warnings) == 1 and "in.wav" in warnings[0] and WARNING_TEXT not in warnings
        assert job.parsed == original
        assert sf.info(str(tmp_path / "out.wav")).frames == frames


# ---------------------------------------------------------------- the output file

class TestOutputFile:
    @pytest.mark.parametrize("subtype", SUBTYPES)
    @pytest.mark.parametrize("channels", [1, 2])
    def test_properties_follow_the_input(self, tmp_path, captured_log, plugin, subtype, channels):
        data = np.random.default_rng(4).uniform(-0.9, 0.9, (3001, channels))
        infile = write_audio(tmp_path / "in.wav", data, samplerate=22050, subtype=subtype)
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        Job(captured_log).run(job_file, infile, tmp_path / "out.wav")
        got, want = sf.info(str(tmp_path / "out.wav")), sf.info(infile)
        assert (got.samplerate, got.channels, got.subtype, got.frames, got.format) == \
            (22050, channels, subtype, 3001, "WAV")
        assert want.frames == 3001
        # the samples after conversion to float32 and back to the file's format
        np.testing.assert_array_equal(as_float32(tmp_path / "out.wav"), as_float32(infile))

    @pytest.mark.parametrize("name, container", [("out.flac", "FLAC"), ("out.aiff", "AIFF"), ("out.wav", "WAV")])
    def test_container_follows_the_output_extension(self, tmp_path, captured_log, plugin, name, container):
        infile = write_audio(tmp_path / "in.wav", np.zeros((100, 2)), subtype="PCM_16")
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        Job(captured_log).run(job_file, infile, tmp_path / name)
        info = sf.info(str(tmp_path / name))
        assert (info.format, info.subtype, info.frames) == (container, "PCM_16", 100)
        assert sorted(os.listdir(tmp_path)) == sorted(["in.wav", "job.json", name])

    def test_empty_chain_copies_the_input(self, tmp_path, captured_log):
        data = np.random.default_rng(6).uniform(-1, 1, (70000, 2))
        infile = write_audio(tmp_path / "in.wav", data, subtype="PCM_24")
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {}})
        job = Job(captured_log)
        job.run(job_file, infile, tmp_path / "out.wav")
        assert check_tail(job.messages()) == ["[ VST CHAIN START.... ] - in.wav "]
        np.testing.assert_array_equal(samples(tmp_path / "out.wav"), samples(infile))

    def test_render_in_place(self, tmp_path, captured_log, plugin):
        data = np.random.default_rng(7).uniform(-0.5, 0.5, (70000, 2)).astype(np.float32)
        infile = write_audio(tmp_path / "in.wav", data)
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {
            "a": {"path": plugin("gain"), "params": {"Gain": {"value": 0.25}}}}})
        job = Job(captured_log)
        job.run(job_file, infile, infile)
        check_tail(job.messages(), "in.wav", "in.wav")
        out, _ = sf.read(infile, dtype="float32", always_2d=True)
        np.testing.assert_array_equal(out, data * np.float32(0.5))
        assert sorted(os.listdir(tmp_path)) == ["in.wav", "job.json"]

    def test_existing_output_is_replaced(self, tmp_path, captured_log, plugin):
        infile = write_audio(tmp_path / "in.wav", np.full((500, 1), 0.25))
        (tmp_path / "out.wav").write_bytes(b"old content")
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        Job(captured_log).run(job_file, infile, tmp_path / "out.wav")
        assert sf.info(str(tmp_path / "out.wav")).frames == 500

    def test_the_render_goes_through_the_runners_operations(self, tmp_path, plugin):
        # A job's render checks the channels and renders the file through the
        # RenderJob's own operations of those names (logged at DEBUG, and seen by
        # a caller's wrapper of them), as a render of the runner's chain does.
        infile = write_audio(tmp_path / "in.wav", np.full((500, 2), 0.25))
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        runner, calls = RenderJob(256, log_level="ERROR"), []
        for name in ("_effect_unit_chain_channels_range", "effect_unit_chain_process_file"):
            def spy(*args, _name=name, _real=getattr(runner, name)):
                calls.append(_name)
                return _real(*args)
            setattr(runner, name, spy)
        done = runner.procces_file(job_file, infile, tmp_path / "out.wav")
        assert calls == ["effect_unit_chain_process_file", "_effect_unit_chain_channels_range"]
        assert done.frames == 500 and sf.info(str(tmp_path / "out.wav")).frames == 500

    def test_relative_paths(self, tmp_path, captured_log, plugin, monkeypatch):
        monkeypatch.chdir(tmp_path)
        write_audio("in.wav", np.full((500, 2), 0.25))
        write_job("job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        job = Job(captured_log)
        job.run("job.json", "in.wav", "out.wav")
        assert sorted(os.listdir(tmp_path)) == ["in.wav", "job.json", "out.wav"]

    def test_job_file_member_order_is_the_chain_order(self, tmp_path, captured_log, plugin, monkeypatch):
        calls = []
        original = EffectUnit.parameter_value

        def spy(self, *args, **kwargs):
            calls.append(kwargs.get("name"))
            return original(self, *args, **kwargs)

        monkeypatch.setattr(EffectUnit, "parameter_value", spy)
        text = ('{"plugins_list": {"zz": {"path": %s}, "aa": {"path": %s, "params": '
                '{"Output Level": {"value": 0.5}, "Gain": {"value": 0.5}, "Dup": {"value": 0.1}}}}}'
                % (json.dumps(plugin("split4")), json.dumps(plugin("gain"))))
        (tmp_path / "job.json").write_text(text)
        infile = write_audio(tmp_path / "in.wav", np.full((100, 2), 0.25))
        job = Job(captured_log)
        job.run(tmp_path / "job.json", infile, tmp_path / "out.wav")
        assert [u.name for u in job.chain] == ["Orvo Test Split4", "Orvo Test Gain"]
        assert calls == ["Output Level", "Gain", "Dup"]

    def test_path_objects(self, tmp_path, captured_log, limiter_job):
        infile = write_audio(tmp_path / "in.wav", level_signal(-18.0, frames=2000))
        job = Job(captured_log)
        done = job.job.procces_file(Path(limiter_job(normalize())), Path(infile), tmp_path / "out.wav")
        assert (done.input, done.output) == (infile, str(tmp_path / "out.wav"))
        assert check_tail(job.messages())[1] == "Measured for 'in.wav' - [ RMS: -18.00 dB, Peak: -23.25 dB ]"
        assert sf.info(str(tmp_path / "out.wav")).frames == 2000

    def test_any_logger_object_with_the_logging_methods(self, tmp_path, recording_logger, limiter_job):
        infile = write_audio(tmp_path / "in.wav", level_signal(-18.0, frames=2000))
        job = RenderJob(logger=recording_logger, display_info=True)
        job.procces_file(limiter_job(normalize()), infile, str(tmp_path / "out.wav"))
        info = [m for kind, m in recording_logger.records if kind == "info"]
        assert check_tail(info) == ["Normilize [ ENABLED ]",
                                    "Measured for 'in.wav' - [ RMS: -18.00 dB, Peak: -23.25 dB ]",
                                    "Normilize [ COEFFICIENT ]: 4.000 dB",
                                    "[ VST CHAIN START.... ] - in.wav ",
                                    "LOADED VST PLUGIN: Orvo Limiter "]
        # the summary goes out at the logger's level (10: debug)
        assert any(kind == "debug" and m.startswith("\n\nname: Orvo Limiter")
                   for kind, m in recording_logger.records)

    def test_progress(self, tmp_path, captured_log, plugin):
        seen = []
        infile = write_audio(tmp_path / "in.wav", np.zeros((150000, 2)), subtype="PCM_16")
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        Job(captured_log, progress=lambda done, total: seen.append((done, total))).run(
            job_file, infile, tmp_path / "out.wav")
        assert seen[-1] == (150000, 150000)

    def test_display_info_adds_the_summary_after_each_loaded_line(self, tmp_path, captured_log, plugin):
        infile = write_audio(tmp_path / "in.wav", np.zeros((100, 2)))
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {
            "a": {"path": plugin("passthrough")}, "b": {"path": plugin("gain")}}})
        job = Job(captured_log, display_info=True)
        job.run(job_file, infile, tmp_path / "out.wav")
        assert check_tail(job.messages()) == [
            "[ VST CHAIN START.... ] - in.wav ",
            "LOADED VST PLUGIN: Orvo Test Passthrough ", "\n\n" + job.chain[0].info(),
            "LOADED VST PLUGIN: Orvo Test Gain ", "\n\n" + job.chain[1].info(),
        ]


# ---------------------------------------------------------------- failures

def folder_state(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))}


@pytest.fixture
def failure_setup(tmp_path, plugin):
    """An input, and an output file that a failed job must leave as it is."""
    infile = write_audio(tmp_path / "in.wav", np.random.default_rng(8).uniform(-0.5, 0.5, (5000, 2)))
    write_audio(tmp_path / "out.wav", np.full((10, 1), 0.125), samplerate=8000, subtype="PCM_16")
    return infile


FAILING_JOBS = {
    "unknown-parameter": (lambda p, t: {"plugins_list": {"a": {"path": p("gain"), "params": {"Nope": {}}}}},
                          KeyError),
    "plugin-cannot-load": (lambda p, t: {"plugins_list": {"a": {"path": p("null_entry")}}},
                           EffectUnitLoadException),
    "plugin-not-found": (lambda p, t: {"plugins_list": {"a": {"path": str(t / "missing.so")}}}, AssertionError),
    "second-plugin-cannot-load": (lambda p, t: {"plugins_list": {"a": {"path": p("passthrough")},
                                                                 "b": {"path": p("bad_magic")}}},
                                  EffectUnitLoadException),
    "channel-check": (lambda p, t: {"plugins_list": {"a": {"path": p("in2out1")}}}, VST_ChainWorkException),
    "no-plugins-list": (lambda p, t: {"plugins": {}}, KeyError),
    "entry-not-an-object": (lambda p, t: {"plugins_list": {"a": p("gain")}}, Exception),
}


class TestFailedRender:
    @pytest.mark.parametrize("case", sorted(FAILING_JOBS))
    def test_existing_output_untouched(self, tmp_path, captured_log, plugin, failure_setup, case):
        make, error = FAILING_JOBS[case]
        job_file = write_job(tmp_path / "job.json", make(plugin, tmp_path))
        before = folder_state(tmp_path)
        job = Job(captured_log)
        with pytest.raises(error):
            job.run(job_file, failure_setup, tmp_path / "out.wav")
        assert folder_state(tmp_path) == before            # byte-identical, no stray file
        assert not any(m.startswith(("[ VST CHAIN COMPLITE", "[ END ]")) for m in job.messages())

    def test_failure_during_rendering(self, run_isolated, tmp_path):
        # changes_channels fails on its second block, after the first was rendered
        code = """
import os
import numpy as np
import soundfile as sf
from orvo_vst.render_job import RenderJob
folder = %r
infile, outfile = os.path.join(folder, "in.wav"), os.path.join(folder, "out.wav")
sf.write(infile, np.full((5000, 2), 0.25), 44100, subtype="FLOAT")
sf.write(outfile, np.full((10, 1), 0.125), 8000, subtype="PCM_16")
with open(os.path.join(folder, "job.json"), "w") as f:
    f.write('{"plugins_list": {"a": {"path": "%%s"}}}' %% (PLUGINS / "changes_channels.so"))
before = {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}
result = outcome(lambda: RenderJob(1024).procces_file(os.path.join(folder, "job.json"), infile, outfile))
after = {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}
report([result, sorted(before) == sorted(after), before == after])
""" % str(tmp_path)
        done, reported = run_isolated(code)
        assert done.returncode == 0, done.stderr[-3000:]
        result, same_names, same_bytes = reported
        assert result[0] != "ok"
        assert same_names and same_bytes

    def test_output_folder_missing(self, tmp_path, captured_log, plugin, failure_setup):
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        before = folder_state(tmp_path)
        with pytest.raises(Exception):
            Job(captured_log).run(job_file, failure_setup, tmp_path / "missing" / "out.wav")
        assert not (tmp_path / "missing").exists()
        assert folder_state(tmp_path) == before

    def test_unknown_output_extension(self, tmp_path, captured_log, plugin, failure_setup):
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        before = folder_state(tmp_path)
        with pytest.raises(Exception):
            Job(captured_log).run(job_file, failure_setup, tmp_path / "out.unknownext")
        assert folder_state(tmp_path) == before

    def test_missing_input(self, tmp_path, captured_log, plugin, failure_setup):
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        before = folder_state(tmp_path)
        job = Job(captured_log)
        with pytest.raises(Exception):
            job.run(job_file, tmp_path / "nothing.wav", tmp_path / "out.wav")
        assert folder_state(tmp_path) == before
        assert job.messages() == ["[ VST CHAIN START.... ] - nothing.wav "]

    def test_exception_from_progress(self, tmp_path, captured_log, plugin, failure_setup):
        def progress(done, total):
            raise RuntimeError("stop")

        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        before = folder_state(tmp_path)
        with pytest.raises(RuntimeError, match="^stop$"):
            Job(captured_log, progress=progress).run(job_file, failure_setup, tmp_path / "out.wav")
        assert folder_state(tmp_path) == before

    def test_bad_json(self, tmp_path, captured_log, failure_setup):
        (tmp_path / "job.json").write_text('{"plugins_list": {')
        before = folder_state(tmp_path)
        job = Job(captured_log)
        with pytest.raises(json.JSONDecodeError):
            job.run(tmp_path / "job.json", failure_setup, tmp_path / "out.wav")
        assert job.messages() == []
        assert folder_state(tmp_path) == before

    def test_output_path_is_a_folder(self, tmp_path, captured_log, plugin, failure_setup):
        (tmp_path / "taken.wav").mkdir()
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        before = sorted(os.listdir(tmp_path))
        with pytest.raises(Exception):
            Job(captured_log).run(job_file, failure_setup, tmp_path / "taken.wav")
        assert sorted(os.listdir(tmp_path)) == before
        assert os.listdir(tmp_path / "taken.wav") == []

    def test_missing_job_file(self, tmp_path, captured_log, failure_setup):
        with pytest.raises(FileNotFoundError):
            Job(captured_log).run(tmp_path / "nothing.json", failure_setup, tmp_path / "out.wav")

    def test_job_object_is_reusable_after_a_failure(self, tmp_path, captured_log, plugin, failure_setup):
        job = Job(captured_log)
        with pytest.raises(KeyError):
            job.run(write_job(tmp_path / "bad.json", {}), failure_setup, tmp_path / "out.wav")
        job.run(write_job(tmp_path / "good.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}}),
                failure_setup, tmp_path / "out.wav")
        np.testing.assert_array_equal(samples(tmp_path / "out.wav"), samples(failure_setup))

    def test_an_input_shorter_than_its_header_is_an_error_unless_accepted(self, tmp_path, captured_log,
                                                                           plugin):
        infile, announced = damaged_ogg(tmp_path)
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"a": {"path": plugin("passthrough")}}})
        figures = r"ends after (\d+) of the %d frames its header announces" % announced
        with pytest.raises(ValueError, match=figures + r" \(the file is damaged or cut short\): nothing was "
                                             r"written; .* --accept-truncated"):
            Job(captured_log).run(job_file, infile, tmp_path / "out.wav")
        assert sorted(os.listdir(tmp_path)) == ["bad.ogg", "job.json"]
        done = subprocess.run([sys.executable, "-m", "orvo_vst", "render", job_file, infile,
                               str(tmp_path / "out.wav"), "--no-progress"], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 1 and re.search(figures, done.stderr) and "Traceback" not in done.stderr
        job = Job(captured_log, accept_truncated=True)
        job.run(job_file, infile, tmp_path / "out.wav")
        [warning] = [m for m in job.log.messages("WARNING") if re.search(figures, m)]
        read = int(re.search(figures, warning).group(1))
        assert 0 < read < announced and sf.info(str(tmp_path / "out.wav")).frames == read


def damaged_ogg(folder):
    """(path, frames announced) of an Ogg Vorbis file whose header announces
    more frames than its damaged stream yields."""
    rate = 44100
    x = np.random.default_rng(1).uniform(-0.3, 0.3, (rate * 10, 2))
    good = folder / "good.ogg"
    sf.write(str(good), x, rate, format="OGG", subtype="VORBIS")
    data = good.read_bytes()
    good.unlink()
    path = folder / "bad.ogg"
    for at in range(len(data) * 19 // 20, len(data) * 9 // 10, -997):
        path.write_bytes(data[:at] + bytes(2000) + data[at + 2000:])
        with sf.SoundFile(str(path)) as f:
            if len(f.read()) < f.frames:
                return str(path), f.frames
    pytest.fail("no damaged Ogg file reads short")


# ---------------------------------------------------------------- real plug-ins

REAL_CASES = [
    # (plug-in key, file channels)
    ("lsp_limiter", 2),
    ("lsp_compressor", 2),
    ("lsp_limiter_mono", 1),
    ("zam_comp", 1),            # 2 inputs, 1 output: mono only
    ("zam_comp_x2", 2),
    ("zam_eq2", 1),
]


class TestRealPlugins:
    @pytest.mark.parametrize("key, channels", REAL_CASES)
    def test_render_keeps_the_file_format(self, tmp_path, captured_log, real_plugin, rack, key, channels):
        path = real_plugin(key)
        probe_unit = EffectUnit(rack, path, 48000)
        assert probe_unit.input_channels >= channels and probe_unit.output_channels >= channels
        del probe_unit
        t = np.arange(48000 // 2) / 48000.0
        tone = 0.6 * np.sin(2 * np.pi * 220 * t) * np.linspace(0.1, 1.0, len(t))
        data = np.repeat(tone[:, None], channels, axis=1)
        infile = write_audio(tmp_path / "in.wav", data, samplerate=48000, subtype="PCM_24")
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {key: {"path": path}}})
        Job(captured_log).run(job_file, infile, tmp_path / "out.wav")
        info = sf.info(str(tmp_path / "out.wav"))
        assert (info.samplerate, info.channels, info.subtype, info.frames) == (48000, channels, "PCM_24", len(t))
        out, _ = sf.read(str(tmp_path / "out.wav"), always_2d=True)
        assert np.all(np.isfinite(out))

    def test_chain_of_real_plugins_with_normalisation(self, tmp_path, captured_log, real_plugin, limiter_path):
        infile = write_audio(tmp_path / "in.wav", level_signal(-20.0, frames=48000), samplerate=48000,
                             subtype="PCM_16")
        job_file = write_job(tmp_path / "job.json", {
            "normalize": normalize(-14.0, 0.5),
            "plugins_list": {
                "comp": {"path": real_plugin("lsp_compressor")},
                LIMITER_KEY: {"path": limiter_path, "params": limiter_params()},
                "x2": {"path": real_plugin("zam_comp_x2")},
            }})
        job = Job(captured_log)
        job.run(job_file, infile, tmp_path / "out.wav")
        assert "Normilize [ COEFFICIENT ]: 6.000 dB" in job.messages()
        info = sf.info(str(tmp_path / "out.wav"))
        assert (info.samplerate, info.channels, info.subtype, info.frames) == (48000, 2, "PCM_16", 48000)
        assert np.all(np.isfinite(sf.read(str(tmp_path / "out.wav"))[0]))


@pytest.mark.parametrize("params, named", [
    ({"Gain": {"value": 45.0, "normalized": False, "fullscale": 30.0}}, "'Gain': the display value 45.0"),
    ({"Output Level": {"value": -200.0, "normalized": False, "fullscale": -30.0}},
     "'Output Level': the display value -200.0"),
])
def test_display_values_beyond_the_range_are_reported(tmp_path, captured_log, limiter_path, params, named):
    log = captured_log("WARNING")
    infile = write_audio(tmp_path / "in.wav", np.zeros((1000, 2)))
    job = write_job(tmp_path / "job.json", {"plugins_list": {"l": {"path": limiter_path, "params": params}}})
    RenderJob(512, logger=log.logger).procces_file(str(job), str(infile), str(tmp_path / "out.wav"))
    [warning] = log.messages("WARNING")
    assert named in warning and "end of the range" in warning


# ---------------------------------------------------------------- the result, and renders sharing a RenderJob

class TestRenderResult:
    def test_plain_render_with_a_tail(self, tmp_path, captured_log, plugin):
        infile = write_audio(tmp_path / "in.wav", level_signal(-18.0, frames=3000))
        job_file = write_job(tmp_path / "job.json", {"plugins_list": {"p": {"path": plugin("passthrough")}},
                                                       "render": {"tail": 0.01}})
        job = Job(captured_log)
        job.run(job_file, infile, tmp_path / "out.wav")
        done = job.result
        assert (done.frames, done.tail_frames, done.latency, done.passes) == (3441, 441, 0, 1)
        assert sf.info(str(tmp_path / "out.wav")).frames == done.frames
        assert (done.level_scale, done.input_level, done.output_level, done.integrated) == (None,) * 4
        assert not done.normalisation_missed

    def test_normalising_render_reports_its_levels(self, tmp_path, captured_log, limiter_job):
        infile = write_audio(tmp_path / "in.wav", level_signal(-18.0, frames=44100))
        job = Job(captured_log)
        job.run(limiter_job(normalize(target=-18.0)), infile, tmp_path / "out.wav")
        done = job.result
        assert (done.level_scale, done.passes, done.frames) == ("dB (job level)", 1, 44100)
        assert done.input_level == pytest.approx(-18.0, abs=0.01)
        assert done.output_level == pytest.approx(-18.0, abs=0.01)
        assert done.true_peak is not None and done.output_frames_measured == 44100
        assert not done.normalisation_missed


def test_threads_sharing_one_render_job_keep_their_own_options(tmp_path, plugin):
    """One RenderJob in four threads (a Dask worker's): each render keeps its
    own job's options however the others start and end around it (renders
    of different lengths, so that one ends while another is setting up)."""
    import threading

    tails = [0.0, 0.01, 0.02, 0.05]
    inputs = [write_audio(tmp_path / ("in%d.wav" % k), level_signal(-18.0, frames=1000 + 3000 * k))
              for k in range(len(tails))]
    jobs = [write_job(tmp_path / ("job%d.json" % k), {"plugins_list": {"p": {"path": plugin("heavy")}},
                                                       "render": {"tail": tail}})
            for k, tail in enumerate(tails)]
    runner = RenderJob(256)
    found, errors = {}, []

    def run(k):
        try:
            for turn in range(10):
                out = str(tmp_path / ("out%d-%d.wav" % (k, turn)))
                done = runner.procces_file(jobs[k], inputs[k], out)
                found[k, turn] = (sf.info(out).frames, done.tail_frames)
        except Exception as exc:   # reported below
            errors.append(repr(exc))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    wrong = {}
    for (k, turn), got in sorted(found.items()):
        tail = round(tails[k] * 44100)
        if got != (1000 + 3000 * k + tail, tail):
            wrong[k, turn] = got
    assert len(found) == 40 and wrong == {}


@pytest.mark.parametrize("settings", [None, normalize(target=-12)], ids=["plain", "normalising"])
def test_a_render_leaves_its_render_job_as_it_was(tmp_path, limiter_job, settings):
    """Threads share a RenderJob: a render keeps what it needs and learns on
    its own, writing on the RenderJob only the flag kept for callers."""
    runner = RenderJob(512)
    before = dict(vars(runner))
    runner.procces_file(limiter_job(settings), write_audio(tmp_path / "in.wav", level_signal(-18.0)),
                        str(tmp_path / "out.wav"))
    after = dict(vars(runner))
    assert after.pop("normalisation_missed") is False
    assert after.keys() == before.keys() and all(after[k] is before[k] for k in before)


def test_a_job_read_once_renders_as_its_file_does(tmp_path, limiter_path, monkeypatch):
    """procces_file takes a Job (jobfile.read, or jobfile.parse of a dict
    with no file behind it) in place of its file's path: the same output,
    without the file being read or checked again."""
    from orvo_vst import jobfile

    job = {"normalize": normalize(), "plugins_list": {LIMITER_KEY: {"path": limiter_path, "params": limiter_params()}}}
    job_path = write_job(tmp_path / "job.json", job)
    infile = write_audio(tmp_path / "in.wav", level_signal(-18.0))
    RenderJob().procces_file(job_path, infile, str(tmp_path / "from_file.wav"))
    read, parsed = jobfile.read(job_path), jobfile.parse(copy.deepcopy(job))
    os.remove(job_path)
    runner = RenderJob()
    monkeypatch.setattr(jobfile, "validate", lambda *a, **k: pytest.fail("checked again"))
    for name, given in (("read.wav", read), ("parsed.wav", parsed)):
        done = runner.procces_file(given, infile, str(tmp_path / name))
        assert done.passes == 1 and done.output_level == pytest.approx(-14.0, abs=0.1)
        assert (tmp_path / name).read_bytes() == (tmp_path / "from_file.wav").read_bytes()

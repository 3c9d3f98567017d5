"""The job format module: validation of hand-written jobs, the entry test
shared with chain building, the channel rule, and the reference text that
the README carries."""
import copy
import dataclasses
import json
import math
import re
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvo_vst import jobfile
from orvo_vst.jobfile import JobError, validate

README = Path(__file__).resolve().parent.parent / "README.md"


def job_with(setting=None, entry=None, top=None, key="ZamCompX2"):
    """A minimal valid job, with `setting` as parameter "Threshold", extra
    `entry` keys and extra `top` keys."""
    params = {"Threshold": setting if setting is not None else {"value": 0.5}}
    plugin = {"path": "/x/comp.so", "params": params}
    plugin.update(entry or {})
    job = {"plugins_list": {key: plugin}}
    job.update(top or {})
    return job


WARNINGS = {
    "valeu": (job_with({"valeu": 0.5}),
              "plugins_list › ZamCompX2 › params › Threshold › valeu: unknown key, ignored; "
              "did you mean 'value'?"),
    "automaton": (job_with({"automaton": [[0, 0.5]]}),
                  "Threshold › automaton: unknown key, ignored; did you mean 'automation'? (with no \"value\" "
                  "and no \"automation\", this setting leaves Threshold as the plug-in has it)"),
    "normalised": (job_with({"value": 0.5, "normalised": True}),
                   "Threshold › normalised: unknown key, ignored; did you mean 'normalized'?"),
    "fulscale": (job_with({"value": 0.5, "fulscale": 30.0}), "did you mean 'fullscale'?"),
    "parms": (job_with(entry={"parms": {}}),
              "plugins_list › ZamCompX2 › parms: unknown key, ignored; did you mean 'params'?"),
    "max_channel": (job_with(entry={"max_channel": 2}), "did you mean 'max_channels'?"),
    "Path": (job_with(entry={"Path": "/x"}), "did you mean 'path'?"),
    "normalise": (job_with(top={"normalise": {"enable": False}}),
                  "normalise: unknown key, ignored; did you mean 'normalize'?"),
    "far-from-everything": (job_with(top={"comment": "mine"}),
                            "comment: unknown key, ignored; known keys: normalize, render, plugins_list"),
    "lufs-beside-rms": (job_with(top={"normalize": {"enable": True, "target_rms": -14, "error_db": 1,
                                                    "target_lufs": -14, "limiter": {"entry": "ZamCompX2"}}}),
                        "normalize › target_rms: ignored, as target_lufs is given"),
}

ERRORS = {
    "normalized-string": (job_with({"normalized": "false", "value": -6}),
                          'Threshold › normalized must be true or false (or 1/0), not the string "false"'),
    "normalized-2": (job_with({"normalized": 2, "value": 0.5}), "not 2"),
    "normalized-null": (job_with({"normalized": None}), "normalized must be true or false (or 1/0), not null"),
    "value-null": (job_with({"value": None}), "Threshold › value must be a finite number, not null"),
    "value-string": (job_with({"value": "0.5"}), 'value must be a finite number, not the string "0.5"'),
    "value-bool": (job_with({"value": True}), "value must be a finite number, not true"),
    "value-nan": (job_with({"value": math.nan, "normalized": False}), "not NaN"),
    "value-huge-int": (job_with({"value": 10 ** 400, "normalized": False}), "a 401-digit number"),
    "normalised-value-out-of-range": (
        job_with({"value": -6, "normalised": False}),
        'Threshold › value: a normalised value lies in 0..1, not -6; for the value the plug-in '
        'displays, add "normalized": false'),
    "fullscale-0": (job_with({"value": 6, "normalized": False, "fullscale": 0}),
                    "Threshold › fullscale must be a finite number other than 0, not 0"),
    "fullscale-inf": (job_with({"value": 6, "normalized": False, "fullscale": math.inf}), "not Infinity"),
    "l-number": (job_with({"l": 3}), "l must be a string, not 3"),
    "setting-number": (job_with(0.5), "plugins_list › ZamCompX2 › params › Threshold must be an object, not 0.5"),
    "params-list": (job_with(entry={"params": [["Threshold", {}]]}), "params must be an object"),
    "entry-list": ({"plugins_list": {"a": ["/x/comp.so"]}}, "plugins_list › a must be an object, not a list"),
    "plugins-list-list": ({"plugins_list": []}, "plugins_list must be an object"),
    "top-list": ([], "the job must be an object, not a list"),
    "path-number": (job_with(entry={"path": 5}), "path must be a string, not 5"),
    "shell_uid-string": (job_with(entry={"shell_uid": "7"}), "shell_uid must be an integer"),
    "shell_uid-float": (job_with(entry={"shell_uid": 1.0}), "shell_uid must be an integer, not 1.0"),
    "max_channels-16": (job_with(entry={"max_channels": 16}), "max_channels must be a whole number from 1 to 15"),
    "max_channels-0": (job_with(entry={"max_channels": 0}), "max_channels must be a whole number from 1 to 15, not 0"),
    "max_channels-8.0": (job_with(entry={"max_channels": 8.0}), "not 8.0"),
    "max_channels-64": (job_with(entry={"max_channels": 64}),
                        "jobs allow at most 15 channels per plug-in; the Python API"),
    "program-negative": (job_with(entry={"program": -1}), "program must be a program number"),
    "state-not-base64": (job_with(entry={"state": "not base64!"}), "state must be base64 text"),
    "plugin-list": (job_with(entry={"plugin": ["Zam"]}), "plugin must be a plug-in name or unique id"),
    "normalize-unknown": (job_with(top={"normalize": {"enable": False, "target_rsm": -14}}),
                          "normalize › target_rsm: unknown key; did you mean 'target_rms'?"),
    "normalize-enable-string": (job_with(top={"normalize": {"enable": "yes"}}), "enable must be true or false"),
    "target_rms-string": (job_with(top={"normalize": {"enable": True, "target_rms": "-14", "error_db": 1}}),
                          "target_rms must be a finite number"),
    "error_db-negative": (job_with(top={"normalize": {"enable": True, "target_rms": -14, "error_db": -1}}),
                          "error_db must be a finite number of at least 0, not -1"),
    "target_lufs-above-0": (job_with(top={"normalize": {"enable": True, "target_lufs": 3}}),
                            "target_lufs must be a number from -70 to 0 LUFS, not 3"),
    "target_lufs-below-70": (job_with(top={"normalize": {"enable": True, "target_lufs": -80}}), "not -80"),
    "true_peak-inf": (job_with(top={"normalize": {"enable": True, "target_lufs": -14, "true_peak": math.inf}}),
                      "true_peak must be a number from -70 to 0 dBTP"),
    "passes-0": (job_with(top={"normalize": {"enable": True, "target_lufs": -14, "passes": 0}}),
                 "passes must be a whole number of at least 1, not 0"),
    "passes-float": (job_with(top={"normalize": {"enable": True, "target_lufs": -14, "passes": 2.5}}), "not 2.5"),
    "limiter-unknown": (job_with(top={"normalize": {"enable": False, "limiter": {"entri": "x"}}}),
                        "normalize › limiter › entri: unknown key; did you mean 'entry'?"),
    "limiter-entry-missing": (
        job_with(top={"normalize": {"enable": True, "target_rms": -14, "error_db": 1,
                                    "limiter": {"entry": "ZamCompX"}}}),
        'normalize › limiter › entry names "ZamCompX", which is not an entry of plugins_list; '
        "did you mean 'ZamCompX2'?"),
    "lufs-without-the-default-limiter": (
        job_with(top={"normalize": {"enable": True, "target_lufs": -14}}),
        'normalize › target_lufs needs the limiter entry "FabFilter Pro-L 2 (0)", which is not an entry of '
        "plugins_list (its entries: ZamCompX2; name the limiter's entry in normalize › limiter › entry)"),
    "true_peak-without-ceiling": (
        job_with(top={"normalize": {"enable": True, "target_lufs": -14, "true_peak": -1,
                                    "limiter": {"entry": "ZamCompX2", "ceiling": None}}}),
        "normalize › true_peak: no limiter parameter receives the ceiling: name it in normalize › limiter › "
        "ceiling"),
    "render-unknown": (job_with(top={"render": {"tial": "auto"}}),
                       "render › tial: unknown key; did you mean 'tail'?"),
    "tail-negative": (job_with(top={"render": {"tail": -1}}),
                      'render › tail must be "none", "auto" or a number of seconds from 0 to 86400 (a day), not -1'),
    "tail-word": (job_with(top={"render": {"tail": "forever"}}), 'not the string "forever"'),
    "tail-nan": (job_with(top={"render": {"tail": math.nan}}), "not NaN"),
    "tail-huge": (job_with(top={"render": {"tail": 1e15}}),
                  'render › tail must be "none", "auto" or a number of seconds from 0 to 86400 (a day), not 1000000000000000.0'),
    "bpm-0": (job_with(top={"render": {"bpm": 0}}), "bpm must be a tempo in beats per minute above 0"),
    "bpm-string": (job_with(top={"render": {"bpm": "120"}}), 'not the string "120"'),
    "activate-string": (job_with(top={"render": {"activate": "false"}}), "activate must be true or false"),
    "render-list": (job_with(top={"render": ["tail"]}), "render must be an object, not a list"),
    # Rates the resampler, the files and the plug-ins take; positions a render can hold.
    "output_rate-2^31": (job_with(top={"render": {"output_rate": 2 ** 31}}),
                         "render › output_rate must be a whole number of Hz from 1000 to 1536000, or null, "
                         "not 2147483648"),
    "output_rate-1": (job_with(top={"render": {"output_rate": 1}}), "output_rate must be a whole number of Hz "
                                                                    "from 1000 to 1536000, or null, not 1"),
    "process_rate-3M": (job_with(top={"render": {"process_rate": 3_000_000}}),
                        "render › process_rate must be a whole number of Hz from 1000 to 1536000"),
    "sample_rate-half": (job_with(top={"render": {"sample_rate": 0.5}}),
                         "render › sample_rate must be a sample rate in Hz from 1000 to 1536000, or null, not 0.5"),
    "automation-samples-past-int64": (
        job_with({"automation": [[0, 0.5], [2 ** 63, 0.5]], "time_unit": "samples"}),
        "plugins_list › ZamCompX2 › params › Threshold › automation › 1: the time 9223372036854775808 lies "
        "beyond the 64-bit sample positions a render counts: at most 9223372036854775807 samples"),
    "automation-seconds-past-int64": (
        job_with({"automation": [[0, 0.5], [1e30, 0.5]]}),
        "params › Threshold › automation › 1: the time 1e+30 lies beyond the 64-bit sample positions a render "
        "counts: at most 6004799503160 seconds (at 1536000 Hz)"),
    "automation-beats-at-a-slow-tempo": (
        job_with({"automation": [[0, 0.5], [1e9, 0.5]], "time_unit": "beats"}, top={"render": {"bpm": 0.001}}),
        "automation › 1: the time 1000000000.0 lies beyond the 64-bit sample positions a render counts: at most "
        "100079991 beats (at 1536000 Hz and 0.001 bpm)"),
}

ACCEPTED = {
    "normalized-1": job_with({"normalized": 1, "value": 0.25}),
    "normalized-0-display": job_with({"normalized": 0, "value": -20.0, "fullscale": -80}),
    "display-far-out": job_with({"normalized": False, "value": -200.0, "fullscale": -30.0}),
    "empty-setting": job_with({}),
    "empty-chain": {"plugins_list": {}},
    "every-entry-key": job_with(entry={"plugin": "ZamCompX2", "shell_uid": -1, "max_channels": 15,
                                       "preset": "a.fxp", "state": "AAEC", "program": 0}),
    "plugin-by-id": job_with(entry={"plugin": 1514360882}),
    "render-all": job_with(top={"render": {"compensate_latency": False, "tail": "auto", "bpm": 120,
                                           "activate": 1}}),
    "tail-seconds": job_with(top={"render": {"tail": 2.5, "bpm": None}}),
    "lufs": job_with(top={"normalize": {"enable": True, "target_lufs": -23, "true_peak": -1, "passes": 3,
                                        "error_db": 0.5,
                                        "limiter": {"entry": "ZamCompX2", "gain": "Makeup",
                                                    "output_level": "Out", "bypass": "Bypass",
                                                    "ceiling": "Out"}}}),
    "rms-without-the-default-limiter": job_with(top={"normalize": {"enable": True, "target_rms": -14,
                                                                   "error_db": 1}}),   # warns when it runs
    "disabled-with-missing-limiter": job_with(top={"normalize": {"enable": False,
                                                                 "limiter": {"entry": "nothing"}}}),
    "zero-enable": job_with(top={"normalize": {"enable": 0}}),
    "rates-at-the-ends": job_with(top={"render": {"output_rate": 1000, "process_rate": 1536000,
                                                  "sample_rate": 1536000}}),
    "automation-far-but-within": job_with({"automation": [[0, 0.5], [6e12, 0.5]]}),
    "automation-beats-midi-tempo": job_with({"automation": [[0, 0.5], [3e11, 0.5]], "time_unit": "beats"}),
}


class TestValidate:
    @pytest.mark.parametrize("case", sorted(WARNINGS))
    def test_unknown_key_is_a_warning_then_an_error_when_strict(self, case):
        job, expected = WARNINGS[case]
        original = copy.deepcopy(job)
        warnings = validate(job, source="job.json")
        assert len(warnings) == 1 and warnings[0].startswith("job.json: ") and expected in warnings[0], warnings
        with pytest.raises(JobError) as caught:
            validate(job, strict=True)
        assert caught.value.problems == [warnings[0][len("job.json: "):].replace(", ignored;", ";")]
        assert job == original                                   # validation never edits the job

    @pytest.mark.parametrize("case", sorted(ERRORS))
    def test_wrong_type_or_range_is_always_an_error(self, case):
        job, expected = ERRORS[case]
        with pytest.raises(JobError) as caught:
            validate(job, source="job.json")
        assert isinstance(caught.value, ValueError)
        assert str(caught.value).startswith("job.json")
        assert any(expected in p for p in caught.value.problems), caught.value.problems

    @pytest.mark.parametrize("case", sorted(ACCEPTED))
    def test_accepted(self, case):
        assert validate(ACCEPTED[case], strict=True, required=True) == []

    def test_every_problem_in_one_error_with_the_warnings_beside(self):
        job = job_with({"normalized": "false", "valeu": 1}, entry={"max_channels": 99},
                       top={"render": {"tail": -1}})
        job["plugins_list"]["second"] = {"path": "/y.so", "params": {"A": {"fullscale": 0}}}
        with pytest.raises(JobError) as caught:
            validate(job, source="job.json")
        error = caught.value
        assert [p.split(" must ")[0] for p in error.problems] == [
            "plugins_list › ZamCompX2 › params › Threshold › normalized",
            "plugins_list › ZamCompX2 › max_channels",
            "plugins_list › second › params › A › fullscale",
            "render › tail"]
        assert str(error).startswith("job.json has 4 problems:\n  plugins_list › ZamCompX2 › params")
        assert error.warnings == ["job.json: plugins_list › ZamCompX2 › params › Threshold › valeu: "
                                  "unknown key, ignored; did you mean 'value'? (with no \"value\" and no "
                                  "\"automation\", this setting leaves Threshold as the plug-in has it)"]

    @pytest.mark.parametrize("job, expected", [
        ({"normalize": {"enable": False}}, "plugins_list is missing"),
        ({"plugins_list": {}, "normalize": {"target_rms": -14}}, "normalize › enable is missing"),
        ({"plugins_list": {}, "normalize": {"enable": True, "error_db": 1}}, "normalize needs a target"),
        ({"plugins_list": {}, "normalize": {"enable": True, "target_rms": -14}}, "normalize › error_db is missing"),
    ])
    def test_missing_required_keys_only_when_asked(self, job, expected):
        assert validate(job) == []            # left to the runner, which fails on them with KeyError
        with pytest.raises(JobError, match=re.escape(expected)):
            validate(job, required=True)

    def test_the_demo_job_and_the_reference_example_pass(self, tmp_path):
        from orvo_vst.commands.demo import write_demo

        job_path = write_demo(tmp_path, seconds=0.1)[0]
        for job in (jobfile.load(job_path), json.loads(jobfile.EXAMPLE)):
            assert validate(job, strict=True, required=True) == []


def test_check_logs_each_warning_before_anything_else_happens(caplog):
    import logging

    logger = logging.getLogger("test.jobfile")
    job = job_with({"valeu": 0.5}, top={"normalise": {}})
    with caplog.at_level(logging.WARNING, logger="test.jobfile"):
        assert jobfile.check(job, source="j.json", logger=logger) == [r.getMessage() for r in caplog.records]
        assert len(caplog.records) == 2
        caplog.clear()
        job["plugins_list"]["ZamCompX2"]["max_channels"] = 0
        with pytest.raises(JobError, match="max_channels"):
            jobfile.check(job, source="j.json", logger=logger)
        assert [r.levelname for r in caplog.records] == ["WARNING", "WARNING"]    # logged, then raised


# ---------------------------------------------------------------- fuzzed jobs

json_leaves = st.one_of(st.none(), st.booleans(), st.integers(-2 ** 70, 2 ** 70), st.just(10 ** 400),
                        st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=6),
                        st.sampled_from(["none", "auto", "false", "AAEC"]))
json_values = st.recursive(json_leaves, lambda inner: st.lists(inner, max_size=3)
                           | st.dictionaries(st.text(max_size=6), inner, max_size=3), max_leaves=6)


@st.composite
def mutated_jobs(draw):
    """A valid job with some members replaced by any JSON value or renamed."""
    job = copy.deepcopy(draw(st.sampled_from(list(ACCEPTED.values()))))
    for _ in range(draw(st.integers(1, 3))):
        places = [(job, None)]
        stack = [job]
        while stack:
            obj = stack.pop()
            for k, v in obj.items():
                places.append((obj, k))
                if isinstance(v, dict):
                    stack.append(v)
        parent, key = draw(st.sampled_from(places))
        if key is None:
            continue
        if draw(st.booleans()):
            parent[key] = draw(json_values)
        else:
            parent[draw(st.text(max_size=6))] = parent.pop(key)
    return job


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(mutated_jobs())
def test_validation_accepts_only_what_the_runner_can_read(job):
    """Whatever the job, validation answers with warnings or a JobError; and a
    job it accepts has the shapes and numbers the runner reads without a
    TypeError, an OverflowError or a division by zero."""
    try:
        validate(job, required=True)
    except JobError as error:
        assert error.problems and all(isinstance(p, str) and p for p in error.problems)
        return
    for entry in job["plugins_list"].values():
        for setting in entry.get("params", {}).values():
            value = float(setting.get("value", 0.0))
            scale = float(setting.get("fullscale", 1.0))
            assert math.isfinite(value / scale)
            if setting.get("normalized", True):
                assert 0.0 <= value <= 1.0
        assert 1 <= entry.get("max_channels", 8) <= jobfile.MAX_JOB_CHANNELS
    normalize = job.get("normalize", {})
    if normalize.get("enable"):
        float(normalize.get("target_rms", 0.0)) - float(normalize.get("error_db", 0.0))
    typed = jobfile.parse(job, required=True)   # and it reads into a typed Job
    assert [e.key for e in typed.entries] == list(job["plugins_list"])


# ---------------------------------------------------------------- the entry test

ENTRY_CASES = {
    "missing-path": lambda p, t: {},
    "folder": lambda p, t: {"path": str(t)},
    "no-such-file": lambda p, t: {"path": str(t / "nothing.so")},
    "relative-missing": lambda p, t: {"path": "nothing.so"},
    "shell_uid-string": lambda p, t: {"path": p("passthrough"), "shell_uid": "1"},
    "max_channels-16": lambda p, t: {"path": p("passthrough"), "max_channels": 16},
    "max_channels-float": lambda p, t: {"path": p("passthrough"), "max_channels": 8.0},
    "params-list": lambda p, t: {"path": p("passthrough"), "params": []},
    "path-first": lambda p, t: {"path": "", "shell_uid": "x", "max_channels": 99, "params": []},
}


class TestEntryTest:
    @pytest.mark.parametrize("case", sorted(ENTRY_CASES))
    def test_same_outcome_and_message_as_chain_building(self, plugin, rack, tmp_path, case):
        from orvo_vst.render_job import RenderJob

        entry = ENTRY_CASES[case](plugin, tmp_path)
        with pytest.raises(AssertionError) as ours:
            jobfile.check_entry(entry)
        with pytest.raises(AssertionError) as runner:
            RenderJob(64)._effect_unit_create(rack, 44100, **entry)
        assert str(ours.value) == str(runner.value)

    def test_a_good_entry_passes(self, plugin):
        jobfile.check_entry({"path": plugin("passthrough"), "shell_uid": True, "max_channels": 15,
                             "params": {}})
        assert jobfile.entry_fault({"path": plugin("passthrough")}) is None

    @pytest.mark.parametrize("case, expected", [
        ("missing-path", 'plugins_list › lim:  is not a file! (the entry has no "path": give the path '
                         "of the plug-in file)"),
        ("folder", "is not a file! (that is a folder: give the plug-in file inside it)"),
        ("no-such-file", "nothing.so is not a file! (no such file: check the path)"),
        ("relative-missing", "nothing.so is not a file! (no such file: check the path (a relative path "
                             "is taken from the current folder"),
        ("shell_uid-string", 'plugins_list › lim › shell_uid must be an integer, not the string "1"'),
        ("max_channels-16", "plugins_list › lim › max_channels must be a whole number from 1 to 15 "
                            "(jobs allow at most 15 channels per plug-in"),
        ("params-list", "plugins_list › lim › params must be an object, not a list"),
    ])
    def test_the_command_line_message_names_the_entry(self, plugin, tmp_path, case, expected):
        entry = ENTRY_CASES[case](plugin, tmp_path)
        fault = jobfile.entry_fault(entry)
        assert expected in jobfile.describe_entry_error("lim", AssertionError(fault[1]), entry)

    def test_unknown_parameter_and_other_failures_name_the_entry(self):
        entry = {"path": "/x/comp.so", "params": {"Treshold": {"value": 0.5}}}
        text = jobfile.describe_entry_error("comp", KeyError("Treshold"), entry)
        assert text == ("plugins_list › comp › params › Treshold: unknown parameter name for this "
                        "plug-in; `orvo-vst info /x/comp.so` lists its parameter names")
        assert jobfile.describe_entry_error("comp", RuntimeError("it broke"), entry) == \
            "plugins_list › comp: it broke"


class TestChannelLimit:
    def test_more_than_a_job_allows_points_to_the_python_api(self):
        text = jobfile.channel_limit_message("Ambisonics", "Big Decoder", 64, 64, 15)
        assert text.startswith('plugins_list › Ambisonics: plug-in "Big Decoder" has 64 inputs and 64 '
                               "outputs, more than the entry's max_channels of 15; jobs allow at most "
                               "15 channels per plug-in")
        assert "Python API" in text and "max_channels=64" in text

    def test_within_the_job_limit_says_which_value_to_set(self):
        text = jobfile.channel_limit_message("Quad", "Quad Delay", 4, 4, 2)
        assert text.endswith(': set "max_channels": 4 in the entry')
        assert jobfile.channel_limit_message("Quad", "Quad Delay", 4, 2, 4) is None


# ---------------------------------------------------------------- the reference

def test_reference_lists_every_key_with_type_default_and_meaning():
    text = jobfile.reference()
    forms = [jobfile.JOB, jobfile.NORMALIZE, jobfile.LIMITER, jobfile.RENDER, jobfile.ENTRY, jobfile.SETTING]
    for form in forms:
        for key in form.keys.values():
            assert re.search(r"^- `%s` \(%s; " % (re.escape(key.name), re.escape(key.kind)), text, re.M), key.name
            assert key.meaning.split()[0] in text
    assert jobfile.EXAMPLE.splitlines()[1] in text


def test_readme_carries_the_reference():
    """The README's job reference is reference()'s text; after changing the
    format, refresh it with: python tools/job_reference.py"""
    readme = README.read_text()
    start, end = "<!-- job-reference:start -->\n", "<!-- job-reference:end -->"
    assert start in readme and end in readme
    section = readme.split(start, 1)[1].split(end, 1)[0]
    assert section == jobfile.reference(), "README job reference is stale: run python tools/job_reference.py"


# ---------------------------------------------------------------- the job, typed

@pytest.mark.parametrize("typed, form", [
    (jobfile.Setting, jobfile.SETTING), (jobfile.Entry, jobfile.ENTRY), (jobfile.Limiter, jobfile.LIMITER),
    (jobfile.Normalize, jobfile.NORMALIZE), (jobfile.RenderOptions, jobfile.RENDER),
])
def test_typed_objects_have_a_field_for_every_key_of_the_table(typed, form):
    fields = {f.name for f in dataclasses.fields(typed)}
    assert set(jobfile.defaults(form)) <= fields
    assert fields - set(form.keys) <= {"key", "name", "raw", "given", "limiter_given"}


def test_a_typed_job_carries_the_key_tables_defaults():
    from orvo_vst.render import _job

    job = jobfile.parse({"plugins_list": {"Comp": {"path": "/x/comp.so", "params": {"Threshold": {}}}},
                         "normalize": {"enable": 1, "target_rms": -14, "error_db": 0.5}})
    entry = job.entry("Comp")
    assert (entry.shell_uid, entry.max_channels, entry.plugin, entry.dual_mono) == (-1, 8, None, False)
    setting = entry.params[0]
    assert (setting.name, setting.value, setting.normalized, setting.fullscale, setting.l) == \
        ("Threshold", 0.0, True, 1.0, "dB")
    assert job.normalize.enable is True and job.normalize.passes == 1 and not job.normalize.limiter_given
    assert job.normalize.limiter == jobfile.Limiter(jobfile.LIMITER_KEY, "Gain", "Output Level", "Bypass", None)
    assert job.render.as_dict() == _job.RENDER_DEFAULTS == jobfile.defaults(jobfile.RENDER)
    assert _job.RENDER_DEFAULTS["control_interval"] == 32 and job.render.tail == "none"
    assert job.render.given == frozenset() and job.render.as_dict(only_given=True) == {}


def test_a_typed_job_takes_what_the_job_gives():
    raw = {"plugins_list": {"Comp": {"path": "/x/comp.so", "max_channels": 2, "inputs": [1, None],
                                     "params": {"T": {"value": 0.5, "automation": [[0, 0], [1, 1]]}}}},
           "render": {"activate": 1, "midi_channels": [2, 3], "tail": 1.5}}
    job = jobfile.parse(copy.deepcopy(raw), source="j.json")
    entry = job.entries[0]
    assert (entry.key, entry.max_channels, entry.inputs) == ("Comp", 2, (1, None))
    assert entry.params[0].automation == ((0, 0), (1, 1))
    assert job.render.activate is True and job.render.midi_channels == (2, 3)
    assert job.render.as_dict(only_given=True) == {"activate": True, "midi_channels": [2, 3], "tail": 1.5}
    assert job.raw == raw and job.source == "j.json" and job.normalize is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        job.render.tail = "auto"


def test_parse_checks_once_and_keeps_the_warnings(caplog):
    import logging

    logger = logging.getLogger("test.jobfile")
    with caplog.at_level(logging.WARNING, logger="test.jobfile"):
        job = jobfile.parse(job_with({"valeu": 0.5}), source="j.json", logger=logger)
    assert job.warnings == tuple(r.getMessage() for r in caplog.records) and len(job.warnings) == 1
    with pytest.raises(JobError, match="plugins_list is missing"):
        jobfile.parse({}, required=True)

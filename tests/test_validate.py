"""The plug-in validator: each rule-breaking test plug-in is caught by exactly
the check meant for it, strictness decides what fails a plug-in, a seed
repeats a run, verdicts are kept per file identity, and batches isolate per
file the plug-ins that are not instance-independent.

Plug-in code runs only in the validator's and the batch's child processes,
so a test plug-in that crashes or hangs never takes the test process down."""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from orvo_vst import catalogue
from orvo_vst.validate import CHECKS, validate

# variant -> the one check that fails for it, and whether that fails the
# plug-in at the default strictness
RULE_BREAKERS = {
    "rule_good": (None, False),
    "rule_shared": ("instance_independence", True),
    "rule_nan_silence": ("finite_silence", True),
    "rule_zero_crash": ("zero_frames", True),
    "rule_hang_param": ("parameters", True),
    "rule_overrun": ("buffer_overrun", True),
    "rule_block_dep": ("block_size", False),
    "rule_leak": ("leak", True),
    "synth": ("events", True),   # an instrument without inputs, sounding whatever it is sent
    "instrument": (None, False),  # an instrument that plays its notes and nothing else
    "instrument_forgets": ("state_roundtrip", True),   # its restored state loses its Level
    "instrument_mute": ("events", True),   # takes notes, never sounds
}


def plain_segfaults(monkeypatch):
    """Under AddressSanitizer a plug-in's deliberate SIGSEGV must end its
    check's process as it does elsewhere, not in a sanitizer report."""
    if os.environ.get("ASAN_OPTIONS"):
        monkeypatch.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"] + ":handle_segv=0")


@pytest.fixture(autouse=True)
def private_cache(tmp_path, monkeypatch):
    """Verdicts and the catalogue in a folder of the test's own."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    plain_segfaults(monkeypatch)


@pytest.fixture(scope="module")
def rule_reports(plugins_dir):
    """One default-strictness run over every rule breaker (checks time out after 10 s)."""
    paths = [str(plugins_dir / ("%s.so" % name)) for name in RULE_BREAKERS]
    with pytest.MonkeyPatch.context() as monkeypatch:
        plain_segfaults(monkeypatch)
        return dict(zip(RULE_BREAKERS, validate(paths, timeout=10, keep=False)))


@pytest.mark.parametrize("variant", sorted(RULE_BREAKERS))
def test_each_broken_rule_is_caught_by_its_own_check(rule_reports, variant):
    check, fails = RULE_BREAKERS[variant]
    report = rule_reports[variant]
    found = {c.name: c for c in report.checks if c.status == "fail"}
    assert set(found) == ({check} if check else set()), [(c.name, c.evidence) for c in found.values()]
    assert report.failed == ([check] if fails else [])
    assert [c.name for c in report.checks] == [name for name, _, _ in CHECKS]
    if variant in ("rule_good", "instrument"):
        assert report.instance_independent is True
        assert {c.status for c in report.checks} <= {"pass", "skip"}
    if variant in ("synth", "instrument", "instrument_forgets"):   # instruments are played notes
        assert [c.status for c in report.checks if c.name == "events"] == ["fail" if check == "events" else "pass"]


# The comparisons play instruments notes: noise in gives them silence out,
# and equal silence shows nothing, so it is a skip, never a pass.
COMPARISONS = ("instance_independence", "block_size", "state_roundtrip")


@pytest.mark.parametrize("variant, statuses", [
    ("instrument", ("pass", "pass", "pass")),
    ("instrument_forgets", ("pass", "pass", "fail")),
    ("instrument_mute", ("skip", "skip", "skip")),
])
def test_instruments_are_compared_on_played_notes(rule_reports, variant, statuses):
    report = rule_reports[variant]
    checks = {c.name: c for c in report.checks}
    assert tuple(checks[name].status for name in COMPARISONS) == statuses, [
        (name, checks[name].evidence) for name in COMPARISONS]
    for name in COMPARISONS:
        assert "24 seeded notes" in checks[name].evidence
        assert ("gave only silence" in checks[name].evidence) == (checks[name].status == "skip")
    assert report.instance_independent is {"pass": True, "skip": None}[statuses[0]]


def test_an_instrument_validated_on_silence_alone_is_isolated_in_batches(plugin, tmp_path):
    # Its instance_independence compared silence: a skip, so no verdict vouches
    # for it and `--isolation auto` renders each of its files in a fresh process.
    from orvo_vst.batch import isolated_jobs

    validate([plugin("instrument_mute"), plugin("instrument")])
    jobs = []
    for name in ("instrument_mute", "instrument"):
        jobs.append(str(tmp_path / ("%s.json" % name)))
        with open(jobs[-1], "w") as f:
            json.dump({"plugins_list": {"inst": {"path": plugin(name)}}}, f)
    assert catalogue.verdict(plugin("instrument_mute"))["instance_independent"] is None
    assert isolated_jobs(jobs) == {jobs[0]}


def test_amsynth_given_its_own_state_is_caught_losing_a_setting(real_plugin, tmp_path, monkeypatch):
    # amsynth's restored state loses amp_attack (among others): played notes
    # sound different at once, where noise in had given silence to compare.
    monkeypatch.setenv("HOME", str(tmp_path))
    report = validate([real_plugin("amsynth")], keep=False)[0]
    check = next(c for c in report.checks if c.name == "state_roundtrip")
    assert check.status == "fail" and "24 seeded notes" in check.evidence, check.evidence


@pytest.mark.parametrize("variant, evidence", [
    ("rule_zero_crash", "died of SIGSEGV"),
    ("rule_hang_param", "no answer within 10 s"),
])
def test_a_crash_or_hang_is_a_fatal_finding_and_the_battery_goes_on(rule_reports, variant, evidence):
    report = rule_reports[variant]
    check = next(c for c in report.checks if c.status == "fail")
    assert check.fatal and check.fails_plugin and evidence in check.evidence
    later = [c for c in report.checks if c.name == "leak"][0]
    assert later.status == "pass"   # checks after the one that died still ran, in a new process


def test_parameter_checks_skip_after_parameters_hung(rule_reports):
    checks = {c.name: c for c in rule_reports["rule_hang_param"].checks}
    for name in ("parameter_threads", "parameter_time"):
        assert checks[name].status == "skip" and "(parameters)" in checks[name].evidence
    assert checks["state_roundtrip"].status == "pass"   # run without writing parameters


@pytest.mark.parametrize("variant, strictness, passed", [
    ("rule_block_dep", 9, True),
    ("rule_block_dep", 10, False),
    ("rule_shared", 4, True),
    ("rule_shared", 5, False),
])
def test_strictness_picks_the_checks_that_fail_a_plugin(plugin, variant, strictness, passed):
    report = validate([plugin(variant)], strictness=strictness, keep=False)[0]
    assert report.passed is passed
    assert any(c.status == "fail" for c in report.checks)


def _repeatable(document):
    for p in document["plugins"]:
        for c in p["checks"]:
            del c["seconds"], c["measured"]
    return document


def test_a_seed_repeats_a_run_exactly(plugin, capsys):
    from orvo_vst.cli import main

    runs = []
    for _ in range(2):
        code = main(["validate", plugin("rule_block_dep"), plugin("rule_nan_silence"), "--seed", "7",
                     "--json", "-j", "2"])
        runs.append(json.loads(capsys.readouterr().out))
        assert code == 1
    assert runs[0]["seed"] == 7 and runs[0]["format"] == 1
    assert _repeatable(runs[0]) == _repeatable(runs[1])


def test_cli_text_report_and_exit_codes(plugin, capsys):
    from orvo_vst.cli import main

    assert main(["validate", plugin("rule_good")]) == 0
    out = capsys.readouterr().out
    assert out.startswith("ok   Orvo Test Rule Good")
    assert main(["validate", plugin("rule_nan_silence"), plugin("rule_block_dep")]) == 1
    out = capsys.readouterr().out
    assert "FAIL Orvo Test Rule NaN Silence" in out
    assert "fails    finite_silence: " in out and "finding  block_size: " in out
    assert "2 plug-ins, 1 pass, 1 fail (strictness 5, seed 0)" in out
    assert main(["validate"]) == 1
    assert "no plug-in to validate" in capsys.readouterr().err


def test_verdict_is_kept_per_file_identity_and_listed(plugin, tmp_path, capsys):
    from orvo_vst.cli import main

    folder = tmp_path / "plugins"
    folder.mkdir()
    copy = folder / "rule_shared.so"
    shutil.copy(plugin("rule_shared"), copy)
    assert main(["scan", str(folder), "--validate"]) == 1
    found = catalogue.verdict(str(copy))
    assert found["verdict"] == "fail" and found["failed"] == ["instance_independence"]
    assert found["instance_independent"] is False
    capsys.readouterr()
    main(["list", "Rule Shared"])
    assert "fail: instance_independence" in capsys.readouterr().out
    os.utime(copy, ns=(1, 1))   # another file now: the old verdict does not apply to it
    assert catalogue.verdict(str(copy)) is None


def test_an_instance_independence_found_by_an_older_battery_is_not_trusted(plugin):
    # Verdicts kept before instruments were played may have compared silence
    # with silence: their "independent" is unknown, their "not" still holds.
    path = plugin("gain")
    for said in (True, False):
        catalogue.keep_verdicts([(path, None, {"verdict": "pass", "instance_independent": said})])
        assert catalogue.verdict(path)["instance_independent"] is said
        file = catalogue.verdicts_file()
        with open(file) as f:
            kept = json.load(f)
        for record in kept["verdicts"]:
            del record["battery"]
        with open(file, "w") as f:
            json.dump(kept, f)
        assert catalogue.verdict(path)["instance_independent"] is (None if said else False)


# ---------------------------------------------------------------- batches

def _inputs(folder, count):
    folder.mkdir()
    paths = []
    for n in range(count):
        x = np.random.default_rng(n).uniform(-0.4, 0.4, (1000, 2)).astype("float32")
        path = folder / ("clip%02d.wav" % n)
        sf.write(str(path), x, 22050, subtype="FLOAT")
        paths.append(str(path))
    return paths


def test_auto_isolation_makes_a_shared_state_batch_match_single_renders(plugin, tmp_path, caplog):
    from orvo_vst.batch import render_batch

    shared = plugin("rule_shared")
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": shared}}}))
    inputs = _inputs(tmp_path / "in", 30)
    singles = []
    for n, inp in enumerate(inputs):   # each alone, in a process of its own
        out = tmp_path / ("single%02d.wav" % n)
        subprocess.run([sys.executable, "-m", "orvo_vst", "render", str(job), inp, str(out), "--no-progress"],
                       check=True, capture_output=True, timeout=120)
        singles.append(sf.read(str(out), dtype="float32")[0])

    def batch(name, **options):
        outs = [str(tmp_path / name / os.path.basename(p)) for p in inputs]
        results = render_batch(str(job), list(zip(inputs, outs)), progress=False, **options)
        assert [r.status for r in results] == ["ok"] * len(inputs)
        return [sf.read(o, dtype="float32")[0] for o in outs]

    unvalidated = batch("before", workers=1)
    assert sum(not np.array_equal(a, b) for a, b in zip(unvalidated, singles)) == 29

    validate([shared])
    caplog.clear()
    isolated = batch("auto", workers=2)
    assert all(a.tobytes() == b.tobytes() for a, b in zip(isolated, singles))
    said = [r.getMessage() for r in caplog.records if "fresh process" in r.getMessage()]
    assert len(said) == 1 and shared in said[0] and "not instance-independent" in said[0]

    forced = batch("worker", workers=1, isolation="worker")
    assert sum(not np.array_equal(a, b) for a, b in zip(forced, singles)) == 29


def test_exact_isolates_unvalidated_plugins_and_file_isolates_all(plugin, tmp_path, caplog):
    from orvo_vst.batch import BatchError, isolated_jobs

    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("rule_good")}}}))
    assert isolated_jobs([str(job)]) == set()
    assert isolated_jobs([str(job)], exact=True) == {str(job)}
    assert "never validated" in caplog.text
    assert isolated_jobs([str(job)], "file") == {str(job)}
    assert isolated_jobs([str(job)], "worker", exact=True) == set()
    validate([plugin("rule_good")])
    assert isolated_jobs([str(job)], exact=True) == set()
    with pytest.raises(BatchError, match="isolation must be one of"):
        isolated_jobs([str(job)], "process")


def test_editor_check_opens_the_editor_when_a_display_is_there(plugin, x_display, monkeypatch):
    monkeypatch.setenv("DISPLAY", x_display)
    check = next(c for c in validate([plugin("described")], keep=False)[0].checks if c.name == "editor")
    assert check.status == "pass" and "the editor opened" in check.evidence
    monkeypatch.delenv("DISPLAY")
    check = next(c for c in validate([plugin("described")], keep=False)[0].checks if c.name == "editor")
    assert (check.status, check.evidence) == ("skip", "no display (DISPLAY is not set)")


def _zam_verb():
    path = "/usr/lib/vst/ZamVerb-vst.so"
    if not os.path.isfile(path):
        pytest.skip("%s is missing: install Debian's zam-plugins package" % path)
    return path


@pytest.mark.parametrize("plugin_of, check", [
    # dither at random settings: two instances given one state differ from each other
    (lambda real: real("lsp_limiter"), "state_roundtrip"),
    # a parameter change loads a new reverb for most of a second: writes stop after 2 s
    (lambda real: _zam_verb(), "parameter_threads"),
], ids=["lsp_limiter", "zam_verb"])
def test_real_plugins_are_not_blamed_for_what_they_may_do(real_plugin, plugin_of, check):
    report = validate([plugin_of(real_plugin)], keep=False)[0]
    found = next(c for c in report.checks if c.name == check)
    assert found.status != "fail", found.evidence

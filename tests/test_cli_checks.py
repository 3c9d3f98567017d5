"""Hand-written bad jobs and bad arguments on the command line: each gets its
message and exit code, and a failure leaves the output folder exactly as it
was (no output written, no temporary file left)."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.cli import bundled_limiter_path

LIM = bundled_limiter_path()


def run_cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "orvo_vst", *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def limiter(params=None, **keys):
    entry = {"path": LIM, "params": {"Bypass": {"value": 1.0}} if params is None else params}
    entry.update(keys)
    return entry


def chain(*entries, **top):
    job = {"plugins_list": {"lim": entries[0]} if len(entries) == 1 else
           {"e%d" % i: e for i, e in enumerate(entries)}}
    job.update(top)
    return job


# name: (job (a dict, or a text taken as the file's content), extra arguments,
#        exit code, texts the error output must hold, whether --strict makes it fail)
CASES = {
    # unknown keys: warnings that name the place and the closest key; errors with --strict
    "parms": (chain(dict(limiter(), parms={})), [], 0,
              ["plugins_list › lim › parms: unknown key, ignored; did you mean 'params'?"], True),
    "max_channel": (chain(limiter(max_channel=2)), [], 0, ["did you mean 'max_channels'?"], True),
    "normalise": (chain(limiter(), normalise={"enable": True}), [], 0,
                  ["normalise: unknown key, ignored; did you mean 'normalize'?"], True),
    "valeu": (chain(limiter({"Bypass": {"valeu": 1.0}})), [], 0,
              ["plugins_list › lim › params › Bypass › valeu: unknown key, ignored; did you mean 'value'?"],
              True),
    "normalised-false": (chain(limiter({"Gain": {"value": 0.5, "normalised": False}})), [], 0,
                         ["did you mean 'normalized'?"], True),
    # wrong types and ranges: always errors
    "normalised-false-display-value": (
        chain(limiter({"Gain": {"value": -6, "normalised": False}})), [], 1,
        ["did you mean 'normalized'?", "Gain › value: a normalised value lies in 0..1, not -6"], False),
    "normalized-string": (chain(limiter({"Gain": {"normalized": "false", "value": -6}})), [], 1,
                          ['Gain › normalized must be true or false (or 1/0), not the string "false"'], False),
    "value-null": (chain(limiter({"Gain": {"value": None}})), [], 1,
                   ["plugins_list › lim › params › Gain › value must be a finite number, not null"], False),
    "fullscale-0": (chain(limiter({"Gain": {"value": 6, "normalized": False, "fullscale": 0}})), [], 1,
                    ["Gain › fullscale must be a finite number other than 0, not 0"], False),
    "params-list": (chain(limiter([["Gain", {"value": 0.5}]])), [], 1,
                    ["plugins_list › lim › params must be an object mapping parameter names"], False),
    "entry-list": (chain([LIM]), [], 1, ["plugins_list › lim must be an object, not a list"], False),
    "max_channels-64": (chain(limiter(max_channels=64)), [], 1,
                        ["max_channels must be a whole number from 1 to 15 (jobs allow at most 15 "
                         "channels per plug-in; the Python API"], False),
    "normalize-unknown": (chain(limiter(), normalize={"enable": False, "target_rsm": -14}), [], 1,
                          ["normalize › target_rsm: unknown key; did you mean 'target_rms'?"], False),
    "render-unknown": (chain(limiter(), render={"tial": "auto"}), [], 1,
                       ["render › tial: unknown key; did you mean 'tail'?"], False),
    "several-at-once": (chain(limiter({"Gain": {"value": None}, "Bypass": {"fullscale": 0}})), [], 1,
                        ["job.json has 2 problems:"], False),
    # missing pieces
    "no-plugins_list": ({"normalize": {"enable": False}}, [], 1, ["plugins_list is missing"], False),
    "no-enable": (chain(limiter(), normalize={"target_rms": -14, "error_db": 1}), [], 1,
                  ["normalize › enable is missing"], False),
    "missing-path": (chain({"params": {}}), [], 1,
                     ['plugins_list › lim:  is not a file! (the entry has no "path"'], False),
    "path-is-a-folder": (lambda t: chain({"path": str(t)}), [], 1,
                         ["is not a file! (that is a folder"], False),
    "bad-json": ('{"plugins_list": {"lim": {"path": 1,}}}', [], 1,
                 ["job.json: not valid JSON: Expecting property name enclosed in double quotes at line 1"],
                 False),
    "tail-1e15": (chain(limiter(), render={"tail": 1e15}), [], 1,
                  ['render › tail must be "none", "auto" or a number of seconds from 0 to 86400 (a day)'], False),
    "tail-flag-1e15": (chain(limiter()), ["--tail", "1e15"], 2,
                       ["argument --tail: a tail is 0 to 86400 seconds (a day), not '1e15'"], False),
    "5001-digit-integer": ('{"plugins_list": {"lim": {"path": "%s", "max_channels": %s}}}' % (LIM, "9" * 5001),
                           [], 1, ["job.json: holds a number too long to read", "fewer digits"]
                           if hasattr(sys, "get_int_max_str_digits") else ["a 5001-digit number"], False),
    # failures only the runner meets name the entry all the same
    "unknown-parameter": (chain(limiter({"Treshold": {"value": 0.5}})), [], 1,
                          ["plugins_list › lim › params › Treshold: unknown parameter name"], False),
    "parameter-wrong-case": (chain(limiter({"output level": {"value": 0.5}})), [], 1,
                             ["plugins_list › lim › params › output level: unknown parameter name for this "
                              "plug-in; did you mean 'Output Level'? (names are exact, case included)"], False),
    "not-a-plugin": (lambda t: chain({"path": str(t / "job.json")}), [], 1,
                     ["plugins_list › lim: null pointer when loading a DLL"], False),
    # arguments
    "block-size-0": (chain(limiter()), ["--block-size", "0"], 2,
                     ["argument --block-size: must be a whole number of at least 1, not '0'"], False),
    "input-is-a-folder": (chain(limiter()), ["@input=."], 1, ["input file . is a folder"], False),
    "xyz-output": (chain(limiter()), ["@output=out.xyz"], 1,
                   ['cannot write out.xyz: ".xyz" is not an audio format this system writes; name the '
                    "output with one of: "], False),
    "output-is-input": (chain(limiter()), ["@output=in.wav"], 1,
                        ["output in.wav is the input file: rendering would replace it"], False),
    "output-links-to-input": (chain(limiter()), ["@output=link.wav"], 1,
                              ["output link.wav is the input file (through a link to"], False),
    "output-is-the-key-file": (lambda t: keyed(t, "key.wav"), ["@output=key.wav"], 1,
                               ["output key.wav is the file plugins_list › lim › sidechain › file names "
                                "(%s), which the render reads: choose another output" % "key.wav"], False),
    "output-links-to-the-key-file": (lambda t: keyed(t, "key.wav"), ["@output=link.wav"], 1,
                                     ["output link.wav is the file plugins_list › lim › sidechain › file "
                                      "names"], False),
}


def keyed(folder, key):
    """A job whose limiter takes its second input from the key file `key`
    (written into `folder`; a link.wav already there is pointed at it)."""
    sf.write(folder / key, np.full((3000, 1), 0.1), 44100, subtype="PCM_16")
    if os.path.islink(folder / "link.wav"):
        os.remove(folder / "link.wav")
        os.symlink(key, folder / "link.wav")
    return chain(limiter(inputs=[0, None], sidechain={"file": key, "inputs": [1]}))


@pytest.fixture
def folder(tmp_path):
    """A folder with an input, an earlier output and a link to the input."""
    sf.write(tmp_path / "in.wav", np.random.default_rng(3).uniform(-0.3, 0.3, (3000, 2)), 44100,
             subtype="PCM_16")
    sf.write(tmp_path / "out.wav", np.full((10, 1), 0.25), 8000, subtype="PCM_16")
    os.symlink("in.wav", tmp_path / "link.wav")
    return tmp_path


def state(folder):
    return {name: (os.readlink(folder / name) if os.path.islink(folder / name) else
                   None if os.path.isdir(folder / name) else (folder / name).read_bytes())
            for name in sorted(os.listdir(folder))}


def run_case(folder, case, strict=False):
    job, extra, _, _, _ = CASES[case]
    job = job(folder) if callable(job) else job
    (folder / "job.json").write_text(job if isinstance(job, str) else json.dumps(job))
    places = {"input": "in.wav", "output": "out.wav"}
    options = []
    for arg in extra:
        if arg.startswith("@"):
            key, value = arg[1:].split("=")
            places[key] = value
        else:
            options.append(arg)
    before = state(folder)
    done = run_cli("render", "job.json", places["input"], places["output"], "--no-progress",
                   *options, *(["--strict"] if strict else []), cwd=folder)
    return done, before


@pytest.mark.parametrize("case", sorted(CASES))
def test_bad_job_or_argument(folder, case):
    _, _, code, expected, _ = CASES[case]
    done, before = run_case(folder, case)
    assert done.returncode == code, done.stderr
    for text in expected:
        assert text in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and ".partial" not in done.stderr
    if code == 0:
        assert done.stderr.index("WARNING: job.json: ") < done.stderr.index("[ VST CHAIN START")
        assert (folder / "out.wav").read_bytes() != before["out.wav"]
    else:
        errors = [l for l in done.stderr.splitlines() if l.startswith("orvo-vst")]
        assert len(errors) == 1, done.stderr
        assert state(folder) == before                            # nothing written, nothing left


@pytest.mark.parametrize("case", sorted(c for c in CASES if CASES[c][4]))
def test_warnings_fail_with_strict(folder, case):
    done, before = run_case(folder, case, strict=True)
    assert done.returncode == 1, done.stderr
    error = done.stderr.split("orvo-vst: error: ", 1)[1]
    assert error.startswith("job.json: ") and "unknown key; did you mean" in error
    assert "(the job file format: `orvo-vst help job`)" in error
    assert state(folder) == before


def test_in_place_replaces_the_input_only_when_asked(folder):
    original = sf.read(folder / "in.wav")[0]
    (folder / "job.json").write_text(json.dumps(chain(limiter())))
    done = run_cli("render", "job.json", "in.wav", "in.wav", "--in-place", "--no-progress", cwd=folder)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(sf.read(folder / "in.wav")[0], original)   # bypassed limiter: same samples
    assert sorted(os.listdir(folder)) == ["in.wav", "job.json", "link.wav", "out.wav"]


def test_a_link_as_output_replaces_the_file_it_points_to(folder):
    os.symlink("out.wav", folder / "result.wav")
    (folder / "job.json").write_text(json.dumps(chain(limiter())))
    done = run_cli("render", "job.json", "in.wav", "result.wav", "--no-progress", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert os.readlink(folder / "result.wav") == "out.wav"
    np.testing.assert_array_equal(sf.read(folder / "out.wav")[0], sf.read(folder / "in.wav")[0])


def test_a_plugin_with_more_channels_than_a_job_allows_renders(folder, plugin):
    # max_channels sizes the Python API's own blocks; a file render sizes the plug-in's itself.
    (folder / "job.json").write_text(json.dumps({"plugins_list": {"wide": {"path": plugin("ch32"),
                                                                           "max_channels": 15}}}))
    done = run_cli("render", "job.json", "in.wav", "out.wav", "--no-progress", cwd=folder)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(sf.read(folder / "out.wav")[0], sf.read(folder / "in.wav")[0])


def test_a_plugin_narrower_than_the_file_is_refused_with_a_hint_naming_dual_mono(folder, plugin):
    (folder / "job.json").write_text(json.dumps({"plugins_list": {"mono": {"path": plugin("in1out2")}}}))
    before = state(folder)
    done = run_cli("render", "job.json", "in.wav", "out.wav", "--no-progress", cwd=folder)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    at = lines.index("orvo-vst: error: VST [Orvo Test In1Out2] has INPUT channels count [1] less than audio "
                     "file channels [2]")
    assert '"dual_mono": true' in lines[at + 1]
    assert state(folder) == before


@pytest.mark.parametrize("args", [["info", "@gain"], ["help", "job"], ["list", "--json"]])
def test_a_reader_that_goes_away_ends_the_output_quietly(plugin, tmp_path, args):
    # As in `orvo-vst info X | head`: the pipe is closed before the output is written.
    args = [plugin(a[1:]) if a.startswith("@") else a for a in args]
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path), VST_PATH=str(tmp_path))
    proc = subprocess.Popen([sys.executable, "-m", "orvo_vst", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    proc.stdout.close()
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=120) == 141
    assert err == "" or ("Broken pipe" not in err and "Traceback" not in err and "Exception" not in err), err


def test_a_render_reads_and_checks_its_job_once(folder, monkeypatch, caplog):
    """The command line checks the job before the output, then renders it
    without checking it again: each warning is logged once, normalising
    passes included."""
    import logging

    from orvo_vst import jobfile
    from orvo_vst.commands.render import render_file

    calls = []
    for name in ("load", "validate"):
        real = getattr(jobfile, name)
        monkeypatch.setattr(jobfile, name, lambda what, *a, _real=real, _name=name, **k:
                            calls.append((_name, "plugins_list" in what)) or _real(what, *a, **k))
    job = chain(limiter({"Bypass": {"valeu": 1.0}}),
                normalize={"enable": True, "target_rms": -30.0, "error_db": 0.5, "limiter": {"entry": "lim"}})
    (folder / "job.json").write_text(json.dumps(job))
    with caplog.at_level(logging.INFO, logger="orvo_vst"):
        reached = render_file(str(folder / "job.json"), str(folder / "in.wav"), str(folder / "out.wav"), 1024,
                              "INFO", progress=False)
    assert (folder / "out.wav").is_file()
    # (the runner's own render options are checked when it is made: not the job)
    assert [call for call in calls if call[1] or call[0] == "load"] == [("load", False), ("validate", True)]
    texts = [r.getMessage() for r in caplog.records]
    assert sum("valeu: unknown key" in t for t in texts) == 1, texts
    assert sum("misses the target" in t for t in texts) == (not reached), texts
    assert any("Normilize [ COEFFICIENT ]" in t for t in texts)

"""Sweeps: item i is a pure function of (description, seed, i), byte for byte;
resume renders only what is missing; labels; description errors name their key;
--describe writes a starting space."""
import json
import os

import numpy
import pytest
import soundfile

from orvo_vst import sweep
from orvo_vst.cli import main

RATE = 8000


@pytest.fixture
def sine(tmp_path):
    """A 0.1 s stereo sine of amplitude 0.8 (FLOAT wav)."""
    path = tmp_path / "sine.wav"
    t = numpy.arange(RATE // 10) / RATE
    wave = 0.8 * numpy.sin(2 * numpy.pi * 440 * t)
    soundfile.write(path, numpy.stack([wave, wave], axis=1), RATE, subtype="FLOAT")
    return str(path)


@pytest.fixture
def silent(tmp_path):
    path = tmp_path / "silent.wav"
    soundfile.write(path, numpy.zeros((RATE // 10, 2)), RATE, subtype="FLOAT")
    return str(path)


def gain_description(plugin, inputs, sampler="random", count=6, params=None, **render):
    return {"job": {"plugins_list": {"Gain": {"path": plugin("gain")}}},
            "space": {"params": params if params is not None else
                      {"Gain": {"range": [0.05, 0.45], "steps": 3} if sampler == "grid" else {"range": [0.05, 0.45]},
                       "Mode": {"labels": ["Off", "-inf dB"]},
                       "Output Level": {"range": [-20, -5], "units": "display", "fullscale": -30,
                                        **({"steps": 2} if sampler == "grid" else {})},
                       "Dup": {"fixed": 0.25}},
                      "inputs": inputs},
            "sampler": dict({"kind": sampler, "seed": 11}, **({} if count is None else {"count": count})),
            "render": dict({"format": "flac", "subtype": "PCM_24"}, **render)}


def instrument_description(plugin, sampler, count=5, variant="instrument_quiet"):
    described = {"job": {"plugins_list": {"Inst": {"path": plugin(variant)}}},
            "space": {"params": {"Level": {"values": [0.25, 0.5, 1.0]} if sampler == "grid" else {"range": [0.2, 0.9]}},
                      "notes": {"pitches": [60, 67], "velocities": [64, 127], "durations": [0.1, 0.2]}},
            "sampler": {"kind": sampler, "seed": 5, "count": count},
            "render": {"length": 0.3, "tail": 0.05, "sample_rate": RATE, "format": "wav"}}
    if count is None:
        del described["sampler"]["count"]
    return described


def write(tmp_path, description, name="sweep.json"):
    path = tmp_path / name
    path.write_text(json.dumps(description))
    return str(path)


def rows_of(folder):
    with open(os.path.join(folder, sweep.MANIFEST)) as f:
        return [json.loads(line) for line in f]


def own(row):
    """A manifest row without what depends on the other items (duplicates)."""
    return dict({k: v for k, v in row.items() if k != "duplicate_of"},
                labels=[label for label in row["labels"] if label != "duplicate"])


@pytest.mark.parametrize("kind", ["effect", "instrument"])
@pytest.mark.parametrize("sampler", ["grid", "random", "lhs", "sobol"])
def test_an_item_rendered_alone_equals_that_item_of_the_whole_sweep(tmp_path, plugin, sine, sampler, kind):
    description = (gain_description(plugin, [sine], sampler, count=None if sampler == "grid" else 6)
                   if kind == "effect" else instrument_description(plugin, sampler, count=None if sampler == "grid" else 5))
    path = write(tmp_path, description)
    count = sweep.read(path).count
    assert main(["sweep", path, "--out-dir", str(tmp_path / "all")]) == 0
    whole = rows_of(tmp_path / "all")
    assert [row["item"] for row in whole] == list(range(count))
    for i in (count - 1, 1):   # alone, in another order, into folders of their own
        alone = tmp_path / ("alone%d" % i)
        assert main(["sweep", path, "--out-dir", str(alone), "--items", "%d:%d" % (i, i + 1)]) == 0
        name = sweep.file_name(sweep.read(path), i)
        assert (alone / name).read_bytes() == (tmp_path / "all" / name).read_bytes()
        [row] = rows_of(alone)
        assert own(row) == own(whole[i])
    # The items differ (the space is sampled, not one point repeated).
    assert len({row["hash"] for row in whole}) > 1


def test_item_values_follow_the_sampler(tmp_path, plugin, sine):
    grid = sweep.parse(gain_description(plugin, [sine], "grid", count=None), folder=str(tmp_path))
    assert grid.count == 3 * 2 * 2
    values = [[v for _, v, _, _ in sweep.item(grid, i).params if not isinstance(v, str)] for i in range(grid.count)]
    # Fixed first, then the axes in the order written, the last fastest.
    assert values[0] == [0.25, 0.05, -20.0] and values[1] == [0.25, 0.05, -5.0]
    assert [sweep.item(grid, i).params[2][1] for i in (0, 2, 4)] == ["Off", "-inf dB", "Off"]
    assert sorted({tuple(v) for v in values}) == sorted({(0.25, g, o) for g in (0.05, 0.25, 0.45) for o in (-20.0, -5.0)})
    lhs = sweep.parse(gain_description(plugin, [sine], "lhs", count=8), folder=str(tmp_path))
    gains = sorted(sweep.item(lhs, i).params[1][1] for i in range(8))
    # A Latin hypercube: one value in each eighth of the range.
    assert [int((g - 0.05) / 0.4 * 8) for g in gains] == list(range(8))


def test_resume_renders_only_what_is_missing(tmp_path, plugin, sine):
    description = gain_description(plugin, [sine], "sobol", count=6)
    (tmp_path / "jobs").mkdir()
    write(tmp_path / "jobs", description["job"], "gain.json")
    description["job"] = "jobs/gain.json"     # a job file, from the description's folder
    path = write(tmp_path, description)
    out = tmp_path / "out"
    assert main(["sweep", path, "--out-dir", str(out), "--items", "0:3"]) == 0
    first = {name: os.stat(out / name).st_ino for name in os.listdir(out) if name.endswith(".flac")}
    assert sorted(first) == ["000000.flac", "000001.flac", "000002.flac"]
    # Without --resume, a folder holding a sweep is refused.
    assert main(["sweep", path, "--out-dir", str(out)]) == 1
    os.remove(out / "000001.flac")       # a file lost: its item is rendered again
    summary = sweep.run(sweep.read(path), str(out), resume=True)
    assert (summary["rendered"], summary["skipped"], summary["items"]) == (4, 2, 6)
    assert os.stat(out / "000000.flac").st_ino == first["000000.flac"]
    assert os.stat(out / "000002.flac").st_ino == first["000002.flac"]
    assert [row["item"] for row in rows_of(out)] == list(range(6))
    again = sweep.run(sweep.read(path), str(out), resume=True)
    assert (again["rendered"], again["skipped"]) == (0, 6)
    assert set(again["versions"]) == {"orvo_vst", "numpy", "scipy"}   # what the sobol design came from
    fresh = tmp_path / "fresh"
    sweep.run(sweep.read(path), str(fresh))
    for i in range(6):
        assert (out / ("%06d.flac" % i)).read_bytes() == (fresh / ("%06d.flac" % i)).read_bytes()
    assert not [name for name in os.listdir(out) if name.startswith(".")]   # no temporary left


def test_labels_are_exact(tmp_path, plugin, sine, silent):
    # Gain 0: silence; 0.25 twice: the second a duplicate; 1.0 (x2 of 0.8): clipping, labelled
    # even where the job itself refuses clipping outputs.
    description = gain_description(plugin, [sine], "grid", params={"Gain": {"values": [0.0, 0.25, 0.25, 1.0]}},
                                   count=None, format="wav", subtype="FLOAT")
    description["job"]["render"] = {"on_clip": "error"}
    summary = sweep.run(sweep.parse(description, folder=str(tmp_path)), str(tmp_path / "gain"))
    rows = rows_of(tmp_path / "gain")
    assert [row["labels"] for row in rows] == [["silence"], [], ["duplicate"], ["clipping"]]
    assert rows[2]["duplicate_of"] == 1 and rows[1]["duplicate_of"] is None
    assert summary["labels"] == {"silence": 1, "clipping": 1, "non-finite": 0, "duplicate": 1}
    assert rows[3]["clips"] > 0 and rows[0]["peak_db"] is None
    # A plug-in that puts out NaN on a silent input.
    nan = {"job": {"plugins_list": {"Rule": {"path": plugin("rule_nan_silence")}}},
           "space": {"params": {"Gain": {"values": [0.5]}}, "inputs": [silent, sine]},
           "sampler": {"kind": "grid"}, "render": {"format": "wav", "subtype": "FLOAT"}}
    summary = sweep.run(sweep.parse(nan, folder=str(tmp_path)), str(tmp_path / "nan"))
    assert [row["labels"] for row in rows_of(tmp_path / "nan")] == [["non-finite"], []]
    # An instrument that never sounds: every note silent, each the same audio.
    mute = instrument_description(plugin, "grid", count=None, variant="instrument_mute")
    mute["space"]["notes"] = {"pitches": [60, 61], "velocities": [100], "durations": [0.1]}
    mute["space"]["params"] = {}
    sweep.run(sweep.parse(mute, folder=str(tmp_path)), str(tmp_path / "mute"))
    assert [row["labels"] for row in rows_of(tmp_path / "mute")] == [["silence"], ["silence", "duplicate"]]


def test_the_manifest_shows_each_setting_as_the_plugin_does(tmp_path, plugin, sine):
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    sweep.run(sweep.parse(gain_description(plugin, [sine], "random", count=4), folder=str(tmp_path)), str(tmp_path))
    unit = EffectUnit(EffectRack(RATE, 64), plugin("gain"), RATE, 64)
    indexes = unit.parameters_indexes_dict
    for row in rows_of(tmp_path):
        assert row["params"]["Mode"]["display"] in ("Off", "-inf dB")
        assert -20.0 <= float(row["params"]["Output Level"]["display"]) <= -5.0
        for name, shown in row["params"].items():
            unit.parameter_value(indexes[name], None, True, shown["normalized"])
            assert unit.parameter_display(indexes[name]).strip() == shown["display"]
        # The audio is the input times 2 x Gain.
        audio, _ = soundfile.read(tmp_path / row["file"])
        expected = 20 * numpy.log10(0.8 * 2 * row["params"]["Gain"]["normalized"])
        assert row["peak_db"] == pytest.approx(expected, abs=0.01)
        assert 20 * numpy.log10(numpy.abs(audio).max()) == pytest.approx(expected, abs=0.01)


def test_a_note_lasts_the_render_length_and_its_tail(tmp_path, plugin):
    description = instrument_description(plugin, "random", count=2)
    sweep.run(sweep.parse(description, folder=str(tmp_path)), str(tmp_path))
    for row in rows_of(tmp_path):
        audio, rate = soundfile.read(tmp_path / row["file"])
        assert rate == RATE and len(audio) == row["frames"] == round(0.35 * RATE)
        # The test instrument sounds one sample per note-on: velocity/127 x Level, at frame 0.
        level = row["params"]["Level"]["normalized"]
        assert audio[0, 0] == pytest.approx(row["note"]["velocity"] / 127 * level, abs=1e-4)
        assert not audio[1:].any()


def test_rows_give_the_written_files_rate_and_frames(tmp_path, plugin, sample_rate_conversion):
    description = instrument_description(plugin, "random", count=2)
    description["job"]["render"] = {"output_rate": 2 * RATE}     # the job converts its output
    sweep.run(sweep.parse(description, folder=str(tmp_path)), str(tmp_path))
    for row in rows_of(tmp_path):
        info = soundfile.info(str(tmp_path / row["file"]))
        assert (row["sample_rate"], row["frames"]) == (info.samplerate, info.frames) == (2 * RATE, round(0.35 * 2 * RATE))
        assert row["duration"] == pytest.approx(0.35)


@pytest.mark.parametrize("change, where", [
    (lambda d: d.update(sampler={"kind": "sobel", "count": 4}), "sampler › kind must be one of"),
    (lambda d: d["sampler"].update(count=0), "sampler › count must be a whole number of at least 1"),
    (lambda d: d["sampler"].update(seed=-1), "sampler › seed must be"),
    (lambda d: d["sampler"].update(kind="grid"), 'space › params › Gain › range: a grid takes finite sets: add "steps"'),
    (lambda d: d["space"]["params"].update(Gain={"range": [0.1, 2.0]}), 'space › params › Gain › range must be'),
    (lambda d: d["space"]["params"].update(Gain={"range": [0.1, 0.2], "steps": 1}), "space › params › Gain › steps"),
    (lambda d: d["space"]["params"].update(Gain={"values": [0.1], "fixed": 0.2}), "space › params › Gain: give exactly one"),
    (lambda d: d["space"]["params"].update(Gain={"rnage": [0, 1]}), "space › params › Gain › rnage: unknown key; did you mean 'range'?"),
    (lambda d: d["space"]["params"].update(Gain={"labels": []}), "space › params › Gain › labels must be a non-empty list"),
    (lambda d: d["space"]["params"].update(Gain={"fixed": 0.5, "fullscale": 3}), "space › params › Gain › fullscale: applies"),
    (lambda d: d["space"].update(inputs=["missing.wav"]), "space › inputs › 0: an audio file not found"),
    (lambda d: d["space"].update(notes={"pitches": [200], "durations": [0.1]}), "space › notes › pitches › 0 must be"),
    (lambda d: d["space"].pop("inputs"), 'space: needs "notes"'),
    (lambda d: d["render"].update(format="mp3"), 'render › format must be "flac" or "wav"'),
    (lambda d: d["render"].update(subtype="PCM_99"), "render › subtype must be"),
    (lambda d: d["render"].update(subtype="FLOAT"), "render › subtype: FLAC files cannot hold FLOAT samples"),
    (lambda d: d["render"].update(length=1.0), "render › length: applies to notes"),
    (lambda d: d.update(entry="Gian"), "entry: the string \"Gian\" is not an entry of the job's plugins_list; did you mean 'Gain'?"),
    (lambda d: d["job"]["plugins_list"]["Gain"].update(program=-1), "job › plugins_list › Gain › program must be"),
    (lambda d: d.update(job="nojob.json"), "job: job file not found"),
    (lambda d: d.update(smaple={}), "smaple: unknown key; did you mean 'sampler'?"),
    (lambda d: d.update(checks={"silence_db": 3}), "checks › silence_db must be"),
])
def test_description_errors_name_their_key(tmp_path, plugin, sine, change, where):
    description = gain_description(plugin, [sine], "random")
    change(description)
    with pytest.raises(sweep.SweepError) as caught:
        sweep.parse(description, folder=str(tmp_path), source="sweep.json")
    assert where in str(caught.value)
    assert str(caught.value).startswith("sweep.json")


@pytest.mark.parametrize("params, where", [
    ({"Gian": {"range": [0, 1]}}, "space › params › Gian: \"Orvo Test Gain\" has no parameter of that name; "
                                  "did you mean 'Gain'?"),
    ({"Mode": {"labels": ["Off", "On"]}}, 'space › params › Mode › labels › 1: "On" is never displayed'),
])
def test_parameter_errors_found_on_the_plugin_name_their_key(tmp_path, plugin, sine, params, where):
    description = gain_description(plugin, [sine], "random", params=params)
    with pytest.raises(sweep.SweepError, match=None) as caught:
        sweep.run(sweep.parse(description, folder=str(tmp_path)), str(tmp_path / "out"))
    assert where in str(caught.value)
    assert main(["sweep", write(tmp_path, description), "--out-dir", str(tmp_path / "cli")]) == 1


def test_describe_writes_a_starting_space(tmp_path, plugin, sine, capsys):
    assert main(["sweep", "--describe", plugin("gain")]) == 0
    described = json.loads(capsys.readouterr().out)
    params = described["space"]["params"]
    assert params["Gain"]["range"] == [0.0, 1.0] and "steps" not in params["Gain"]
    assert params["Steps"]["steps"] == 31
    assert params["Mode"]["labels"][:2] == ["Off", "-inf dB"]
    assert "inputs" in described["space"]
    described["space"]["inputs"] = [sine]
    described["sampler"]["count"] = 2
    summary = sweep.run(sweep.parse(described, folder=str(tmp_path)), str(tmp_path / "out"))
    assert summary["items"] == 2
    assert main(["sweep", "--describe", plugin("instrument_quiet")]) == 0
    instrument = json.loads(capsys.readouterr().out)
    assert instrument["space"]["notes"]["pitches"] and instrument["render"]["length"] > 0


def test_a_sweep_stopped_by_a_crash_goes_on_where_it_was(tmp_path, plugin, sine):
    """The process dies in item 2 after a row was cut short: the next run keeps items 0 and 1."""
    import subprocess
    import sys

    t = numpy.arange(RATE // 10) / RATE
    marked = numpy.stack([0.5 * numpy.sin(2 * numpy.pi * 440 * t)] * 2, axis=1).astype(numpy.float32)
    marked[100, 0] = numpy.float32(0.123456)
    soundfile.write(tmp_path / "marked.wav", marked, RATE, subtype="FLOAT")
    soundfile.write(tmp_path / "quiet.wav", 0.5 * marked[::-1] * (marked[::-1] != numpy.float32(0.123456)), RATE,
                    subtype="FLOAT")
    path = write(tmp_path, {"job": {"plugins_list": {"Marker": {"path": plugin("marker_once")}}},
                            "space": {"inputs": [sine, "quiet.wav", "marked.wav"]},
                            "sampler": {"kind": "grid"}, "render": {"format": "wav"}})
    out = tmp_path / "out"
    env = dict(os.environ, ORVO_TEST_MARKER_FILE=str(tmp_path / "crashed"))
    if env.get("ASAN_OPTIONS"):   # under the sanitizers the planned crash dies of its signal, unreported
        env["ASAN_OPTIONS"] += ":handle_segv=0"

    def sweep_run(*more):
        return subprocess.run([sys.executable, "-m", "orvo_vst", "sweep", path, "--out-dir", str(out), *more],
                              capture_output=True, text=True, timeout=120, env=env)

    assert sweep_run("--items", "0:1").returncode == 0
    with open(out / sweep.MANIFEST, "a") as f:
        f.write('{"item": 1, "fi')      # a row cut short
    crashed = sweep_run("--resume")
    assert crashed.returncode < 0 and (tmp_path / "crashed").exists()
    kept = {name: os.stat(out / name).st_ino for name in ("000000.wav", "000001.wav")}
    assert not (out / "000002.wav").exists()
    done = sweep_run("--resume")
    assert done.returncode == 0, done.stderr
    assert "3 items" in done.stdout and "1 rendered now, 2 already there" in done.stdout
    assert {name: os.stat(out / name).st_ino for name in kept} == kept
    assert [row["item"] for row in rows_of(out)] == [0, 1, 2]
    assert not [name for name in os.listdir(out) if name.startswith(".")]


@pytest.mark.parametrize("arguments, message", [
    (["--items", "5:3"], "--items: must give 0 <= A < B, not '5:3'"),
    (["--items", "7"], '--items: must be "A:B"'),
    (["--items", "4:9"], "--items 4:9: this sweep has items 0 to 5"),
    (["--describe", "x.so"], "--describe writes a starting description for a plug-in: give no DESCRIPTION"),
])
def test_command_line_mistakes_are_named(tmp_path, plugin, sine, capsys, arguments, message):
    path = write(tmp_path, gain_description(plugin, [sine], "random"))
    try:
        code = main(["sweep", path, "--out-dir", str(tmp_path / "out")] + arguments)
    except SystemExit as exc:   # argparse's own refusals
        code = exc.code
    assert code in (1, 2)
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out" / sweep.MANIFEST).exists()


def test_the_parquet_manifest_holds_the_rows_of_the_jsonl_one(tmp_path, plugin, sine):
    parquet = pytest.importorskip("pyarrow.parquet")
    description = gain_description(plugin, [sine], "grid", params={"Gain": {"values": [0.25, 0.25, 0.5]}}, count=None)
    sweep.run(sweep.parse(description, folder=str(tmp_path)), str(tmp_path))
    table = parquet.read_table(tmp_path / "manifest.parquet").to_pylist()
    rows = rows_of(tmp_path)
    assert [dict(row, params=json.loads(row["params"])) for row in table] == rows
    assert [row["duplicate_of"] for row in table] == [None, 0, None]


@pytest.mark.parametrize("sampler", ["random", "grid"])
def test_the_manifest_values_are_those_the_rendered_instance_had(tmp_path, plugin, sine, sampler):
    """The automation plug-in puts out parameter k's value on output k: the audio shows the
    normalised values each item was rendered with, displayed values found by search included."""
    stepped = {"steps": 3} if sampler == "grid" else {}
    description = {"job": {"plugins_list": {"Auto": {"path": plugin("automation"),
                                                     "params": {"Mix": {"value": 0.75}}}}},
                   "space": {"params": {"Cutoff": dict({"range": [0.1, 0.9]}, **stepped),
                                        "Level": dict({"range": [-24, -6], "units": "display", "fullscale": -30},
                                                      **stepped)},
                             "inputs": [sine]},
                   "sampler": dict({"kind": sampler, "seed": 2}, **({} if stepped else {"count": 5})),
                   "render": {"format": "wav", "subtype": "FLOAT"}}
    sweep.run(sweep.parse(description, folder=str(tmp_path)), str(tmp_path))
    rows = rows_of(tmp_path)
    assert len(rows) == (9 if stepped else 5)
    for row in rows:
        audio, _ = soundfile.read(tmp_path / row["file"], dtype="float32")
        assert audio[0, 0] == numpy.float32(row["params"]["Cutoff"]["normalized"])
        assert audio[0, 1] == numpy.float32(row["params"]["Level"]["normalized"])
        assert -24.0 <= float(row["params"]["Level"]["display"]) <= -6.0


def test_programs_and_presets_are_axes(tmp_path, plugin, sine, silent, capsys):
    # Programs of the state plug-in: on silence its output is 0.1 x the program's hidden drive.
    programs = {"job": {"plugins_list": {"State": {"path": plugin("state_params")}}},
                "space": {"programs": [2, 0, 1], "inputs": [silent]},
                "sampler": {"kind": "grid"}, "render": {"format": "wav", "subtype": "FLOAT"}}
    sweep.run(sweep.parse(programs, folder=str(tmp_path)), str(tmp_path / "programs"))
    rows = rows_of(tmp_path / "programs")
    assert [row["program"] for row in rows] == [2, 0, 1]
    levels = [soundfile.read(tmp_path / "programs" / row["file"], dtype="float32")[0][-1, 0] for row in rows]
    assert levels == pytest.approx([0.1 * 0.6, 0.0, 0.1 * 0.3], abs=1e-6)
    assert [row["labels"] for row in rows] == [[], ["silence"], []]
    # Presets of the gain plug-in, relative to the description's folder.
    for name, gain in (("quiet.fxp", 0.1), ("loud.fxp", 0.4)):
        assert main(["preset", "save", plugin("gain"), str(tmp_path / name), "--param", "Gain=%g" % gain]) == 0
    presets = gain_description(plugin, [sine], "grid", params={}, count=None)
    presets["space"]["presets"] = ["loud.fxp", "quiet.fxp"]
    path = write(tmp_path, presets)
    sweep.run(sweep.read(path), str(tmp_path / "presets"))
    rows = rows_of(tmp_path / "presets")
    assert [os.path.basename(row["preset"]) for row in rows] == ["loud.fxp", "quiet.fxp"]
    assert [row["peak_db"] for row in rows] == pytest.approx([20 * numpy.log10(0.8 * 2 * g) for g in (0.4, 0.1)],
                                                            abs=0.01)


def amsynth_sweep(tmp_path, real_plugin, waveforms):
    """A description of amsynth over three parameters, its programs and notes (Sobol), and
    a runner of `orvo-vst sweep` in a child process with a temporary HOME."""
    import subprocess
    import sys

    home = tmp_path / "home"
    for sub in (".local/share", ".config", ".cache"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    path = write(tmp_path, {
        "job": {"plugins_list": {"Synth": {"path": real_plugin("amsynth")}}},
        "space": {"params": {"filter_cutoff": {"range": [0.3, 0.9]}, "filter_resonance": {"range": [0.0, 0.8]},
                             "osc1_waveform": {"values": waveforms}},
                  "programs": [0, 1, 2, 3],
                  "notes": {"pitches": [48, 60], "velocities": [100], "durations": [0.3]}},
        "sampler": {"kind": "sobol", "seed": 4, "count": 6},
        "render": {"length": 0.5, "tail": 0.2, "sample_rate": 44100, "format": "flac"}})

    def sweep_run(out, *more):
        done = subprocess.run([sys.executable, "-m", "orvo_vst", "sweep", path, "--out-dir", str(out), *more],
                              capture_output=True, text=True, timeout=300, env=dict(os.environ, HOME=str(home)))
        assert done.returncode == 0, done.stderr
        return done.stdout

    return sweep_run


# amsynth's oscillator waveforms 0..4 at normalised k/4: sine, pulse, saw, noise, random (sample and hold).
DETERMINISTIC_WAVEFORMS, NOISE_WAVEFORMS = [0.0, 0.25, 0.5], [0.75, 1.0]


@pytest.mark.real
@pytest.mark.parametrize("waveforms", [
    DETERMINISTIC_WAVEFORMS,
    # The noise waveforms draw from a random generator amsynth keeps for the whole process: an item
    # after other noisy items of the same process differs from the same item rendered alone. Fresh
    # instances do not cure that; rendering each item in a process of its own will.
    pytest.param(DETERMINISTIC_WAVEFORMS + NOISE_WAVEFORMS, marks=pytest.mark.xfail(
        strict=True, reason="amsynth's noise comes from a generator shared by the process")),
])
def test_a_real_synthesiser_sweep_resumed_gives_the_files_of_items_rendered_alone(tmp_path, real_plugin, waveforms):
    sweep_run = amsynth_sweep(tmp_path, real_plugin, waveforms)
    sweep_run(tmp_path / "out", "--items", "0:3")
    assert "3 rendered now, 3 already there" in sweep_run(tmp_path / "out", "--resume")
    rows = rows_of(tmp_path / "out")
    assert [row["item"] for row in rows] == list(range(6)) and not any(row["labels"] for row in rows)
    assert len({row["program"] for row in rows}) > 1 and len({row["hash"] for row in rows}) == 6
    for i in range(6):
        sweep_run(tmp_path / ("alone%d" % i), "--items", "%d:%d" % (i, i + 1))
        name = "%06d.flac" % i
        same = (tmp_path / ("alone%d" % i) / name).read_bytes() == (tmp_path / "out" / name).read_bytes()
        assert same, "item %d rendered alone differs from the same item of the whole sweep" % i
        [row] = rows_of(tmp_path / ("alone%d" % i))
        assert own(row) == own(rows[i])

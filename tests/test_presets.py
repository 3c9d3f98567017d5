"""Preset files (.fxp/.fxb) of orvo_vst.presets: the byte layout, round trips of
the four kinds, loading into fresh instances, bad files, fuzzed files, chain
entry state, the preset command, info --programs and the editor example."""
import base64
import gc
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

from orvo_vst import presets
from orvo_vst.cli import main
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.presets import Preset, PresetError, Program, load_preset, read_preset, save_preset

from conftest import EXAMPLES_DIR, RecordingLogger, four_cc
from test_state import REAL_SETTINGS, noise, parameters, render


@pytest.fixture
def make_unit(rack, plugin):
    def make(variant, **kwargs):
        return EffectUnit(rack, plugin(variant), **kwargs)

    return make


def be32(value):
    return struct.pack(">i", value)


# Two-parameter program of parameters, written out field by field.
# byteSize counts everything after itself: fxMagic 4 + version 4 + fxID 4 + fxVersion 4
# + numParams 4 + name 28 + 2 parameters * 4 = 56; the file has 8 + 56 = 64 bytes.
GOLDEN_FXCK = (b"CcnK" + be32(56) + b"FxCk" + be32(1) + b"OStP" + be32(3) + be32(2)
               + b"Warm" + bytes(24)
               + b"\x3e\x80\x00\x00"    # 0.25, big-endian float32
               + b"\x3f\x40\x00\x00")   # 0.75
GOLDEN_PRESET = Preset("FxCk", four_cc("OStP"), 3, name="Warm", params=(0.25, 0.75), num_params=2)


def test_golden_two_parameter_program(make_unit, tmp_path):
    assert len(GOLDEN_FXCK) == 64
    assert presets.encode_preset(GOLDEN_PRESET) == GOLDEN_FXCK
    assert presets.decode_preset(GOLDEN_FXCK) == GOLDEN_PRESET
    # The same bytes from the plug-in the preset is for.
    unit = make_unit("state_params")
    unit.program_name = "Warm"
    unit.parameter_value(index=0, value=0.25)
    unit.parameter_value(index=1, value=0.75)
    path = tmp_path / "warm.fxp"
    save_preset(unit, path)
    assert path.read_bytes() == GOLDEN_FXCK
    # A byteSize of 0 (as some hosts write) reads the same.
    assert presets.decode_preset(GOLDEN_FXCK[:4] + be32(0) + GOLDEN_FXCK[8:]) == GOLDEN_PRESET


ROUND_TRIPS = [
    GOLDEN_PRESET,
    Preset("FxCk", -7, 0, name="Grüße", params=(0.0, 1.0, 0.5, 0.125), num_params=4),
    Preset("FPCh", four_cc("OStC"), 3, name="chunky", num_params=12, chunk=bytes(range(256)) * 3),
    Preset("FxBk", 1, 2, programs=(Program("a", (0.125, 0.5)), Program("", (1.0, 0.0))),
           num_programs=2, current_program=1, format_version=2),
    Preset("FxBk", 1, 2, programs=(Program("only", (0.25,)),), num_programs=1, format_version=1),
    Preset("FBCh", 99, 1, chunk=b"", num_programs=5, current_program=3, format_version=2),
    Preset("FBCh", 99, 1, chunk=b"\0\xff" * 1000, num_programs=0, format_version=2),
]


@pytest.mark.parametrize("preset", ROUND_TRIPS, ids=lambda p: p.kind)
def test_round_trips_of_every_kind(tmp_path, preset):
    path = tmp_path / ("x.fxb" if preset.is_bank else "x.fxp")
    presets.write_preset(path, preset)
    back = read_preset(path)
    assert back == preset and back.path == str(path)
    assert presets.encode_preset(back) == path.read_bytes()
    assert struct.unpack(">i", path.read_bytes()[4:8])[0] == path.stat().st_size - 8
    assert os.listdir(tmp_path) == [path.name]  # no temporary file left


@pytest.mark.parametrize("variant, ext, kind", [
    ("state_params", "fxp", "FxCk"), ("state_params", "fxb", "FxBk"),
    ("state_chunk", "fxp", "FPCh"), ("state_chunk", "fxb", "FBCh"),
    ("state_chunk_calls", "fxb", "FBCh"), ("state_params_calls", "fxb", "FxBk"),
])
def test_preset_files_carry_the_state_to_a_fresh_instance(make_unit, tmp_path, variant, ext, kind):
    source = make_unit(variant)
    source.program = 2  # edit another program, then come back: a bank holds it too
    source.program_name = "Mine"
    source.parameter_value(index=1, value=0.625)
    source.program = 0
    source.parameter_value(index=0, value=0.31)
    source.parameter_value(index=1, value=0.45)
    path = tmp_path / ("state." + ext)
    assert save_preset(source, path).kind == kind
    assert source.program == 0 and parameters(source) == pytest.approx([0.31, 0.45])

    fresh = make_unit(variant)
    assert load_preset(fresh, path) == read_preset(path)
    assert fresh.program == 0
    assert parameters(fresh) == pytest.approx(parameters(source), abs=1e-6)
    signal = noise()
    assert np.array_equal(render(fresh, signal), render(source, signal))
    if ext == "fxb":
        assert fresh.program_names() == source.program_names() == ["Init", "Bright", "Mine"]
        fresh.program = source.program = 2
        assert parameters(fresh) == pytest.approx(parameters(source), abs=1e-6)


def test_bank_of_a_plugin_without_programs(make_unit, tmp_path):
    source = make_unit("gain")
    source.parameter_value(index=0, value=0.125)
    preset = save_preset(source, tmp_path / "gain.fxb")
    assert preset.kind == "FxBk" and len(preset.programs) == 1
    fresh = make_unit("gain")
    load_preset(fresh, tmp_path / "gain.fxb")
    assert parameters(fresh) == parameters(source)


# ---------------------------------------------------------------- bad files


def fxck(fx_id="OStP", params=(0.25, 0.75), count=None, version=3):
    body = (b"FxCk" + be32(1) + be32(four_cc(fx_id)) + be32(version) + be32(len(params) if count is None else count)
            + b"Warm".ljust(28, b"\0") + struct.pack(">%df" % len(params), *params))
    return b"CcnK" + be32(len(body)) + body


def fpch(size, chunk=b"OSCP"):
    body = (b"FPCh" + be32(1) + be32(four_cc("OStC")) + be32(3) + be32(2) + bytes(28) + be32(size) + chunk)
    return b"CcnK" + be32(len(body)) + body


def fxbk(programs, announced=None):
    body = (b"FxBk" + be32(2) + be32(four_cc("OStP")) + be32(3)
            + be32(len(programs) if announced is None else announced) + be32(0) + bytes(124)
            + b"".join(programs))
    return b"CcnK" + be32(len(body)) + body


BAD_FILES = [
    # (case, variant, file name, contents, message)
    ("empty", "state_params", "x.fxp", b"", "not a VST preset"),
    ("text", "state_params", "x.fxp", b"hello, not a preset\n", "not a VST preset"),
    ("truncated header", "state_params", "x.fxp", b"CcnK\0\0", "truncated: the header needs 12 bytes"),
    ("truncated parameters", "state_params", "x.fxp", GOLDEN_FXCK[:4] + be32(0) + GOLDEN_FXCK[8:60],
     "truncated: the program (2 parameters) needs 8 bytes at offset 56, the preset has 60"),
    ("truncated file", "state_params", "x.fxp", GOLDEN_FXCK[:60],
     "the program byteSize 56 is beyond the end of the preset (52 bytes left): the file is truncated"),
    ("byteSize beyond the file", "state_params", "x.fxp", GOLDEN_FXCK[:4] + be32(1000) + GOLDEN_FXCK[8:],
     "the program byteSize 1000 is beyond the end of the preset (56 bytes left): the file is truncated "
     "or the size is oversized"),
    ("chunk beyond the file", "state_chunk", "x.fxp", fpch(44),
     "the program chunk of 44 bytes is beyond the end of the preset (4 bytes left)"),
    ("chunk beyond 256 MB", "state_chunk", "x.fxp", fpch((256 << 20) + 1), "larger than the 256 MB"),
    ("negative chunk size", "state_chunk", "x.fxp", fpch(-4), "negative chunk size -4"),
    ("wrong magic", "state_params", "x.fxp", GOLDEN_FXCK[:8] + b"FxQQ" + GOLDEN_FXCK[12:],
     "wrong magic 'FxQQ' in the header"),
    ("bank in a .fxp", "state_params", "x.fxp", fxbk([fxck()] * 3),
     "holds a bank of parameter programs (FxBk), but a .fxp file must hold one program"),
    ("program in a .fxb", "state_params", "x.fxb", GOLDEN_FXCK, "but a .fxb file must hold a bank"),
    ("bank announcing more programs", "state_params", "x.fxb", fxbk([fxck()], announced=1000),
     "truncated: the bank announces 1000 programs"),
    ("damaged program in a bank", "state_params", "x.fxb", fxbk([fxck(), fxck()[:8] + b"FPCh" + fxck()[12:]]),
     "wrong magic 'FPCh' in program 1 of the bank"),
    ("negative parameter count", "state_params", "x.fxp", fxck(count=-1, params=()), "negative parameter count -1"),
    ("not a number", "state_params", "x.fxp", fxck(params=(0.5, float("nan"))), "parameter 1 is not a finite number"),
    ("another plug-in", "state_params", "x.fxp", fxck(fx_id="OStL"),
     "the preset is for the plug-in with id %d ('OStL'), not for Orvo Test Programs (id %d ('OStP')): "
     "pass force=True" % (four_cc("OStL"), four_cc("OStP"))),
    ("chunk for a plug-in without chunks", "state_params", "x.fxp",
     fpch(4)[:16] + be32(four_cc("OStP")) + fpch(4)[20:], "the preset holds a chunk (FPCh), but Orvo Test Programs keeps no chunk"),
    ("parameter count", "state_params", "x.fxp", fxck(params=(0.5, 0.5, 0.5)),
     "the preset has 3 parameters, Orvo Test Programs has 2: pass force=True"),
    # Normalised values lie in 0..1.
    ("value above 1", "state_params", "x.fxp", fxck(params=(0.5, 5.0)),
     "parameter 1 ('Tone') holds 5, outside the normalised range 0..1 (the file is damaged): pass force=True"),
    ("value far below 0", "state_params", "x.fxp", fxck(params=(-1e30, 0.5)),
     "parameter 0 ('Gain') holds -1e+30, outside the normalised range 0..1"),
    ("value out of range in a bank", "state_params", "x.fxb", fxbk([fxck(), fxck(params=(0.5, 1.5)), fxck()]),
     "program 1, parameter 1 ('Tone') holds 1.5, outside the normalised range 0..1"),
]


@pytest.mark.parametrize("case, variant, name, contents, message", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_bad_files_are_refused_before_the_plugin_is_touched(make_unit, tmp_path, case, variant, name,
                                                            contents, message):
    unit = make_unit(variant)
    unit.parameter_value(index=0, value=0.875)
    before = unit.get_state()
    path = tmp_path / name
    path.write_bytes(contents)
    with pytest.raises(PresetError) as caught:
        load_preset(unit, path)
    assert str(caught.value).startswith(str(path) + ": ")
    assert message in str(caught.value)
    assert unit.get_state() == before


def test_a_folder_or_a_missing_file(make_unit, tmp_path):
    unit = make_unit("state_params")
    with pytest.raises(PresetError, match="is a folder, not a preset file"):
        load_preset(unit, tmp_path)
    with pytest.raises(FileNotFoundError):
        load_preset(unit, tmp_path / "missing.fxp")


def test_force_and_version_warning(make_unit, tmp_path):
    logger = RecordingLogger()
    unit = make_unit("state_params", logger=logger)
    path = tmp_path / "other.fxp"
    path.write_bytes(fxck(fx_id="OStL", params=(0.125, 0.375, 0.5), version=2))
    load_preset(unit, path, force=True)
    assert parameters(unit) == [0.125, 0.375]
    path.write_bytes(fxck(params=(0.25, 1.5)))       # a value beyond 0..1: given as it is
    load_preset(unit, path, force=True)
    assert parameters(unit)[0] == 0.25
    assert unit.program_name == "Warm"
    assert ("warning", "%s: the preset was saved by version 2 of Orvo Test Programs, which is now "
                       "version 3" % path) in logger.records


# ---------------------------------------------------------------- fuzzing

FUZZ = r"""
import os, struct, tempfile
from hypothesis import HealthCheck, given, settings, strategies as st
from orvo_vst import presets
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit

EXAMPLES = max(1, int(300 * float(os.environ.get("ORVO_FUZZ_EXAMPLES", "1"))))
host = EffectRack(44100, 256, log_level="CRITICAL")
units = {v: EffectUnit(host, str(PLUGINS / (v + ".so")), 44100, 256, log_level="CRITICAL")
         for v in ("state_params", "state_chunk")}
folder = tempfile.mkdtemp()
seeds = []
for variant, unit in units.items():
    unit.program = 1
    unit.parameter_value(index=0, value=0.3)
    for ext in ("fxp", "fxb"):
        path = os.path.join(folder, "seed.%s" % ext)
        presets.save_preset(unit, path)
        with open(path, "rb") as f:
            seeds.append((variant, ext, f.read()))
    seeds.append((variant, "state", unit.get_state()))
counts = {}
unexpected = []
wrong_loads = []
SIZES = [2**31 - 1, (256 << 20) + 1, 1 << 24, -1, -2**31, 0, 1]

@settings(max_examples=EXAMPLES, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(seed=st.integers(0, len(seeds) - 1), cut=st.one_of(st.none(), st.integers(0, 300)),
       flips=st.lists(st.tuples(st.integers(0, 300), st.integers(1, 255)), max_size=4),
       huge=st.one_of(st.none(), st.tuples(st.sampled_from([4, 20, 24, 28, 56, 60, 156, 160, 180]),
                                           st.sampled_from(SIZES))),
       force=st.booleans())
def fuzz(seed, cut, flips, huge, force):
    variant, ext, data = seeds[seed]
    data = bytearray(data)
    if huge is not None and huge[0] + 4 <= len(data):
        data[huge[0]:huge[0] + 4] = struct.pack(">i", huge[1])
    for position, mask in flips:
        if position < len(data):
            data[position] ^= mask
    if cut is not None:
        data = data[:cut]
    unit = units[variant]
    try:
        if ext == "state":
            unit.set_state(bytes(data), force=force)
            kind = "state ok"
        else:
            path = os.path.join(folder, "case.%s" % ext)
            with open(path, "wb") as f:
                f.write(data)
            preset = presets.load_preset(unit, path, force=force)
            kind = preset.kind + " ok"
            if preset.kind == "FxCk":
                got = [unit.parameter_value(index=i) for i in range(unit.parameters_num)]
                n = min(len(got), len(preset.params))
                if got[:n] != list(preset.params[:n]):
                    wrong_loads.append([list(preset.params), got])
    except presets.PresetError:
        kind = "PresetError"
    except ValueError:
        kind = "ValueError (state)" if ext == "state" else "ValueError!"
        if ext != "state":
            unexpected.append("ValueError from a preset file")
    except Exception as exc:
        kind = type(exc).__name__
        unexpected.append("%s: %s" % (kind, exc))
    counts[kind] = counts.get(kind, 0) + 1

fuzz()
report({"counts": counts, "unexpected": unexpected[:5], "wrong_loads": wrong_loads[:5]})
"""


def test_fuzzed_preset_files_and_states_never_crash(run_isolated):
    done, reported = run_isolated(FUZZ)
    assert done.returncode == 0 and reported is not None, done.stderr[-4000:]
    assert reported["unexpected"] == [] and reported["wrong_loads"] == [], reported
    counts = reported["counts"]
    assert counts.get("PresetError", 0) > 0 and sum(v for k, v in counts.items() if k.endswith(" ok")) > 0, counts


# ---------------------------------------------------------------- chain entries


def test_entry_state_applies_preset_then_state_then_program(make_unit, tmp_path):
    (tmp_path / "presets").mkdir()
    source = make_unit("state_params")
    source.parameter_value(index=0, value=0.125)
    save_preset(source, tmp_path / "presets" / "a.fxp")
    source.program = 2
    source.parameter_value(index=0, value=0.625)
    state = base64.b64encode(source.get_state()).decode("ascii")

    unit = make_unit("state_params")
    presets.apply_entry_state(unit, {"preset": "presets/a.fxp"}, str(tmp_path))
    assert unit.program == 0 and parameters(unit) == pytest.approx([0.125, 0.0])
    unit = make_unit("state_params")
    presets.apply_entry_state(unit, {"preset": str(tmp_path / "presets" / "a.fxp"), "state": state},
                              "/nowhere")
    assert unit.program == 2 and parameters(unit) == pytest.approx([0.625, 0.8])
    presets.apply_entry_state(unit, {"preset": "presets/a.fxp", "state": state, "program": 1},
                              str(tmp_path))
    assert unit.program == 1 and parameters(unit) == pytest.approx([0.7, 0.2])


@pytest.mark.parametrize("entry, message", [
    ({"preset": "missing.fxp"}, 'chain entry \'eq\': "preset" file not found: %s'),
    ({"preset": 5}, 'chain entry \'eq\': "preset" must be the path of a .fxp or .fxb file'),
    ({"preset": "bad.fxp"}, 'chain entry \'eq\': "preset": %s: not a VST preset'),
    ({"state": "not base64!"}, 'chain entry \'eq\': "state" is not valid base64'),
    ({"state": base64.b64encode(b"ORVS").decode()}, 'chain entry \'eq\': "state": set_state: the data cannot be loaded'),
    ({"state": 12}, 'chain entry \'eq\': "state" must be base64 text'),
    ({"state": base64.b64encode(b"ORVS" + struct.pack("<IiiIQiI2f", 1, four_cc("OStP"), 3, 2, 16, 0, 2,
                                                      float("nan"), 0.5)).decode()},
     'chain entry \'eq\': "state": set_state: parameter 0 (\'Gain\') of the state holds nan, outside the '
     'normalised range 0..1 (the state is damaged): pass force=True to load it anyway'),
    ({"program": 3}, 'chain entry \'eq\': "program": program 3 is out of range - [0..2]'),
    ({"program": "1"}, 'chain entry \'eq\': "program" must be a whole number'),
    ({"program": True}, 'chain entry \'eq\': "program" must be a whole number'),
])
def test_entry_state_errors_name_the_entry_and_key(make_unit, tmp_path, entry, message):
    (tmp_path / "bad.fxp").write_bytes(b"nonsense")
    unit = make_unit("state_params")
    with pytest.raises(PresetError) as caught:
        presets.apply_entry_state(unit, entry, str(tmp_path), name="eq")
    key = next(iter(entry))
    expected = message % (tmp_path / entry[key]) if "%s" in message else message
    assert str(caught.value).startswith(expected)


# ---------------------------------------------------------------- command line


def test_preset_save_and_show(plugin, tmp_path, capsys):
    out = tmp_path / "dark.fxp"
    assert main(["preset", "save", plugin("state_params"), str(out), "--program", "2",
                 "--param", "Gain=0.25", "--display", "Tone=0.5"]) == 0
    assert capsys.readouterr().out == "%s: FxCk of Orvo Test Programs\n" % out
    preset = read_preset(out)
    assert preset.name == "Dark" and preset.params[0] == 0.25
    assert preset.params[1] == pytest.approx(0.5, abs=1e-3)
    assert main(["preset", "show", str(out)]) == 0
    assert capsys.readouterr().out == preset.describe()
    bank = tmp_path / "chunk.fxb"
    assert main(["preset", "save", plugin("state_chunk"), str(bank)]) == 0
    assert read_preset(bank).kind == "FBCh"


def test_preset_save_by_catalogue_name_and_show_lists_a_banks_values(plugin, tmp_path, capsys, monkeypatch):
    from orvo_vst import catalogue

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    folder = tmp_path / "plugins"
    folder.mkdir()
    shutil.copy(plugin("state_params"), folder / "programs.so")
    catalogue.scan([str(folder)])
    bank = tmp_path / "all.fxb"
    assert main(["preset", "save", "Orvo Test Programs", str(bank), "--param", "Gain=0.25"]) == 0
    assert capsys.readouterr().out == "%s: FxBk of Orvo Test Programs\n" % bank
    assert main(["preset", "show", str(bank)]) == 0
    shown = capsys.readouterr().out
    # Every program's values: Init (as edited), Bright and Dark.
    assert "  0 - Init (2 parameters)\n      0 - 0.250000\n      1 - 0.000000\n" in shown
    assert "  2 - Dark (2 parameters)\n      0 - 0.400000\n      1 - 0.800000\n" in shown


@pytest.mark.parametrize("args, message", [
    (["--param", "Gain"], "--param 'Gain': write NAME=VALUE (e.g. --param \"Gain=0.5\")"),
    (["--param", "Gain=loud"], "--param 'Gain=loud': 'loud' is not a number"),
    (["--display", "Nope=1"], "--display 'Nope=1': Orvo Test Programs has no parameter 'Nope'; "
                              "its parameters: 'Gain', 'Tone'"),
    (["--program", "7"], "--program 7: program 7 is out of range - [0..2] of plug-in 'Orvo Test Programs' (%s)"),
    (["--param", "tone=0.5"], "--param 'tone=0.5': Orvo Test Programs has no parameter 'tone'; did you mean "
                              "'Tone'? (names are exact, case included)"),
])
def test_preset_save_errors(plugin, tmp_path, capsys, args, message):
    out = tmp_path / "x.fxp"
    assert main(["preset", "save", plugin("state_params"), str(out)] + args) == 1
    message = message.replace("%s", plugin("state_params"))
    assert capsys.readouterr().err == "orvo-vst: error: %s\n" % message
    assert not out.exists()


def test_preset_errors_on_files(plugin, tmp_path, capsys):
    assert main(["preset", "save", plugin("state_params"), str(tmp_path / "x.txt")]) == 1
    assert "a preset file name ends with .fxp (one program) or .fxb (a bank)" in capsys.readouterr().err
    bad = tmp_path / "bad.fxp"
    bad.write_bytes(b"CcnK")
    assert main(["preset", "show", str(bad)]) == 1
    assert capsys.readouterr().err == "orvo-vst: error: %s: truncated: the header needs 12 bytes at offset 0, " \
                                      "the preset has 4\n" % bad
    assert main(["preset", "show", str(tmp_path / "missing.fxb")]) == 1
    assert "preset file not found" in capsys.readouterr().err


@pytest.mark.parametrize("variant, listing", [
    ("state_params", "programs:\n* 0 - Init\n  1 - Bright\n  2 - Dark\n"),
    ("gain", "programs: none\n"),
])
def test_info_lists_programs(plugin, capsys, variant, listing):
    assert main(["info", plugin(variant), "--programs"]) == 0
    out = capsys.readouterr().out
    assert out.endswith(listing) and out.startswith("name: ")
    assert main(["info", plugin(variant)]) == 0
    assert "programs:" not in capsys.readouterr().out


def test_every_argument_is_described_in_help():
    import argparse

    from orvo_vst.cli import build_parser

    def actions(parser, path):
        for action in parser._actions:
            if isinstance(action, argparse._SubParsersAction):
                for name, sub in action.choices.items():
                    yield from actions(sub, path + (name,))
            else:
                yield path, action

    described = [(path, action.dest, bool(action.help)) for path, action in actions(build_parser(), ())
                 if path[:1] in (("preset",), ("info",))]
    assert ("preset", "save") in {d[0] for d in described} and ("preset", "show") in {d[0] for d in described}
    assert [d for d in described if not d[2]] == []


# ---------------------------------------------------------------- editor example


def test_editor_example_loads_and_saves_presets(x_display, plugin, tmp_path):
    source = EffectUnit(EffectRack(44100, 1024), plugin("state_chunk"))
    source.program = 2
    source.parameter_value(index=0, value=0.375)
    save_preset(source, tmp_path / "in.fxb")
    env = dict(os.environ, DISPLAY=x_display, HOME=str(tmp_path))
    done = subprocess.run([sys.executable, str(EXAMPLES_DIR / "editor.py"), plugin("state_chunk"), "--x11",
                           "--seconds", "0.2", "--load-preset", str(tmp_path / "in.fxb"),
                           "--save-preset", str(tmp_path / "out.fxb")],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "preset loaded: %s" % (tmp_path / "in.fxb") in done.stdout
    assert "preset saved: %s (FBCh)" % (tmp_path / "out.fxb") in done.stdout
    assert read_preset(tmp_path / "out.fxb").chunk == read_preset(tmp_path / "in.fxb").chunk
    del source
    gc.collect()


# ---------------------------------------------------------------- real plug-ins


@pytest.mark.real
@pytest.mark.parametrize("key, ext, kind", [("lsp_compressor", "fxb", "FBCh"), ("lsp_compressor", "fxp", "FPCh"),
                                            ("zam_comp", "fxp", "FxCk"), ("zam_comp", "fxb", "FxBk")])
def test_real_plugin_presets(real_plugin, tmp_path, key, ext, kind):
    host = EffectRack(44100, 512)
    source = EffectUnit(host, real_plugin(key), 44100, 512)
    for name, value in REAL_SETTINGS[key].items():  # (LSP keeps no bypass in its state)
        source.parameter_value(name=name, value=value)
    path = tmp_path / ("real." + ext)
    assert save_preset(source, path).kind == kind
    fresh = EffectUnit(host, real_plugin(key), 44100, 512)
    load_preset(fresh, path)
    assert parameters(fresh) == pytest.approx(parameters(source), abs=1e-6)
    signal = noise(20000)
    assert np.array_equal(render(fresh, signal), render(source, signal))


@pytest.mark.parametrize("variant", ["state_params", "state_chunk"])
def test_jobs_restore_state_through_preset_state_and_program(make_unit, tmp_path, variant):
    """A job's "preset", "state" and "program" give the render of the unit
    they were taken from; "params" still override them."""
    import json

    import numpy as np
    import soundfile as sf

    from orvo_vst.render_job import RenderJob

    source = make_unit(variant)
    source.program = 1
    source.parameter_value(index=0, value=0.3)
    save_preset(source, tmp_path / "mine.fxp")
    state = base64.b64encode(source.get_state()).decode("ascii")
    sf.write(tmp_path / "in.wav", np.random.default_rng(2).uniform(-0.5, 0.5, (4000, 2)), 44100,
             subtype="FLOAT")
    outputs = {}
    for case, keys in {"preset": {"preset": "mine.fxp"}, "state": {"state": state},
                       "program": {"program": 1, "params": {"Gain": {"value": 0.3}}},
                       "none": {}}.items():
        job = {"plugins_list": {"eq": dict(path=source.path_to_lib, max_channels=2, **keys)}}
        (tmp_path / "job.json").write_text(json.dumps(job))
        RenderJob(512).procces_file(str(tmp_path / "job.json"), str(tmp_path / "in.wav"),
                                    str(tmp_path / ("%s.wav" % case)))
        outputs[case] = sf.read(tmp_path / ("%s.wav" % case))[0]
    np.testing.assert_array_equal(outputs["state"], outputs["program"])
    if variant == "state_chunk":   # a parameter preset cannot carry the program's hidden "drive"
        np.testing.assert_array_equal(outputs["preset"], outputs["state"])
    assert not np.array_equal(outputs["preset"], outputs["none"])

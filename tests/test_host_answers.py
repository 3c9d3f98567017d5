"""The host's fixed answers during a render: given natively (no interpreter
lock) while EffectRack.host_callback is the built-in one and nothing logs the
calls; through the interpreter, exactly as before, otherwise. Unsupported
requests are logged once per unit and opcode."""
import logging

import numpy as np
import pytest
import soundfile as sf

from orvo_vst import effect_unit
from orvo_vst.effect_rack import EffectRack
from orvo_vst.render_job import RenderJob

from conftest import four_cc

BLOCK = 64
FRAMES = BLOCK * 20 + 7
UNSUPPORTED = "[ 3 ] OPCODE is NOT supported by HOST"


def write_noise(path, frames=FRAMES):
    data = np.random.default_rng(3).uniform(-0.5, 0.5, (frames, 2))
    sf.write(str(path), data, 44100, subtype="FLOAT")
    return str(path)


def build(job, path, **params):
    entry = {"path": path}
    if params:
        entry["params"] = {name: {"value": value} for name, value in params.items()}
    return job._effect_unit_chain_create_list({"plugins_list": {"unit": entry}}, 44100)


def render(job, chain, in_path, out_path):
    """The chain render alone: what it costs in interpreter calls after set-up."""
    before = effect_unit.interpreter_callbacks()
    with sf.SoundFile(in_path) as fin, sf.SoundFile(str(out_path), "w", 44100, 2, "FLOAT") as fout:
        job.effect_unit_chain_process_file(chain, fin, fout)
    return effect_unit.interpreter_callbacks() - before


def through_python(monkeypatch):
    """EffectRack.host_callback replaced by a wrapper of the built-in one; returns its call log."""
    original = EffectRack.host_callback
    seen = []

    def spy(host, plugin, opcode, *args):
        seen.append(opcode)
        return original(host, plugin, opcode, *args)

    monkeypatch.setattr(EffectRack, "host_callback", spy)
    return seen


# audioMasterAutomate, Version, CurrentId, GetTime, IOChanged, GetSampleRate,
# GetBlockSize, ProcessLevel, VendorVersion, WantMidi, BeginEdit, EndEdit
FIXED = [0, 1, 2, 7, 13, 16, 17, 23, 34, 6, 43, 44]


@pytest.mark.parametrize("opcode", FIXED)
@pytest.mark.parametrize("how", ["built-in", "overridden", "debug log"])
def test_a_render_takes_the_interpreter_only_for_an_overridden_or_logged_host(
        plugin, tmp_path, monkeypatch, opcode, how):
    job = RenderJob(BLOCK, log_level="DEBUG" if how == "debug log" else "WARNING")
    chain = build(job, plugin("callback"), Calls=0.005, Opcode=opcode / 100)   # 5 calls per block
    unit = chain[0]
    in_path = write_noise(tmp_path / "in.wav")
    seen = through_python(monkeypatch) if how == "overridden" else None
    taken = render(job, chain, in_path, tmp_path / "out.wav")
    blocks = -(-FRAMES // BLOCK)
    if how == "built-in":
        assert taken == 0
    else:
        assert taken == 5 * blocks
    if seen is not None:
        assert seen == [opcode] * (5 * blocks)
    # Whoever answered, the automation reached the plug-in ("Sink", default 0.5)
    expected = 0.75 if opcode == 0 else 0.5
    assert unit.parameter_value(index=2) == pytest.approx(expected)
    np.testing.assert_array_equal(sf.read(str(tmp_path / "out.wav"), dtype="float32")[0],
                                  sf.read(in_path, dtype="float32")[0])


ANSWERS = ["version", "current_id", "sample_rate", "block_size", "process_level", "vendor_version",
           "can_do_offline", "can_do_receive_events", "idle", "vendor_string_answer",
           "product_string_answer"]


@pytest.mark.parametrize("bpm", [None, 97.5])
@pytest.mark.parametrize("shell_uid", [-1, 4321])
def test_native_answers_are_the_interpreters(plugin, probe_lib, tmp_path, monkeypatch, caplog, bpm, shell_uid):
    """The probe asks every fixed question on each block and keeps the answers:
    a native render and one through the interpreter leave the same ones, and
    either logs the unsupported request (audioMasterIdle) once."""
    in_path = write_noise(tmp_path / "in.wav")
    got = {}
    for how in ("native", "python"):
        if how == "python":
            through_python(monkeypatch)
        job = RenderJob(BLOCK, bpm=bpm)
        chain = build(job, plugin("probe"))
        host = effect_unit.EffectUnit._host_binds[chain[0].instance]
        host.shell_uid = shell_uid
        host.sample_position = 4096
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            taken = render(job, chain, in_path, tmp_path / ("%s.wav" % how))
        warnings = [r.getMessage() for r in caplog.records if r.getMessage() == UNSUPPORTED]
        assert warnings == [UNSUPPORTED], how
        seen = probe_lib("probe").results(chain[0].instance)
        assert seen.process_calls == -(-FRAMES // BLOCK)
        got[how] = ({name: getattr(seen, name) for name in ANSWERS},
                    bytes(seen.time_info), bytes(seen.vendor), bytes(seen.product))
        if how == "native":
            assert taken == 1    # the one warning
        monkeypatch.undo()
    assert got["native"] == got["python"]
    answers = got["native"][0]
    assert answers["current_id"] == (four_cc("OPrb") if shell_uid == -1 else shell_uid)
    assert (answers["sample_rate"], answers["block_size"], answers["version"]) == (44100, BLOCK, 2400)
    # One can-do table: a render captures the events a plug-in sends, natively too.
    assert (answers["can_do_receive_events"], answers["can_do_offline"]) == (1, 0)


def test_each_render_answers_with_its_own_settings(plugin, probe_lib, tmp_path):
    """The same unit rendered again on the same thread, with other host
    settings: the answers are the new render's, not those of the last one (the
    renderer keeps a thread's answers between requests)."""
    in_path = write_noise(tmp_path / "in.wav")
    job = RenderJob(BLOCK)
    chain = build(job, plugin("probe"))
    host = effect_unit.EffectUnit._host_binds[chain[0].instance]
    for shell_uid, position in ((1111, 0), (2222, 8192), (3333, 512)):
        host.shell_uid = shell_uid
        host.sample_position = position
        render(job, chain, in_path, tmp_path / "out.wav")
        seen = probe_lib("probe").results(chain[0].instance)
        assert seen.current_id == shell_uid


def test_unsupported_request_logged_once_per_unit_and_opcode(plugin, probe_lib, caplog):
    """Straight calls of the host (no render) through the interpreter: once per
    unit and opcode, each unit its own."""
    host = EffectRack(44100)
    units = [effect_unit.EffectUnit(host, plugin("probe")) for _ in range(2)]
    probe = probe_lib("probe")
    with caplog.at_level(logging.WARNING):
        for _ in range(3):
            for unit in units:
                for opcode in (3, 8):
                    assert probe.call(unit.instance, opcode) == -1
    assert [r.getMessage() for r in caplog.records if r.name == host.logger.name] == \
        ["[ 3 ] OPCODE is NOT supported by HOST", "[ 8 ] OPCODE is NOT supported by HOST"] * 2

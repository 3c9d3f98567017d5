"""Real instruments played from MIDI: Debian's amsynth and zynaddsubfx-vst. Each is
measured once, in its own interpreter with a timeout and a temporary HOME (amsynth
writes under HOME, ZynAddSubFX opens a UDP port when loaded); the tests check the
measurements."""
import json
import tempfile
import textwrap

import pytest

from conftest import real_plugin_path

pytestmark = pytest.mark.real

MEASURE = textwrap.dedent("""
    import os, pathlib
    home = pathlib.Path(HOME)
    for sub in (".local/share", ".config", ".cache"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    os.environ["HOME"] = str(home)
    import numpy as np
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit
    from orvo_vst.midi import render_midi

    R = 48000

    def unit(block=4096, program=None):
        u = EffectUnit(EffectRack(R, block), PATH, R, block)
        if program is not None:
            u.program = program
        return u

    def peak(x):
        spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), 1 << 16))
        return float(np.fft.rfftfreq(1 << 16, 1 / R)[np.argmax(spectrum)])

    def rms(x):
        return float(np.sqrt(np.mean(np.square(x, dtype=np.float64))))

    def tone(events, seconds=1.0, program=None):
        r = render_midi(unit(program=program), events, frames=int(seconds * R), tail="none", warmup=0.2)
        return r.audio[0]

    out = {"is_instrument": unit().is_instrument}
    scale = [60, 62, 64, 65, 67, 69, 71, 72]
    r = render_midi(unit(), [(i * 0.5, 0.45, n, 100) for i, n in enumerate(scale)], tail="none", warmup=0.2)
    out["scale"] = [[n, peak(r.audio[0, int((i * 0.5 + 0.1) * R):int((i * 0.5 + 0.4) * R)])]
                    for i, n in enumerate(scale)]
    a4 = tone([(0.0, b"\\x90\\x45\\x64")], 0.5)
    bent = tone([(0.0, b"\\xe0\\x7f\\x7f"), (0.0, b"\\x90\\x45\\x64")], 0.5)
    out["bend"] = [peak(a4[4800:20000]), peak(bent[4800:20000])]
    released = tone([(0.0, b"\\x90\\x45\\x64"), (0.1, b"\\x80\\x45\\x00")])
    held = tone([(0.0, b"\\x90\\x45\\x64"), (0.05, b"\\xb0\\x40\\x7f"), (0.1, b"\\x80\\x45\\x00")])
    out["sustain"] = [rms(released[int(0.7 * R):]), rms(held[int(0.7 * R):])]
    # A note-on and its note-off on one sample (drum exports): a short note, not one held.
    sounding = tone([(0.0, b"\\x90\\x45\\x64")])
    instant = tone([(0.0, b"\\x90\\x45\\x64"), (0.0, b"\\x80\\x45\\x00")])
    out["zero_length"] = [rms(instant[int(0.7 * R):]), rms(sounding[int(0.7 * R):])]
    later = [(0.1, b"\\x90\\x45\\x64")]
    first = tone(later)
    out["program_event_differs"] = not np.array_equal(first, tone([(0.0, b"\\xc0\\x05")] + later))
    out["program_set_differs"] = (unit().programs_num > 5 and
                                  not np.array_equal(first, tone(later, program=5)))
    # Onset of a note sent at deltaFrames d of a 512-frame block.
    onsets = {}
    for d in (0, 100, 511):
        at = 512 * 4 + d
        audio, _, _ = unit(512).play([(at, b"\\x90\\x45\\x64")], at + 4096, block_size=512)
        loud = np.abs(audio[0]) > 1e-4
        onsets[d] = int(np.argmax(loud)) - at if loud.any() else None
    out["onsets"] = onsets
    notes = [(int(i * 0.3 * R) + 37 * i, bytes((0x90, 60 + i, 100))) for i in range(5)]
    notes += [(p + 9000, bytes((0x80, d[1], 0))) for p, d in notes]
    renders = [unit(4096).play(notes, 2 * R, block_size=b)[0] for b in (64, 512, 4096)]
    out["block_sizes_identical"] = all(np.array_equal(renders[0], x) for x in renders[1:])
    out["block_sizes_max_difference"] = max(float(np.abs(renders[0] - x).max()) for x in renders[1:])
    report(out)
""")

INSTRUMENTS = ["amsynth", "zynaddsubfx"]


@pytest.fixture(scope="module", params=INSTRUMENTS)
def measured(request, run_isolated):
    path = real_plugin_path(request.param)
    with tempfile.TemporaryDirectory() as home:
        code = "PATH = %r\nHOME = %r\n" % (path, home) + MEASURE
        done, out = run_isolated(code, timeout=300)
    assert out is not None, "measuring %s failed:\n%s\n%s" % (path, done.stdout[-3000:], done.stderr[-3000:])
    print("\n%s: %s" % (request.param, json.dumps(out)))
    return request.param, out


def test_a_scale_plays_its_pitches(measured):
    name, out = measured
    assert out["is_instrument"]
    for key, found in out["scale"]:
        expected = 440.0 * 2 ** ((key - 69) / 12)
        assert abs(found / expected - 1) < 0.01, "%s: note %d peaks at %.1f Hz, not %.1f" % (
            name, key, found, expected)


def test_pitch_bend_raises_the_pitch(measured):
    _, out = measured
    plain, bent = out["bend"]
    assert bent / plain > 2 ** (1 / 12)  # more than a semitone up at full bend


def test_the_sustain_pedal_holds_a_released_note(measured):
    _, out = measured
    released, held = out["sustain"]
    assert held > 10 * released and held > 1e-3


def test_a_note_on_and_off_on_one_sample_is_a_short_note(measured):
    _, out = measured
    instant, sounding = out["zero_length"]
    assert sounding > 1e-3 and instant < sounding / 10


def test_a_program_change_takes_effect(measured):
    name, out = measured
    # amsynth's plug-in ignores MIDI program changes; its programs switch through
    # the host (EffectUnit.program, before the first note).
    assert out["program_set_differs"] if name == "amsynth" else out["program_event_differs"]


def test_onsets_are_measured(measured):
    # Figures for the record: where a note sent at deltaFrames 0/100/511 starts
    # sounding, and whether the output depends on the block size. Instruments
    # differ (some start notes on their own sub-block grid); the host's part is
    # shown exact by the test instrument.
    _, out = measured
    assert all(onset is not None and onset >= 0 for onset in out["onsets"].values())

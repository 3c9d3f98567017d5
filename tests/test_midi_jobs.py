"""MIDI files as the input of jobs, the command line and batches: the first entry
(an instrument) plays the file, the effects after it process its output."""
import json
import struct
import subprocess
import sys

import mido
import numpy as np
import pytest
import soundfile as sf

from orvo_vst.cli import main
from orvo_vst.render_job import RenderJob


def write_song(path, notes, tempo=400000, ticks=480, end_ticks=0):
    """A type 1 file: a tempo track and a track of (tick, key, velocity, length in ticks)."""
    song = mido.MidiFile(type=1, ticks_per_beat=ticks)
    song.tracks.append(mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=tempo, time=0)]))
    timed = []
    for tick, key, velocity, length in notes:
        timed += [(tick, mido.Message("note_on", note=key, velocity=velocity)),
                  (tick + length, mido.Message("note_off", note=key))]
    track, now = mido.MidiTrack(), 0
    for tick, msg in sorted(timed, key=lambda t: t[0]):
        track.append(msg.copy(time=tick - now))
        now = tick
    track.append(mido.MetaMessage("end_of_track", time=max(0, end_ticks - now)))
    song.tracks.append(track)
    song.save(path)
    return path


def write_job(path, entries, render=None):
    job = {"plugins_list": entries}
    if render is not None:
        job["render"] = render
    path.write_text(json.dumps(job))
    return str(path)


def seconds_of(tick, tempo=400000, ticks=480):
    return tick * tempo / 1e6 / ticks


def test_a_job_renders_a_midi_file_through_an_instrument_and_effects(tmp_path, plugin):
    song = write_song(tmp_path / "song.mid", [(480, 60, 127, 480), (720, 64, 64, 10)])
    job = write_job(tmp_path / "job.json",
                    {"inst": {"path": plugin("instrument")}, "fx": {"path": plugin("passthrough")}},
                    render={"sample_rate": 44100, "tail": 0.5})
    out = tmp_path / "out.wav"
    RenderJob().procces_file(job, str(song), str(out))
    audio, rate = sf.read(str(out), dtype="float32", always_2d=True)
    assert rate == 44100 and sf.info(str(out)).subtype == "FLOAT"
    end = round(seconds_of(960) * 44100) + 1   # the last note-off lies on the end of track
    assert audio.shape == (end + 22050, 2)
    expected = np.zeros(len(audio), dtype=np.float32)
    expected[round(seconds_of(480) * 44100)] = 1.0
    expected[round(seconds_of(720) * 44100)] = np.float32(64 / 127)
    np.testing.assert_array_equal(audio[:, 0], expected)
    np.testing.assert_array_equal(audio[:, 1], expected)


def test_a_long_midi_render_returns_its_result_and_writes_no_temporary_audio(tmp_path, plugin, monkeypatch):
    # 30 s at 48 kHz: many chunks of silence; the notes land on their frames
    # and the RenderResult counts them. The silence under the instrument is
    # made natively: a temporary folder that cannot be made does not matter.
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "no-such-folder"))
    song = write_song(tmp_path / "long.mid", [(0, 60, 127, 10), (36000, 62, 127, 10)], end_ticks=36000 + 10)
    job = write_job(tmp_path / "job.json", {"inst": {"path": plugin("instrument")}},
                    render={"sample_rate": 48000, "tail": 0.25})
    out = tmp_path / "out.wav"
    result = RenderJob().procces_file(job, str(song), str(out))
    audio = sf.read(str(out), dtype="float32", always_2d=True)[0]
    end = round(seconds_of(36010) * 48000) + 1
    assert (result.frames, result.tail_frames, result.latency) == (len(audio), 12000, 0)
    assert len(audio) == end + 12000
    assert list(np.nonzero(audio[:, 0])[0]) == [0, round(seconds_of(36000) * 48000)]


def test_the_job_tempo_map_and_channels(tmp_path, plugin):
    # Channel 2 (1-based in the job) is kept; the other channel's note is not played.
    song = mido.MidiFile(type=0, ticks_per_beat=96)
    song.tracks.append(mido.MidiTrack([
        mido.MetaMessage("set_tempo", tempo=600000, time=0),
        mido.Message("note_on", channel=1, note=60, velocity=127, time=96),
        mido.Message("note_on", channel=0, note=62, velocity=127, time=96),
        mido.MetaMessage("end_of_track", time=96)]))
    song.save(tmp_path / "two.mid")
    job = write_job(tmp_path / "job.json", {"inst": {"path": plugin("instrument")}},
                    render={"sample_rate": 48000, "midi_channels": [2]})
    RenderJob().procces_file(job, str(tmp_path / "two.mid"), str(tmp_path / "out.wav"))
    audio, _ = sf.read(str(tmp_path / "out.wav"), dtype="float32", always_2d=True)
    assert len(audio) == round(3 * 0.6 * 48000)
    assert list(np.nonzero(audio[:, 0])[0]) == [round(0.6 * 48000)]


def test_an_effect_first_is_refused_with_what_to_do(tmp_path, plugin):
    song = write_song(tmp_path / "song.mid", [(0, 60, 100, 10)])
    job = write_job(tmp_path / "job.json", {"fx": {"path": plugin("gain")}})
    with pytest.raises(ValueError, match=r"song\.mid is a MIDI file: the first entry of plugins_list "
                                         r"plays it and must be an instrument.*put an instrument first"):
        RenderJob().procces_file(job, str(song), str(tmp_path / "out.wav"))
    assert not (tmp_path / "out.wav").exists()


def test_command_line_render_and_batch_of_midi_files_with_per_row_settings(tmp_path, plugin):
    """A folder of MIDI files (any of their extensions) renders to .wav files, one per song."""
    songs = tmp_path / "midi"
    songs.mkdir()
    write_song(songs / "a.mid", [(0, 60, 127, 100)])
    write_song(songs / "b.smf", [(240, 62, 127, 100)])
    job = write_job(tmp_path / "job.json", {"inst": {"path": plugin("instrument")}},
                    render={"sample_rate": 48000})
    assert main(["render", job, str(songs / "a.mid"), str(tmp_path / "a.wav")]) == 0
    assert sf.read(str(tmp_path / "a.wav"))[0][0, 0] == 1.0

    assert main(["batch", job, str(songs), "--out-dir", str(tmp_path / "wav"), "-j", "1", "--no-progress"]) == 0
    for name, at in (("a", 0), ("b", round(seconds_of(240) * 48000))):
        audio = sf.read(str(tmp_path / "wav" / (name + ".wav")), dtype="float32")[0]
        assert list(np.nonzero(audio[:, 0])[0]) == [at]

    # Dataset generation: the same file under two settings of the instrument.
    manifest = tmp_path / "rows.jsonl"
    manifest.write_text("\n".join(json.dumps(row) for row in [
        {"input": "midi/a.mid", "output": "full.wav"},
        {"input": "midi/a.mid", "output": "half.wav", "params": {"Level": {"value": 0.5}}},
    ]) + "\n")
    assert main(["batch", job, str(manifest), "--out-dir", str(tmp_path / "rows"), "-j", "1", "--no-progress"]) == 0
    full = sf.read(str(tmp_path / "rows" / "full.wav"), dtype="float32")[0]
    half = sf.read(str(tmp_path / "rows" / "half.wav"), dtype="float32")[0]
    assert (full[0, 0], half[0, 0]) == (1.0, 0.5)


def test_normalising_a_midi_render_measures_its_first_pass(tmp_path, plugin, limiter_path):
    # The synth test instrument sounds a constant sine: the first pass tells its
    # level, the second one corrects it through the limiter.
    song = write_song(tmp_path / "song.mid", [(0, 60, 100, 4800)])
    path = tmp_path / "job.json"
    path.write_text(json.dumps({
        "normalize": {"enable": True, "target_lufs": -23.0, "error_db": 0.2,
                      "limiter": {"entry": "lim", "gain": "Gain", "output_level": "Output Level",
                                  "bypass": "Bypass", "ceiling": None}},
        "render": {"sample_rate": 48000},
        "plugins_list": {
            "inst": {"path": plugin("synth"), "params": {"Volume": {"value": 0.05}}},
            "lim": {"path": limiter_path, "max_channels": 2,
                    "params": {"Bypass": {"value": 1.0}, "Gain": {"value": 0.0},
                               "Output Level": {"value": 1.0}}}}}))
    runner = RenderJob(1024)
    runner.procces_file(str(path), str(song), str(tmp_path / "out.wav"))
    from orvo_vst.loudness import measure

    assert measure(tmp_path / "out.wav").integrated == pytest.approx(-23.0, abs=0.2)
    assert not runner.normalisation_missed


@pytest.mark.parametrize("variant, lines", [
    ("instrument", ["instrument: yes", "receives: receiveVstEvents, receiveVstMidiEvent"]),
    ("gain", ["instrument: no", "receives: nothing it names"]),
])
def test_info_tells_instruments_and_what_they_receive(plugin, capsys, variant, lines):
    assert main(["info", plugin(variant)]) == 0
    shown = capsys.readouterr().out.splitlines()
    assert all(line in shown for line in lines)


def test_an_auto_tail_ends_on_the_same_frame_at_every_block_size(tmp_path, plugin):
    # The echo after the instrument rings on past the music's end (halving every
    # 100 frames). An "auto" tail ends on the frame where every channel has
    # stayed below -96 dBFS for QUIET_SECONDS, counted per frame from the end
    # of the music: the same file whatever the block size.
    from orvo_vst.midi import QUIET_SECONDS

    rate = 48000
    song = write_song(tmp_path / "song.mid", [(0, 60, 127, 10), (950, 64, 127, 10)])
    job = write_job(tmp_path / "job.json", {"inst": {"path": plugin("instrument")}, "echo": {"path": plugin("decay")}},
                    render={"sample_rate": rate, "tail": "auto"})
    music = round(seconds_of(960) * rate) + 1
    renders = []
    for block in (64, 512, 1000, 4096):
        out = tmp_path / ("out%d.wav" % block)
        result = RenderJob(block).procces_file(job, str(song), str(out))
        renders.append(sf.read(str(out), dtype="float32", always_2d=True)[0])
        assert (result.frames, result.tail_frames) == (len(renders[-1]), len(renders[-1]) - music)
    loud = np.flatnonzero(np.abs(renders[0]).max(axis=1) >= 10 ** (-96 / 20))
    assert music - 1000 < loud[-1] < music + 2000     # the echo outlasts the music
    assert len(renders[0]) == loud[-1] + 1 + int(QUIET_SECONDS * rate)
    for other in renders[1:]:
        np.testing.assert_array_equal(other, renders[0])


def test_music_longer_than_a_day_is_refused_before_anything_renders(tmp_path, plugin):
    """One track, PPQ 1, the slowest tempo, the longest delta: about 2e14 frames. The
    render and the batch refuse it at once, naming the file and its length (they
    run in an interpreter of their own: a render that starts would fill the disk)."""
    track = b"\x00\xff\x51\x03\xff\xff\xff" + b"\xff\xff\xff\x7f\x90\x3c\x64" + b"\x00\xff\x2f\x00"
    songs = tmp_path / "midi"
    songs.mkdir()
    (songs / "long.mid").write_bytes(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 1) + b"MTrk" +
                                     struct.pack(">I", len(track)) + track)
    job = write_job(tmp_path / "job.json", {"inst": {"path": plugin("instrument")}})
    command = [sys.executable, "-m", "orvo_vst"]
    render = subprocess.run(command + ["render", job, str(songs / "long.mid"), str(tmp_path / "long.wav")],
                            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert render.returncode != 0
    assert "long.mid: the music lasts 4503599342 s (52125.0 days)" in render.stderr
    batch = subprocess.run(command + ["batch", job, str(songs), "--out-dir", str(tmp_path / "out"), "-j", "1",
                                      "--no-progress"],
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert batch.returncode != 0
    assert "the music lasts 4503599342 s" in batch.stdout + batch.stderr
    assert not (tmp_path / "long.wav").exists()
    assert not [p for p in tmp_path.rglob("*") if p.suffix == ".wav" or p.name.startswith(".")]

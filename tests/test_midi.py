"""MIDI into plug-ins: events land on their exact sample whatever the block size,
files convert through their whole tempo map, endings release everything, and what
a plug-in sends back is kept. The oracle is our instrument test plug-in: a unit
impulse of height velocity/127 at each note-on, and a log of every event it
receives at its absolute position."""
import ctypes
import io
import math
import struct
import subprocess
import sys
from array import array
from fractions import Fraction

import mido
import numpy as np
import pytest

from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.midi import EventList, beat_positions, read_midi_file, render_midi, timeline_of, write_midi_file

RATE = 48000
BLOCK_SIZES = [1, 64, 511, 999, 4096]
# Events reach play() as a list of pairs or packed in an EventList (one copy into the render).
CONTAINERS = [pytest.param(list, id="pairs"), pytest.param(EventList, id="packed")]


class InstrumentLog:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.instrument_log.restype = ctypes.c_char_p
        self.lib.instrument_reset_log.restype = None

    def reset(self):
        self.lib.instrument_reset_log()

    def lines(self, kind="E"):
        return [line.split(" ", 1)[1] for line in self.lib.instrument_log().decode().splitlines()
                if line.startswith(kind + " ")]

    def events(self):
        """(position, bytes) of every event received, in order of arrival."""
        out = []
        for line in self.lines("E"):
            fields = line.split()
            assert "outside" not in fields, "event outside its block: " + line
            out.append((int(fields[0]), bytes(int(b, 16) for b in fields[1:])))
        return out


@pytest.fixture
def instrument(plugin):
    """instrument("instrument") -> (unit, its log), the log cleared."""
    made = []

    def make(variant="instrument", rate=RATE, block=4096):
        unit = EffectUnit(EffectRack(rate, block), plugin(variant), rate, block)
        log = InstrumentLog(plugin(variant))
        log.reset()
        made.append(unit)
        return unit, log

    return make


def note(position, key, velocity, channel=0):
    return (position, bytes((0x90 | channel, key, velocity)))


def off(position, key, channel=0):
    return (position, bytes((0x80 | channel, key, 0)))


def short(data):
    """The 3 bytes our instrument logs for a short message."""
    return bytes(data) + bytes(3 - len(data))


def random_notes(seed, frames, count):
    rng = np.random.default_rng(seed)
    events = []
    for _ in range(count):
        at = int(rng.integers(0, frames))
        key = int(rng.integers(0, 128))
        events.append(note(at, key, int(rng.integers(1, 128))))
        events.append(off(min(frames - 1, at + int(rng.integers(0, 3000))), key))
    return events


def impulses(events, frames):
    """What our instrument must write: velocity/127 at each note-on's position."""
    expected = np.zeros(frames, dtype=np.float32)
    for position, data in events:
        if data[0] & 0xF0 == 0x90 and data[2] > 0:
            expected[position] += np.float32(data[2] / 127.0)
    return expected


# ---------------------------------------------------------------- sample-exact timing


@pytest.mark.parametrize("container", CONTAINERS)
def test_random_events_land_on_their_sample_at_every_block_size(instrument, container):
    frames = 20000
    events = random_notes(7, frames, 300)
    # Events right at block edges of every size tried.
    events += [note(p, 60, 100) for p in (0, 510, 511, 512, 998, 999, 4095, 4096, frames - 1)]
    expected = impulses(events, frames)
    outputs = []
    for block in BLOCK_SIZES:
        unit, log = instrument()
        audio, sent, info = unit.play(container(events), frames, block_size=block)
        assert audio.shape == (2, frames)
        np.testing.assert_array_equal(audio[0], expected)
        np.testing.assert_array_equal(audio[1], expected)
        received = log.events()
        assert sorted(p for p, _ in received[:len(events)]) == sorted(p for p, _ in events)
        outputs.append(audio)
    for audio in outputs[1:]:
        assert np.array_equal(audio, outputs[0])


def test_a_note_on_and_its_note_off_in_one_block_both_arrive_at_their_frames(instrument):
    unit, log = instrument(block=512)
    unit.play([note(100, 60, 127), off(200, 60), note(511, 62, 127), off(511, 61)], 1024)
    assert log.events() == [(100, b"\x90\x3c\x7f"), (200, b"\x80\x3c\x00"),
                            (511, b"\x90\x3e\x7f"), (511, b"\x80\x3d\x00")]


@pytest.mark.parametrize("given, arrived", [
    # a re-trigger: the note-off of a key sounding since before goes before its new note-on
    ([note(5, 60, 80), note(10, 60, 90), off(10, 60)], [note(5, 60, 80), off(10, 60), note(10, 60, 90)]),
    # a note's own on and off at one sample keep their order: a short note, not one held to the end
    ([note(10, 60, 90), off(10, 60)], [note(10, 60, 90), off(10, 60)]),
    ([note(5, 60, 80), off(5, 60), note(10, 60, 90), off(10, 60)],
     [note(5, 60, 80), off(5, 60), note(10, 60, 90), off(10, 60)]),
    # only for the same key and channel: otherwise the order given is kept
    ([note(5, 60, 80), note(10, 60, 90), off(10, 61)], [note(5, 60, 80), note(10, 60, 90), off(10, 61)]),
    ([note(5, 60, 80), note(10, 60, 90, channel=1), off(10, 60)],
     [note(5, 60, 80), note(10, 60, 90, channel=1), off(10, 60)]),
    # a note-on with velocity 0 is a note-off
    ([note(5, 60, 80), note(10, 60, 90), note(10, 60, 0)], [note(5, 60, 80), note(10, 60, 0), note(10, 60, 90)]),
    # two notes sounding: both offs go before the new note-on, in the order given; a third stays after it
    ([note(5, 60, 80), note(6, 60, 70), note(10, 60, 90), (10, b"\x80\x3c\x01"), (10, b"\x80\x3c\x02"),
      (10, b"\x80\x3c\x03")],
     [note(5, 60, 80), note(6, 60, 70), (10, b"\x80\x3c\x01"), (10, b"\x80\x3c\x02"), note(10, 60, 90),
      (10, b"\x80\x3c\x03")]),
    # events of other kinds keep their place
    ([note(5, 60, 80), (10, b"\xb0\x07\x64"), note(10, 60, 90), (10, b"\xc0\x05"), off(10, 60)],
     [note(5, 60, 80), (10, b"\xb0\x07\x64"), off(10, 60), note(10, 60, 90), (10, b"\xc0\x05")]),
    # positions given out of order are sorted, equal ones keep the order given
    ([note(30, 1, 1), note(10, 2, 2), note(30, 3, 3)], [note(10, 2, 2), note(30, 1, 1), note(30, 3, 3)]),
])
@pytest.mark.parametrize("container", CONTAINERS)
def test_order_at_one_sample(instrument, given, arrived, container):
    unit, log = instrument(block=64)
    unit.play(container(given), 100)
    assert log.events()[:len(arrived)] == [(p, short(d)) for p, d in arrived]


@pytest.mark.parametrize("count", [300, 5000])  # few events and many are sorted differently
@pytest.mark.parametrize("container", CONTAINERS)
def test_many_events_out_of_order_keep_the_order_given_at_each_sample(instrument, count, container):
    rng = np.random.default_rng(11)
    # Positions over a wide range (every digit of the sort matters) with many ties.
    spots = rng.integers(0, 3 * RATE, size=count // 4)
    events = [(int(rng.choice(spots)), bytes((0xB0 | int(rng.integers(16)), int(rng.integers(120)), k % 128)))
              for k in range(count)]
    unit, log = instrument(block=4096)
    unit.play(container(events), 3 * RATE)
    assert log.events() == sorted(events, key=lambda e: e[0])


# ---------------------------------------------------------------- endings


def test_every_held_note_and_pedal_is_released_at_the_end(instrument):
    unit, log = instrument(block=256)
    events = [note(0, 60, 100), note(5, 64, 100, channel=3), off(10, 60), note(20, 67, 100),
              (30, b"\xb0\x40\x7f"),   # sustain down, channel 0
              (31, b"\xb3\x42\x40"),   # sostenuto down, channel 3
              (32, b"\xb0\x43\x7f"), (33, b"\xb0\x43\x00"),  # soft pedal down and up again
              note(2000, 72, 100)]     # after the end: cut
    audio, sent, info = unit.play(events, 1000, tail=100)
    assert (info["dropped"], info["endings"], info["tail"]) == (1, 4, 100)
    endings = [e for e in log.events() if e[0] == 1000]
    assert sorted(endings) == sorted([(1000, b"\x80\x43\x00"), (1000, b"\xb0\x40\x00"),
                                      (1000, b"\x83\x40\x00"), (1000, b"\xb3\x42\x00")])
    assert not audio[:, 1000:].any()


def test_endings_reach_the_unit_also_without_a_tail(instrument):
    # The render stops at the end; the note-off still goes to the unit, which
    # sees it at the start of what it processes next.
    unit, log = instrument(block=64)
    unit.play([note(3, 60, 100)], 100)
    assert log.events() == [(3, b"\x90\x3c\x64")]
    unit.play([], 10)
    assert log.events() == [(3, b"\x90\x3c\x64"), (100, b"\x80\x3c\x00")]


def test_notes_after_a_given_length_are_cut_with_a_warning(instrument):
    unit, log = instrument(block=64)
    result = render_midi(unit, [(0.0, 0.5, 60, 100), (2.0, 0.5, 62, 100)], frames=RATE, tail="none")
    assert result.audio.shape == (2, RATE)
    assert result.warnings == ["2 notes: 2 events after the end at 1.000 s were cut"]
    # The cut note never started: the last event the unit got is the first note's note-off.
    unit.play([], 1)
    assert log.events() == [(0, b"\x90\x3c\x64"), (RATE // 2, b"\x80\x3c\x00")]


def test_auto_tail_stops_once_quiet_and_warmup_is_not_kept(instrument):
    unit, log = instrument(block=64)
    result = render_midi(unit, [(0.0, b"\x90\x3c\x7f"), (0.01, b"\x80\x3c\x00")], tail="auto",
                         warmup=0.005)
    end = int(0.01 * RATE) + 1
    # Our instrument is silent after its impulse: the tail ends after 0.1 s of quiet.
    assert result.frames == end
    assert result.tail_frames == int(0.1 * RATE)
    assert result.audio.shape == (2, end + int(0.1 * RATE))
    assert result.audio[0, 0] == 1.0
    # The warm-up ran before time 0: the log counts its frames before the first event.
    assert log.events()[0] == (int(0.005 * RATE), b"\x90\x3c\x7f")


# ---------------------------------------------------------------- sysex, sent events, transport


def test_sysex_is_delivered_and_what_the_plugin_sends_is_captured(instrument, tmp_path):
    unit, log = instrument("instrument_echo", block=128)
    sysex = (300, b"\xf0\x7e\x7f\x09\x01\xf7")
    events = [note(0, 60, 100), off(127, 60), sysex, (128, b"\xe0\x00\x40"), (129, b"\xd0\x30")]
    audio, sent, info = unit.play(events, 400)
    in_time = sorted(events, key=lambda e: e[0])
    assert log.events() == [(p, short(d) if d[0] != 0xF0 else d) for p, d in in_time]
    assert sorted(sent) == sorted(events)
    path = tmp_path / "sent.mid"
    write_midi_file(path, sent, RATE)
    back = read_midi_file(path, RATE)
    assert sorted(back.events) == sorted(events)


def test_sent_events_outside_a_render_are_left_to_the_host_callback(instrument, recording_logger):
    unit, _ = instrument("instrument_echo")
    # Without a render, audioMasterProcessEvents is an unanswered request.
    assert EffectRack.host_callback(EffectRack(RATE), unit.instance, 8, 0, 0, 0, 0.0)[0] == -1


def test_the_time_record_follows_the_tempo_map(instrument, tmp_path):
    song = mido.MidiFile(type=1, ticks_per_beat=480)
    meta = mido.MidiTrack([mido.MetaMessage("time_signature", numerator=3, denominator=4, time=0),
                           mido.MetaMessage("set_tempo", tempo=500000, time=0),
                           mido.MetaMessage("set_tempo", tempo=1000000, time=960)])
    notes = mido.MidiTrack([mido.Message("note_on", note=60, velocity=90, time=1920),
                            mido.Message("note_off", note=60, time=480)])
    song.tracks += [meta, notes]
    path = tmp_path / "tempo.mid"
    song.save(path)
    unit, log = instrument("instrument_echo", block=4096)
    render_midi(unit, path, tail="none")
    change = RATE  # two quarter notes at 120 bpm
    times = {int(line.split()[0]): line.split()[1:] for line in log.lines("T")}
    # The block is split at the tempo change, whose record carries the new tempo.
    assert times[change] == ["2.000000000", "60.000000", "0.000000000", "3/4"]
    assert times[0] == ["0.000000000", "120.000000", "0.000000000", "3/4"]
    position, ppq, tempo, bar, sig = [line.split() for line in log.lines("T")][-1]
    expected_ppq = 2 + (int(position) - change) / RATE  # one quarter note per second
    assert float(ppq) == pytest.approx(expected_ppq, abs=1e-6)
    assert float(bar) == 3 * (float(ppq) // 3)


# ---------------------------------------------------------------- MIDI files


def mido_positions(song, rate):
    """Each non-meta message's sample position by mido's own arithmetic (its
    tick2second per delta, as iterating the file does), rounded half up."""
    out, now = [], 0.0
    for msg in song:
        now += msg.time
        if not msg.is_meta:
            out.append((int(np.floor(now * rate + 0.5)), bytes(msg.bin())))
    return out


def tempo_song(file_type, rng):
    song = mido.MidiFile(type=file_type, ticks_per_beat=480)
    tempos = mido.MidiTrack()
    for tempo in (500000, 433333, 612345, 380001, 500000):
        tempos.append(mido.MetaMessage("set_tempo", tempo=tempo, time=int(rng.integers(500, 5000))))
    notes = mido.MidiTrack()
    for _ in range(400):
        key = int(rng.integers(20, 100))
        notes.append(mido.Message("note_on", note=key, velocity=int(rng.integers(1, 128)),
                                  time=int(rng.integers(0, 400))))
        notes.append(mido.Message("note_off", note=key, time=int(rng.integers(0, 400))))
    if file_type == 1:
        song.tracks += [tempos, notes]
    else:
        song.tracks.append(mido.merge_tracks([tempos, notes]))
    return song


@pytest.mark.parametrize("file_type", [0, 1])
def test_a_file_with_tempo_changes_lands_with_no_drift(instrument, tmp_path, file_type):
    song = tempo_song(file_type, np.random.default_rng(3))
    path = tmp_path / "song.mid"
    song.save(path)
    song = mido.MidiFile(path)
    expected = mido_positions(song, RATE)
    timeline = read_midi_file(path, RATE)
    assert sorted(timeline.events) == sorted(expected)
    # The end of track, or just after the last event when that lies on it.
    assert timeline.end == max(int(np.floor(song.length * RATE + 0.5)), expected[-1][0] + 1)
    unit, log = instrument(block=999)
    result = render_midi(unit, path, tail="none")
    np.testing.assert_array_equal(result.audio[0], impulses(expected, timeline.end))


@pytest.mark.parametrize("with_sysex", [False, True])
@pytest.mark.parametrize("channels", [None, [1, 2]])
def test_every_kind_of_message_from_several_tracks_keeps_its_bytes_and_order(tmp_path, with_sysex, channels):
    # Tracks whose events share ticks (ties keep track, then file order), messages of
    # 2 and 3 bytes and sysex, on several channels.
    rng = np.random.default_rng(5)
    kinds = [lambda c: mido.Message("note_on", channel=c, note=int(rng.integers(128)), velocity=int(rng.integers(128))),
             lambda c: mido.Message("note_off", channel=c, note=int(rng.integers(128)), velocity=int(rng.integers(128))),
             lambda c: mido.Message("control_change", channel=c, control=int(rng.integers(120)), value=9),
             lambda c: mido.Message("program_change", channel=c, program=int(rng.integers(128))),
             lambda c: mido.Message("aftertouch", channel=c, value=int(rng.integers(128))),
             lambda c: mido.Message("polytouch", channel=c, note=3, value=int(rng.integers(128))),
             lambda c: mido.Message("pitchwheel", channel=c, pitch=int(rng.integers(-8192, 8192))),
             lambda c: mido.Message("songpos", pos=int(rng.integers(16384))),
             lambda c: mido.Message("song_select", song=int(rng.integers(128)))]
    if with_sysex:
        kinds.append(lambda c: mido.Message("sysex", data=[1, 2, int(rng.integers(128))]))
    song = mido.MidiFile(type=1, ticks_per_beat=96)
    song.tracks.append(mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=400000, time=50),
                                       mido.MetaMessage("set_tempo", tempo=700001, time=300)]))
    for channel in range(3):
        song.tracks.append(mido.MidiTrack(
            kinds[int(rng.integers(len(kinds)))](channel).copy(time=int(rng.choice([0, 0, 1, 7])))
            for _ in range(300)))
    path = tmp_path / "kinds.mid"
    song.save(path)
    expected = [(p, d) for p, d in mido_positions(mido.MidiFile(path), RATE)
                if channels is None or d[0] >= 0xF0 or d[0] & 0x0F in channels]
    timeline = read_midi_file(path, RATE, channels)
    assert timeline.events == expected
    assert timeline.notes == sum(d[0] & 0xF0 == 0x90 and d[2] > 0 for _, d in expected)


def test_smpte_division(tmp_path):
    # 25 frames per second x 40 ticks per frame: one tick is exactly 1 ms; tempo events
    # do not change the time.
    song = mido.MidiFile(type=0, ticks_per_beat=(-25 & 0xFF) << 8 | 40)
    song.ticks_per_beat -= 1 << 16  # the header's signed value, as mido reads it back
    song.tracks.append(mido.MidiTrack([
        mido.MetaMessage("set_tempo", tempo=250000, time=0),
        mido.Message("note_on", note=60, velocity=100, time=1000),
        mido.Message("note_off", note=60, time=1)]))
    path = tmp_path / "smpte.mid"
    song.save(path)
    timeline = read_midi_file(path, 44100)
    assert timeline.events == [(44100, b"\x90\x3c\x64"), (44144, b"\x80\x3c\x40")]


def test_a_file_without_notes_renders_silence_for_its_length(instrument, tmp_path):
    song = mido.MidiFile(type=1, ticks_per_beat=480)
    song.tracks.append(mido.MidiTrack([mido.Message("control_change", control=7, value=100, time=0),
                                       mido.MetaMessage("end_of_track", time=1920)]))
    path = tmp_path / "quiet.mid"
    song.save(path)
    unit, _ = instrument()
    result = render_midi(unit, path, tail="none")
    assert result.audio.shape == (2, 2 * RATE)
    assert not result.audio.any()
    assert result.warnings == ["%s holds no notes: rendering 2.000 s of silence" % path]


def test_damaged_and_unplayable_files_are_named(tmp_path):
    good = io.BytesIO()
    song = mido.MidiFile(type=1, ticks_per_beat=480)
    song.tracks += [mido.MidiTrack([mido.Message("note_on", note=60, time=0)]),
                    mido.MidiTrack([mido.Message("note_on", note=61, time=10)])]
    song.save(file=good)
    data = bytearray(good.getvalue())
    data[data.rindex(bytes([0x90, 61]))+1] = 0xC8  # a data byte above 127 in track 1
    path = tmp_path / "damaged.mid"
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match=r"damaged\.mid: track 1: cannot be read as a MIDI file"):
        read_midi_file(path, RATE)
    song.type = 2
    path2 = tmp_path / "type2.mid"
    song.save(path2)
    with pytest.raises(ValueError, match=r"type2\.mid: a type 2 MIDI file"):
        read_midi_file(path2, RATE)


def exact_events(song, rate):
    """(position, bytes) of every non-meta message of mido's parse, by exact arithmetic:
    each tick's time through the tempo map (PPQ) or the frame rate (SMPTE), times
    the rate, rounded half up; ties keep track, then file order. And the end."""
    timed, tempos, end_tick = [], [], 0
    for t, track in enumerate(song.tracks):
        tick = 0
        for msg in track:
            tick += msg.time
            if msg.type == "set_tempo":
                tempos.append((tick, t, len(tempos), msg.tempo))
            elif not msg.is_meta:
                timed.append((tick, t, len(timed), bytes(msg.bin())))
        end_tick = max(end_tick, tick)
    tempos.sort()
    division = song.ticks_per_beat

    def seconds(tick):
        if division < 0:
            fps = Fraction(30000, 1001) if -(division >> 8) == 29 else Fraction(-(division >> 8))
            return tick / (fps * (division & 0xFF))
        now, last, tempo = Fraction(0), 0, 500000
        for at, _, _, new in tempos:
            if at > tick:
                break
            now, last, tempo = now + Fraction((at - last) * tempo, 1000000 * division), at, new
        return now + Fraction((tick - last) * tempo, 1000000 * division)

    def position(tick):
        return math.floor(seconds(tick) * Fraction(rate) + Fraction(1, 2))

    events = [(position(tick), data) for tick, _, _, data in sorted(timed)]
    end = max([position(end_tick)] + [events[-1][0] + 1] * bool(events))
    return events, end


# Every kind of message a file may hold, with running status (mido writes it).
EVERY_KIND = [
    lambda r, c: mido.Message("note_on", channel=c, note=int(r.integers(128)), velocity=int(r.integers(128))),
    lambda r, c: mido.Message("note_off", channel=c, note=int(r.integers(128)), velocity=int(r.integers(128))),
    lambda r, c: mido.Message("control_change", channel=c, control=int(r.integers(128)), value=int(r.integers(128))),
    lambda r, c: mido.Message("program_change", channel=c, program=int(r.integers(128))),
    lambda r, c: mido.Message("aftertouch", channel=c, value=int(r.integers(128))),
    lambda r, c: mido.Message("polytouch", channel=c, note=int(r.integers(128)), value=int(r.integers(128))),
    lambda r, c: mido.Message("pitchwheel", channel=c, pitch=int(r.integers(-8192, 8192))),
    lambda r, c: mido.Message("sysex", data=[int(b) for b in r.integers(0, 128, int(r.integers(0, 40)))]),
    lambda r, c: mido.Message("quarter_frame", frame_type=int(r.integers(8)), frame_value=int(r.integers(16))),
    lambda r, c: mido.Message("songpos", pos=int(r.integers(16384))),
    lambda r, c: mido.Message("song_select", song=int(r.integers(128))),
    lambda r, c: mido.MetaMessage("set_tempo", tempo=int(r.integers(1, 1 << 24))),
    lambda r, c: mido.MetaMessage("time_signature", numerator=int(r.integers(1, 13)), denominator=8),
    lambda r, c: mido.MetaMessage("text", text="x" * int(r.integers(0, 200))),
]


def every_kind_song(file_type, division, seed):
    rng = np.random.default_rng(seed)
    song = mido.MidiFile(type=1, ticks_per_beat=division - (1 << 16) if division > 32767 else division)
    for track in range(4):
        song.tracks.append(mido.MidiTrack(
            EVERY_KIND[int(rng.integers(len(EVERY_KIND)))](rng, track).copy(
                time=int(rng.choice([0, 0, 1, 7, 200, 5000])))
            for _ in range(400)))
    if file_type == 0:
        song.tracks[:] = [mido.merge_tracks(song.tracks)]
        song.type = 0
    return song


@pytest.mark.parametrize("file_type", [0, 1])
@pytest.mark.parametrize("division", [96, 960, (-25 & 0xFF) << 8 | 40, (-29 & 0xFF) << 8 | 80])
@pytest.mark.parametrize("rate", [44100, 48000, 44100.5])
def test_files_read_as_mido_reads_them_with_exact_positions(tmp_path, file_type, division, rate):
    """mido is the oracle: every event kind, each position exact through the tempo map."""
    song = every_kind_song(file_type, division, seed=division + file_type)
    path = tmp_path / "kinds.mid"
    song.save(path)
    song = mido.MidiFile(path)
    expected, end = exact_events(song, rate)
    timeline = read_midi_file(path, rate)
    assert len(timeline.events) == len(expected)
    assert timeline.events == expected
    assert timeline.end == end
    assert timeline.notes == sum(d[0] & 0xF0 == 0x90 and d[2] > 0 for _, d in expected)


def midi_bytes(*tracks, division=480, file_type=1, count=None):
    """A file of the given track bodies (bytes), its header announcing `count` tracks."""
    out = b"MThd" + struct.pack(">IHHH", 6, file_type, len(tracks) if count is None else count, division & 0xFFFF)
    return out + b"".join(b"MTrk" + struct.pack(">I", len(t)) + t for t in tracks)


NOTE = b"\x00\x90\x3c\x64\x10\x80\x3c\x00"
END = b"\x00\xff\x2f\x00"


@pytest.mark.parametrize("data, message", [
    (b"RIFF" + bytes(20), r"x\.mid: cannot be read as a MIDI file \(it does not begin with an MThd chunk"),
    (midi_bytes(NOTE + END)[:-3], r"x\.mid: track 0: cannot be read as a MIDI file \(a chunk of 12 bytes"),
    (midi_bytes(NOTE, NOTE + b"\x00\x90\x3c", count=2), r"x\.mid: track 1: .*event 2 at tick 16: the message "
                                                       r"runs past the end of its track"),
    (midi_bytes(NOTE, count=3), r"x\.mid: track 1: cannot be read as a MIDI file \(the file ends before it, "
                                r"though its header announces 3 tracks\)"),
    (midi_bytes(b"\x8f\xff\xff\xff\x7f\x90\x3c\x64"), r"track 0: .*event 0 at tick 0: its time takes more than "
                                                      r"four bytes"),
    (midi_bytes(b"\x00\x3c\x64"), r"track 0: .*event 0 at tick 0: the data byte 0x3C where a status byte belongs"),
    (midi_bytes(NOTE + b"\x00\xf0\x03\x01\x02\xf7" + b"\x00\x3c\x64"), r"event 3 at tick 16: the data byte 0x3C "
                                                                      r"where a status byte belongs"),
    (midi_bytes(b"\x00\xf4"), r"the status byte 0xF4, which no message has"),
    (midi_bytes(b"\x00\xf0\x02\x01\x81"), r"the sysex data byte 0x81 is above 0x7F"),
    (midi_bytes(b"\x00\xff\x51\x02\x07\xa1"), r"a tempo event of 2 bytes, not 3"),
    (midi_bytes(NOTE + b"\x05\xff\x51\x03\x00\x00\x00"), r"x\.mid: a tempo of 0 in track 0 at tick 21: the file "
                                                         r"is damaged"),
    (midi_bytes(NOTE, division=0), r"x\.mid: its header gives 0 ticks per quarter note: the file is damaged"),
    (midi_bytes(NOTE, file_type=2), r"x\.mid: a type 2 MIDI file"),
    # One track, PPQ 1, the slowest tempo and the longest delta: 4.5e9 s, refused before any render.
    (midi_bytes(b"\x00\xff\x51\x03\xff\xff\xff\xff\xff\xff\x7f\x90\x3c\x64", division=1),
     r"x\.mid: the music lasts 4503599342 s \(52125\.0 days\) to its end at tick 268435455, longer than a "
     r"render takes \(86400 s\)"),
], ids=["not-midi", "chunk-past-end", "message-past-end", "fewer-tracks", "long-number", "no-running-status",
        "sysex-cancels-running-status", "undefined-status", "sysex-data", "short-tempo", "tempo-0", "division-0",
        "type-2", "too-long"])
def test_files_that_cannot_be_played_are_named_with_track_and_event(tmp_path, data, message):
    path = tmp_path / "x.mid"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=message):
        read_midi_file(path, RATE)


def test_music_longer_than_a_day_is_refused_also_from_a_list():
    with pytest.raises(ValueError, match=r"2 events: the music lasts 86400\.000 s, longer than a render takes"):
        timeline_of([(0.0, b"\x90\x3c\x64"), (86400.0, b"\x80\x3c\x00")], RATE)
    assert timeline_of([(0.0, b"\x90\x3c\x64"), (86399.0, b"\x80\x3c\x00")], RATE).end == 86399 * RATE + 1


def test_unknown_chunks_are_skipped_and_a_day_is_still_allowed(tmp_path):
    # 1 tick per quarter note at 1 s per quarter note: 86400 ticks are exactly a day.
    # Single-byte system messages (tune request, clock) between them.
    track = b"\x00\xff\x51\x03\x0f\x42\x40" + b"\x00\x90\x3c\x64" + b"\x00\xf6\x01\xf8" + \
        b"\x85\xa2\x7f\x80\x3c\x00"
    data = midi_bytes(track, division=1)
    data = data[:14] + b"XFIH" + struct.pack(">I", 3) + b"abc" + data[14:]
    path = tmp_path / "day.mid"
    path.write_bytes(data)
    timeline = read_midi_file(path, 1000)
    assert timeline.events == [(0, b"\x90\x3c\x64"), (0, b"\xf6"), (1000, b"\xf8"), (86400000, b"\x80\x3c\x00")]
    assert timeline.end == 86400001


def test_a_damaged_last_track_of_many_is_named_in_one_read(tmp_path):
    """65535 tracks, the last one damaged: its name comes back in about one parse
    (reading it track by track again for each would take hours)."""
    path = tmp_path / "tracks.mid"
    path.write_bytes(midi_bytes(*([NOTE + END] * 65534 + [NOTE + b"\x00\xf5"])))
    code = ("import sys\nfrom orvo_vst.midi import read_midi_file\n"
            "try:\n    read_midi_file(sys.argv[1], 44100)\nexcept ValueError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=120)
    assert "tracks.mid: track 65534: cannot be read as a MIDI file (event 2 at tick 16: the status byte 0xF5" \
        in done.stdout, done.stderr


def test_an_smpte_file_gives_plugins_the_quarter_notes_elapsed(tmp_path):
    # 25 fps x 40 ticks: 1 ms per tick. 120 bpm, then 60 bpm from 1 s, a 3/4 bar from 2 s.
    song = mido.MidiFile(type=1, ticks_per_beat=(-25 & 0xFF) << 8 | 40)
    song.ticks_per_beat -= 1 << 16
    song.tracks.append(mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=1000000, time=1000),
                                       mido.MetaMessage("time_signature", numerator=3, denominator=4, time=1000)]))
    song.tracks.append(mido.MidiTrack([mido.Message("note_on", note=60, velocity=90, time=3000)]))
    path = tmp_path / "smpte.mid"
    song.save(path)
    timeline = read_midi_file(path, 1000)
    assert timeline.tempo == [(0, 0.0, 120.0, 4, 4, 0.0), (1000, 2.0, 60.0, 4, 4, 0.0), (2000, 3.0, 60.0, 3, 4, 3.0)]
    # Automation in beats lands where those quarter notes are.
    assert beat_positions([1, 2, 3, 3.5], 1000, timeline.tempo) == [500, 1000, 2000, 2500]


# ---------------------------------------------------------------- other sources


@pytest.mark.parametrize("source, kwargs", [
    ([(0.5, b"\x90\x3c\x64"), (1.0, b"\x80\x3c\x00")], {}),
    ([(1.0, b"\x90\x3c\x64"), (2.0, b"\x80\x3c\x00")], {"time_unit": "beats"}),
    ([(0.75, 0.75, 60, 100)], {"time_unit": "beats", "bpm": 90}),
    ([(0.5, 0.5, 60, 100)], {}),
    ([mido.Message("note_on", note=60, velocity=100, time=0.5),
      mido.Message("note_off", note=60, velocity=0, time=0.5)], {}),
])
def test_lists_of_events_in_seconds_or_beats(source, kwargs):
    timeline = timeline_of(source, RATE, **kwargs)
    assert [p for p, _ in timeline.events] == [RATE // 2, RATE]
    assert timeline.end == RATE + 1


@pytest.mark.parametrize("events, message", [
    ([(-1, b"\x90\x3c\x64")], "event 0: its position -1 is before the start"),
    ([(0, b"\x90\x3c\x64"), (1, b"")], "event 1: it holds no bytes"),
    ([(0, b"\x3c\x64")], "event 0: its first byte is not a status byte"),
    ([(0, b"\x90\x3c\x64\x00")], "event 0: a MIDI message holds 1..3 bytes, not 4"),
    ([(0, b"\xf0\x01\x02")], "event 0: a sysex message must end with 0xF7"),
])
@pytest.mark.parametrize("container", CONTAINERS)
def test_bad_events_are_refused_before_the_plugin_sees_them(instrument, events, message, container):
    unit, log = instrument()
    with pytest.raises(ValueError, match=message):
        unit.play(container(events), 100)
    assert log.events() == []


def packed(positions, ends, data, positions_type="q", ends_type="q"):
    return EventList.from_buffers(array(positions_type, positions), array(ends_type, ends), bytearray(data))


@pytest.mark.parametrize("events, error, message", [
    (packed([0, 5], [3, 2], b"\x90\x3c\x64"), ValueError, r"event 1: its bytes end at 2, outside 3\.\.3"),
    (packed([0], [4], b"\x90\x3c\x64"), ValueError, r"event 0: its bytes end at 4, outside 0\.\.3"),
    (packed([0, 5], [3], b"\x90\x3c\x64"), ValueError, "events.ends holds 1 items for 2 positions"),
    (packed([0], [3], b"\x90\x3c\x64", positions_type="i"), TypeError,
     r"events.positions must hold 64-bit integers \(array\('q'\)\), not items of format 'i'"),
    (packed([0], [3], b"\x90\x3c\x64", ends_type="d"), TypeError, "events.ends must hold 64-bit integers"),
    (EventList.from_buffers(array("q", [0]), array("q", [3]), "abc"), TypeError,
     "events.data must be a contiguous buffer"),
])
def test_packed_events_that_do_not_fit_together_are_refused(instrument, events, error, message):
    unit, log = instrument()
    with pytest.raises(error, match=message):
        unit.play(events, 100)
    assert log.events() == []


def test_an_event_list_reads_as_its_pairs():
    pairs = [(5, b"\x90\x3c\x64"), (7, b"\xc0\x05"), (9, b"\xf0\x01\x02\xf7")]
    events = EventList(pairs[:2])
    events.extend(EventList(pairs[2:]))
    assert events == pairs and list(events) == pairs and len(events) == 3
    assert (events[1], events[-1]) == (pairs[1], pairs[2])
    assert events[1:] == pairs[1:] and events != pairs[:2]
    with pytest.raises(TypeError, match=r"event 0 must be a \(sample position, bytes\) pair, not 5"):
        EventList([5])


def test_instrument_and_what_it_receives(plugin, instrument):
    unit, _ = instrument()
    assert unit.is_instrument
    assert unit.receives == ["receiveVstEvents", "receiveVstMidiEvent"]
    effect = EffectUnit(EffectRack(RATE), plugin("gain"), RATE)
    assert not effect.is_instrument
    assert effect.receives == []

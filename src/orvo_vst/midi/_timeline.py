"""MIDI files and note lists -> events at sample positions, with their tempo map.

Every time is converted to a sample position once, by rounding (half up) the exact
time: file ticks go through the full tempo map with integer arithmetic, never a
running sum of per-tick seconds.
"""
import math
import os
import sys
from array import array
from bisect import bisect_left
from dataclasses import dataclass, field
from fractions import Fraction
from itertools import accumulate, compress
from operator import itemgetter
from typing import List, Optional, Sequence, Tuple

from ._events import EventList

DEFAULT_TEMPO = 500000  # microseconds per quarter note: 120 bpm


@dataclass
class MidiTimeline:
    """Events of one piece of music at sample positions, ready for EffectUnit.play."""

    events: EventList                 # (sample position, MIDI message) pairs, in the source's order
    end: int                          # the music ends here: the render's length before the tail
    sample_rate: float
    tempo: List[tuple] = field(default_factory=list)  # rows (position, ppq, bpm, num, den, bar_ppq)
    notes: int = 0                    # note-ons among the events
    source: str = ""                  # file name or a description, for messages
    warnings: List[str] = field(default_factory=list)


def _round_half_up(value: Fraction) -> int:
    return (2 * value.numerator + value.denominator) // (2 * value.denominator)


def _position(seconds, rate: Fraction) -> int:
    return _round_half_up(Fraction(seconds) * rate)


def _rate(sample_rate) -> Fraction:
    rate = Fraction(sample_rate)
    if rate <= 0:
        raise ValueError("sample_rate must be above 0 Hz, not %r" % (sample_rate,))
    return rate


def _is_note_on(data: bytes) -> bool:
    return len(data) == 3 and data[0] & 0xF0 == 0x90 and data[2] > 0


# Bytes of a message by its status byte (0: sysex, whose length is its own).
_SIZES = bytes(0 if s < 0x80 else 2 if 0xC0 <= s < 0xE0 or s in (0xF1, 0xF3) else 3 if s < 0xF0 or s == 0xF2
               else 0 if s == 0xF0 else 1 for s in range(256))
# Which of the four bytes of an event's integer are its own, by its size.
_KEPT = {1: b"\x01\x00\x00\x00", 2: b"\x01\x01\x00\x00", 3: b"\x01\x01\x01\x00"}


# 1 for the status bytes of a note-on, and for the bytes above 0.
_NOTE_ON = bytes(int(b & 0xF0 == 0x90) for b in range(256))
_ABOVE_0 = bytes(int(b > 0) for b in range(256))


def _pack(codes, long):
    """(ends, data, note-ons) of events given as integers (a channel message's
    bytes, little-endian) or ~k for the bytes long[k]."""
    if long:
        pieces = [long[~c] if c < 0 else c.to_bytes(_SIZES[c & 0xFF], "little") for c in codes]
        notes = sum(1 for c in codes if c > 0xFFFF and c & 0xF0 == 0x90)
        return array("q", accumulate(map(len, pieces))), bytearray(b"".join(pieces)), notes
    words = array("I", codes)
    if sys.byteorder == "big":
        words.byteswap()
    data = bytearray(words.tobytes())
    status = bytes(data[0::4])
    # Note-ons: a note-on status and a velocity above 0, counted as the bits of two masks.
    both = int.from_bytes(status.translate(_NOTE_ON), "little") & \
        int.from_bytes(bytes(data[2::4]).translate(_ABOVE_0), "little")
    notes = bin(both).count("1")
    sizes = status.translate(_SIZES)
    if sizes.count(3) == len(sizes):
        del data[3::4]
    else:
        data = bytearray(compress(data, b"".join(map(_KEPT.__getitem__, sizes))))
    return array("q", accumulate(sizes)), data, notes


def _code(msg, long, path, track_number, track):
    """The integer of a message other than a note or controller: its bytes
    (little-endian) when it is a channel or system message, else ~k for its
    bytes appended to `long`."""
    try:
        data = bytes(msg.bin())
    except Exception as error:
        raise ValueError("%s: track %d, event %d (%s): %s" % (path, track_number, track.index(msg), msg, error)) \
            from None
    if len(data) == _SIZES[data[0]]:
        return int.from_bytes(data, "little")
    long.append(data)
    return ~(len(long) - 1)


def _damaged(path: str, data: bytes, error: Exception) -> ValueError:
    """The error of a file mido cannot read, naming the first track it fails on."""
    import io

    import mido

    where = ""
    if data[:4] == b"MThd" and len(data) >= 14:
        offset, chunks = 8 + int.from_bytes(data[4:8], "big"), []
        while offset + 8 <= len(data):
            size = int.from_bytes(data[offset + 4:offset + 8], "big")
            chunks.append(data[offset:offset + 8 + size])
            offset += 8 + size
        header = bytearray(data[:8 + int.from_bytes(data[4:8], "big")])
        for k in range(1, len(chunks) + 1):
            header[10:12] = k.to_bytes(2, "big")
            try:
                mido.MidiFile(file=io.BytesIO(bytes(header) + b"".join(chunks[:k])))
            except Exception:
                where = "track %d: " % (k - 1)
                break
    return ValueError("%s: %scannot be read as a MIDI file (%s: %s): check the file or export it again"
                      % (path, where, type(error).__name__, error))


def read_midi_file(path, sample_rate, channels: Optional[Sequence[int]] = None) -> MidiTimeline:
    """Reads a type 0 or type 1 MIDI file (PPQ or SMPTE division) into events at
    sample positions. `channels`: the MIDI channels (0..15) to keep; others are dropped."""
    path = os.fspath(path)
    rate = _rate(sample_rate)
    song = _open_song(path)
    division, seconds_per_tick = _division(song, path)
    ticks, codes, metas, long, end_tick = _song_events(song, path, channels)

    # Positions: the exact time in microsecond-ticks, one rounding per event:
    # x * per_tick + 1/2, floored, in integers.
    smpte = seconds_per_tick is not None
    per_tick = rate / (division * 1000000) if not smpte else rate * seconds_per_tick
    scale = (2 * per_tick.numerator, per_tick.denominator, 2 * per_tick.denominator)
    tempo_rows, segments = _tempo_map(metas, division, smpte, scale)
    positions = _positions(ticks, segments, scale)
    end = _position_in(segments[-1], end_tick, scale)
    if positions:
        end = max(end, positions[-1] + 1)
    ends, data, notes = _pack(codes, long)
    events = EventList.from_buffers(positions, ends, data)
    timeline = MidiTimeline(events, end, float(sample_rate), tempo_rows, notes, path)
    if notes == 0:
        timeline.warnings.append("%s holds no notes: rendering %.3f s of silence"
                                 % (path, float(Fraction(end) / rate)))
    return timeline


def _open_song(path: str):
    """The parsed MIDI file at `path`; ValueError for a damaged or type 2 file."""
    import io

    import mido

    with open(path, "rb") as f:
        data = f.read()
    try:
        song = mido.MidiFile(file=io.BytesIO(data))
    except Exception as error:
        raise _damaged(path, data, error) from None
    if song.type == 2:
        raise ValueError("%s: a type 2 MIDI file (independent sequences) cannot be played as one piece: "
                         "export it as type 0 or 1" % path)
    return song


def _division(song, path: str) -> Tuple[int, Optional[Fraction]]:
    """The song's division (ticks per quarter note, or negative: SMPTE) and,
    for an SMPTE division, the seconds per tick (else None)."""
    division = song.ticks_per_beat
    if division == 0:
        raise ValueError("%s: its header gives 0 ticks per quarter note: the file is damaged" % path)
    if division > 0:
        return division, None
    fps = -(division >> 8)
    ticks_per_frame = division & 0xFF
    if fps not in (24, 25, 29, 30) or ticks_per_frame == 0:
        raise ValueError("%s: its SMPTE division (%d frames per second, %d ticks per frame) is not "
                         "valid: the file is damaged" % (path, fps, ticks_per_frame))
    frames_per_second = Fraction(30000, 1001) if fps == 29 else Fraction(fps)
    return division, 1 / (frames_per_second * ticks_per_frame)


def _song_events(song, path: str, channels: Optional[Sequence[int]]):
    """(ticks, codes, metas, long, end tick): every event of every track at its
    absolute tick, sorted, those of other `channels` dropped; the tempo map's
    meta events apart, as (tick, track, sequence, message)."""
    # One pass with as little work per message as can be: a channel message
    # becomes one integer (its bytes, little-endian), a sysex message a
    # negative index into `long`.
    ticks, codes, metas, long = [], [], [], []
    add_tick, add_code = ticks.append, codes.append
    end_tick, sources = 0, 0
    for t, track in enumerate(song.tracks):
        tick, before = 0, len(ticks)
        for msg in track:
            tick += msg.time
            kind = msg.type
            if kind == "note_on":
                add_code(0x90 | msg.channel | msg.note << 8 | msg.velocity << 16)
            elif kind == "note_off":
                add_code(0x80 | msg.channel | msg.note << 8 | msg.velocity << 16)
            elif kind == "control_change":
                add_code(0xB0 | msg.channel | msg.control << 8 | msg.value << 16)
            elif msg.is_meta:
                if kind == "set_tempo" or kind == "time_signature":
                    metas.append((tick, t, len(metas), msg))   # sorted by (tick, track, file order)
                continue
            else:
                add_code(_code(msg, long, path, t, track))
            add_tick(tick)
        end_tick = max(end_tick, tick)
        sources += len(ticks) > before
    if channels is not None:
        keep = frozenset(channels)
        kept = [k for k, c in enumerate(codes) if c < 0 or c & 0xF0 == 0xF0 or c & 0x0F in keep]
        if len(kept) < len(codes):
            ticks, codes = [ticks[k] for k in kept], [codes[k] for k in kept]
    if sources > 1 and len(ticks) > 1:
        # Ties keep track, then file order: a stable sort of the events, which
        # are in that order already.
        pick = itemgetter(*sorted(range(len(ticks)), key=ticks.__getitem__))
        ticks, codes = list(pick(ticks)), list(pick(codes))
    metas.sort(key=lambda m: m[:3])  # (tick, track, sequence) is unique: the messages are never compared
    return ticks, codes, metas, long, end_tick


def _position_in(segment, tick, scale) -> int:
    """The sample position of `tick` in `segment` (first tick, x at it, x per
    tick), `scale` being (2 * numerator, denominator, 2 * denominator) of the
    positions per x."""
    first, x0, step = segment
    num2, den, den2 = scale
    return ((x0 + (tick - first) * step) * num2 + den) // den2


def _tempo_map(metas, division: int, smpte: bool, scale):
    """The tempo rows (position, ppq, bpm, numerator, denominator, bar ppq)
    and the segments of constant tempo (first tick, x at it, x per tick) that
    the sorted tempo and time signature `metas` make."""
    segments = [(0, 0, 1 if smpte else DEFAULT_TEMPO)]
    tempo, acc = DEFAULT_TEMPO, 0  # acc: sum of ticks x tempo up to the last tempo change
    numerator, denominator, sig_ppq = 4, 4, Fraction(0)

    def tempo_row(tick):
        ppq = Fraction(tick, division) if not smpte else Fraction(0)
        return (_position_in(segments[-1], tick, scale), float(ppq), 60000000.0 / tempo, numerator, denominator,
                float(sig_ppq))

    tempo_rows = [tempo_row(0)]
    for tick, t, i, msg in metas:
        if msg.type == "set_tempo" and not smpte:
            tempo_tick, _, step = segments[-1]
            acc += (tick - tempo_tick) * step
            tempo = msg.tempo
            segments.append((tick, acc, tempo))
        elif msg.type == "time_signature":
            numerator, denominator = msg.numerator, msg.denominator
            sig_ppq = Fraction(tick, division) if not smpte else Fraction(0)
        row = tempo_row(tick)
        if tempo_rows[-1][0] == row[0]:
            tempo_rows[-1] = row
        else:
            tempo_rows.append(row)
    return tempo_rows, segments


def _positions(ticks, segments, scale) -> "array[int]":
    """The sample positions of the sorted `ticks`, segment by segment."""
    num2, den, den2 = scale
    positions = array("q")
    done = 0
    for k, (first, x0, step) in enumerate(segments):
        stop = bisect_left(ticks, segments[k + 1][0], done) if k + 1 < len(segments) else len(ticks)
        base, mul = (x0 - first * step) * num2 + den, step * num2
        positions.extend([(base + tick * mul) // den2 for tick in ticks[done:stop]])
        done = stop
    return positions


def _pairs(items, rate):
    events = []
    for i, item in enumerate(items):
        try:
            seconds, data = item
            data = bytes(data)
        except (TypeError, ValueError):
            raise TypeError("event %d must be a (seconds, bytes) pair, not %r" % (i, item)) from None
        if seconds < 0:
            raise ValueError("event %d is at %r s: times start at 0" % (i, seconds))
        events.append((_position(seconds, rate), data))
    return events


def _messages(items, rate, unit_seconds):
    """mido messages whose `time` is the delta from the previous one (as mido
    yields them when iterating a file): seconds, or beats when converted."""
    events, now = [], Fraction(0)
    for i, msg in enumerate(items):
        if msg.time < 0:
            raise ValueError("message %d (%s) has a negative time" % (i, msg))
        now += Fraction(msg.time) * unit_seconds
        if msg.is_meta:
            continue
        events.append((_round_half_up(now * rate), bytes(msg.bin())))
    return events


def _notes(items, rate, unit_seconds):
    events = []
    for i, item in enumerate(items):
        try:
            start, duration, pitch, velocity = item[:4]
            channel = item[4] if len(item) > 4 else 0
        except (TypeError, ValueError):
            raise TypeError("note %d must be (start, duration, pitch, velocity), not %r" % (i, item)) from None
        if start < 0 or duration < 0:
            raise ValueError("note %d: start %r and duration %r must be 0 or more" % (i, start, duration))
        for name, value, top in (("pitch", pitch, 127), ("velocity", velocity, 127), ("channel", channel, 15)):
            if int(value) != value or not 0 <= value <= top:
                raise ValueError("note %d: %s %r is not an integer in 0..%d" % (i, name, value, top))
        on = _round_half_up(Fraction(start) * unit_seconds * rate)
        off = _round_half_up((Fraction(start) + Fraction(duration)) * unit_seconds * rate)
        events.append((on, bytes((0x90 | int(channel), int(pitch), int(velocity)))))
        events.append((off, bytes((0x80 | int(channel), int(pitch), 0))))
    return events


def timeline_of(midi, sample_rate, *, bpm=None, time_unit="seconds",
                channels=None) -> MidiTimeline:
    """Events at sample positions from a MIDI file path, a list of (seconds, bytes)
    pairs, mido messages (delta times) or note tuples (start, duration, pitch,
    velocity[, channel]); `time_unit` "beats" counts quarter notes at `bpm` (120)."""
    if isinstance(midi, (str, bytes, os.PathLike)):
        return read_midi_file(midi, sample_rate, channels)
    rate = _rate(sample_rate)
    if time_unit not in ("seconds", "beats"):
        raise ValueError('time_unit must be "seconds" or "beats", not %r' % (time_unit,))
    tempo_bpm = 120.0 if bpm is None else float(bpm)
    if tempo_bpm <= 0:
        raise ValueError("bpm must be above 0, not %r" % (bpm,))
    unit_seconds = Fraction(60) / Fraction(tempo_bpm) if time_unit == "beats" else Fraction(1)
    items = list(midi)
    first = items[0] if items else None
    if first is not None and hasattr(first, "is_meta"):
        events, what = _messages(items, rate, unit_seconds), "%d mido messages" % len(items)
    elif first is not None and len(first) >= 4:
        events, what = _notes(items, rate, unit_seconds), "%d notes" % len(items)
    else:
        if time_unit == "beats":
            items = [(Fraction(s) * unit_seconds, d) for s, d in items]
        events, what = _pairs(items, rate), "%d events" % len(items)
    if channels is not None:
        events = [(p, d) for p, d in events if d[0] >= 0xF0 or d[0] & 0x0F in channels]
    end = max(p for p, _ in events) + 1 if events else 0
    notes = sum(_is_note_on(d) for _, d in events)
    row = (0, 0.0, tempo_bpm, 4, 4, 0.0)
    return MidiTimeline(EventList(events), end, float(sample_rate), [row], notes, what)


def beat_positions(beats: Sequence[float], sample_rate, tempo=None, bpm=None) -> List[int]:
    """Sample positions (rounded half up) of times in quarter notes from the music's
    start: through a tempo map's rows (position, ppq, bpm, ...) as MidiTimeline.tempo
    holds them, else at a constant `bpm` (120 when None)."""
    rate = _rate(sample_rate)
    rows = sorted(tempo, key=lambda r: r[1]) if tempo else [(0, 0.0, 120.0 if bpm is None else bpm)]
    positions = []
    for beat in beats:
        beat = Fraction(beat)
        row = rows[0]
        for r in rows:
            if Fraction(r[1]) <= beat:
                row = r
            else:
                break
        seconds = (beat - Fraction(row[1])) * 60 / Fraction(row[2])
        positions.append(int(row[0]) + _round_half_up(seconds * rate))
    return positions


def _exact_division(rate: Fraction):
    """(ticks per quarter note, tempo) with one tick per sample, or None."""
    if rate.denominator != 1:
        return None
    common = math.gcd(rate.numerator, 1000000)
    for g in range(1, common + 1):
        if common % g == 0 and rate.numerator // g <= 32767:
            return rate.numerator // g, 1000000 // g
    return None


def write_midi_file(path, events, sample_rate, bpm=None, ticks_per_beat=960):
    """Writes (sample position, bytes) events (e.g. what a plug-in sent) as a type 0
    MIDI file. Without `bpm`, the tempo and division make one tick one sample, so
    the positions read back exactly; with it, times are rounded to the nearest tick."""
    import mido

    rate = _rate(sample_rate)
    exact = _exact_division(rate) if bpm is None else None
    if exact:
        ticks_per_beat, tempo = exact
    else:
        tempo = mido.bpm2tempo(120.0 if bpm is None else bpm)
    track = mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=tempo, time=0)])
    last = 0
    for position, data in sorted(events, key=lambda e: e[0]):
        tick = _round_half_up(Fraction(position) / rate * Fraction(1000000, tempo) * ticks_per_beat)
        track.append(mido.Message.from_bytes(bytes(data), time=tick - last))
        last = tick
    song = mido.MidiFile(type=0, ticks_per_beat=ticks_per_beat)
    song.tracks.append(track)
    song.save(os.fspath(path))

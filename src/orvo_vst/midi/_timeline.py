"""MIDI files and note lists -> events at sample positions, with their tempo map.

Every time is converted to a sample position once, by rounding (half up) the exact
time: file ticks go through the full tempo map with integer arithmetic, never a
running sum of per-tick seconds. The core reads MIDI files (read_midi); mido
messages, note tuples and (seconds, bytes) pairs are converted here.
"""
import math
import os
from dataclasses import dataclass, field
from fractions import Fraction
from typing import List, Optional, Sequence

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


MAX_MUSIC_SECONDS = 86400  # music lasting longer (a day, like the longest tail) is refused before it renders


def read_midi_file(path, sample_rate, channels: Optional[Sequence[int]] = None) -> MidiTimeline:
    """Reads a type 0 or type 1 MIDI file (PPQ or SMPTE division) into events at
    sample positions. `channels`: the MIDI channels (0..15) to keep; others are dropped.
    ValueError, naming the file (and the track and event at fault), for a damaged
    file, a type 2 file, or music longer than MAX_MUSIC_SECONDS."""
    from .._effect_unit_native import read_midi

    path = os.fspath(path)
    rate = _rate(sample_rate)
    if max(rate.numerator, rate.denominator) >= 1 << 62:
        raise ValueError("sample_rate %r cannot be read exactly: give a whole number of Hz" % (sample_rate,))
    with open(path, "rb") as f:
        data = f.read()
    keep = 0xFFFF if channels is None else sum(1 << c for c in set(channels) if c in range(16))
    positions, ends, packed, tempo_rows, end, notes = read_midi(
        data, os.fsdecode(path), rate.numerator, rate.denominator, keep, MAX_MUSIC_SECONDS)
    events = EventList.from_buffers(positions, ends, packed)
    timeline = MidiTimeline(events, end, float(sample_rate), tempo_rows, notes, path)
    if notes == 0:
        timeline.warnings.append("%s holds no notes: rendering %.3f s of silence"
                                 % (path, float(Fraction(end) / rate)))
    return timeline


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
    if end > MAX_MUSIC_SECONDS * rate:
        raise ValueError("%s: the music lasts %.3f s, longer than a render takes (%d s): check their times"
                         % (what, float(end / rate), MAX_MUSIC_SECONDS))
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

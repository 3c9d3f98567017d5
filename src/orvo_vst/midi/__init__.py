"""Rendering instruments from MIDI: files and note lists become events at sample
positions (the core reads the files), which EffectUnit.play hands to the plug-in block
by block, each at its own frame.

    from orvo_vst.midi import render_midi
    result = render_midi(unit, "song.mid", tail="auto")
    result.audio            # (outputs, frames) float32
"""
import os
from dataclasses import dataclass, field
from typing import List, Tuple

from ._events import EventList
from ._timeline import MidiTimeline, beat_positions, read_midi_file, timeline_of, write_midi_file

__all__ = ["EventList", "MidiRender", "MidiTimeline", "beat_positions", "read_midi_file", "render_midi", "timeline_of",
           "write_midi_file", "MAX_TAIL_SECONDS", "QUIET_SECONDS", "MIDI_EXTENSIONS", "is_midi_file"]

MAX_TAIL_SECONDS = 30.0  # an "auto" tail ends after this long even when not quiet
QUIET_SECONDS = 0.1      # an "auto" tail ends once every output stayed below -96 dBFS this long
MIDI_EXTENSIONS = (".mid", ".midi", ".smf", ".kar")


def is_midi_file(path):
    """True for a MIDI file: by its extension, else by its first bytes."""
    if os.path.splitext(os.fspath(path))[1].lower() in MIDI_EXTENSIONS:
        return True
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"MThd"
    except OSError:
        return False


@dataclass
class MidiRender:
    """What render_midi made."""

    audio: object                         # NumPy array (outputs, frames), float32
    sample_rate: float
    frames: int                           # frames of the music (the audio's length without its tail)
    tail_frames: int                      # frames rendered after it
    sent_events: List[Tuple[int, bytes]]  # events the plug-in sent: (sample position, bytes)
    warnings: List[str] = field(default_factory=list)


def _tail(tail, rate):
    """(most frames of tail, frames of quiet that end it early, 0: never)."""
    if tail is None or tail == "none":
        return 0, 0
    if tail == "auto":
        return int(round(MAX_TAIL_SECONDS * rate)), max(1, int(round(QUIET_SECONDS * rate)))
    if isinstance(tail, bool) or not isinstance(tail, (int, float)) or tail < 0:
        raise ValueError('tail must be "none", "auto" or seconds of 0 or more, not %r' % (tail,))
    return int(round(tail * rate)), 0


def render_midi(unit, midi, *, frames=None, tail="auto", bpm=None, time_unit="seconds",
                channels=None, warmup=0.0, block_size=None) -> MidiRender:
    """Renders `unit` (an instrument, or any unit that takes MIDI) playing `midi`: a MIDI
    file path, (seconds, bytes) pairs, mido messages (delta times in seconds) or note
    tuples (start, duration, pitch, velocity[, channel]); `time_unit="beats"` reads the
    times of a list as quarter notes at `bpm` (default 120).

    The music lasts until the file's end of track (a list: its last event), or
    `frames` when given (later events are cut, with a warning); there every held note
    gets its note-off and every pedal is released, then the tail follows: "none",
    seconds, or "auto" (up to the frame where every output has stayed below -96 dBFS
    for 0.1 s, counted frame by frame from the music's end: the same at any block
    size; at most 30 s). `warmup`
    seconds of silence run first and are not kept. Inputs of the unit get silence."""
    rate = unit.sample_rate
    timeline = timeline_of(midi, rate, bpm=bpm, time_unit=time_unit, channels=channels)
    warnings = list(timeline.warnings)
    length = timeline.end if frames is None else int(frames)
    most, quiet = _tail(tail, rate)
    audio, sent, info = unit.play(timeline.events, length, tail=most, quiet=quiet,
                                  warmup=int(round(warmup * rate)), tempo=timeline.tempo,
                                  block_size=block_size)
    if info["dropped"]:
        warnings.append("%s: %d events after the end at %.3f s were cut"
                        % (timeline.source, info["dropped"], length / rate))
    logger = getattr(unit, "logger", None)
    for text in warnings:
        if logger is not None:
            logger.warning(text)
    return MidiRender(audio, rate, length, info["tail"], sent, warnings)

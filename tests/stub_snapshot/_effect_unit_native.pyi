"""
The native part of orvo_vst.effect_unit: one loaded VST 2.x plug-in, bound to a host.
"""

import array
from collections.abc import Callable, Iterable, Sequence
import os
from typing import Any, Literal, overload

import numpy

import orvo_vst.effect_rack


class EffectUnit:
    """
    The native part of orvo_vst.effect_unit.EffectUnit: the loaded plug-in, its door,
    blocks and calls.
    """

    def __init__(self, host: orvo_vst.effect_rack.EffectRack, vst_path_lib: str | os.PathLike[str], sample_rate: float = 44100, block_size: int = 1024, max_channels: int = 16, self_buffers: bool = False, **kwargs: Any) -> None: ...

    @property
    def instance(self, /) -> int:
        """Address of the plug-in's record."""

    @property
    def host(self, /) -> orvo_vst.effect_rack.EffectRack | None:
        """
        The EffectRack that answers the plug-in's requests (None once the unit is closed).
        """

    @property
    def unique_id(self) -> int:
        """The plug-in's unique id (the record's uniqueID), as an int."""

    @property
    def shell_unique_id(self, /) -> int:
        """Shell ID given at construction (-1 when none)."""

    @property
    def version(self) -> int:
        """The plug-in's version (the record's version field)."""

    @property
    def name(self) -> str:
        """The plug-in's name (effGetEffectName)."""

    @property
    def vendor(self) -> str:
        """The plug-in's vendor (effGetVendorString)."""

    @property
    def product(self) -> str:
        """The plug-in's product name (effGetProductString)."""

    @property
    def flags(self) -> int:
        """The record's flags (effFlags...), read at each access."""

    @property
    def is_synth(self) -> bool:
        """True when the plug-in is an instrument (effFlagsIsSynth)."""

    @property
    def allows_double_precision(self) -> bool:
        """
        True when the plug-in processes float64 blocks (effFlagsCanDoubleReplacing).
        """

    @property
    def input_channels(self) -> int:
        """The plug-in's number of inputs (the record's numInputs)."""

    @property
    def output_channels(self) -> int:
        """The plug-in's number of outputs (the record's numOutputs)."""

    @property
    def programs_num(self) -> int:
        """The plug-in's number of programs (the record's numPrograms)."""

    @property
    def parameters_num(self) -> int:
        """The plug-in's number of parameters (the record's numParams)."""

    @property
    def path_to_lib(self, /) -> str | os.PathLike[str]:
        """The plug-in file as given at construction."""

    @property
    def in_buffers(self, /) -> Any:
        """
        Addresses of the unit's own input blocks (a list of int), or None without own buffers.
        """

    @property
    def out_buffers(self, /) -> Any:
        """
        Addresses of the unit's own output blocks (a list of int), or None without own buffers.
        """

    @overload
    def parameter_value(self, index: int = -1, name: str | None = None, normalized: bool = True, value: None = None, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> float:
        """
        Read (value=None) or write one parameter, found by index or, with index -1,
        by name. normalized=True writes value as the normalised value; False sets
        the parameter so that its display shows value (fullscale: display value at
        the far end of the range from zero; a value beyond the parameter's range
        leaves it at the end of the range, with a warning on the unit's logger).
        Returns the value read, None, or whether the display search succeeded.
        """
    @overload
    def parameter_value(self, index: int, name: str | None, normalized: Literal[True], value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> None:
        """Write the normalised value (0..1) of one parameter."""
    @overload
    def parameter_value(self, index: int = -1, name: str | None = None, normalized: Literal[True] = True, *, value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> None:
        """Write the normalised value (0..1) of one parameter."""
    @overload
    def parameter_value(self, index: int, name: str | None, normalized: Literal[False], value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> bool:
        """Set one parameter so that its display shows `value`; whether the search succeeded."""
    @overload
    def parameter_value(self, index: int = -1, name: str | None = None, *, normalized: Literal[False], value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> bool:
        """Set one parameter so that its display shows `value`; whether the search succeeded."""
    @overload
    def parameter_value(self, index: int = -1, name: str | None = None, *, normalized: bool, value: float, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') -> bool | None:
        """Write one parameter, normalised or by its display, as `normalized` says."""

    def parameter_name(self, index: int) -> str:
        """The parameter's name."""

    def parameter_display(self, index: int) -> str:
        """The parameter's value as the plug-in displays it."""

    def parameter_label(self, index: int) -> str:
        """The parameter's unit label."""

    def parameter_properties(self, index: int) -> dict[str, Any] | None:
        """
        The plug-in's properties record of the parameter as a dict, or None when
        the plug-in offers none.
        """

    @property
    def parameters_indexes_dict(self) -> dict:
        """Parameter name -> index (a repeated name maps to its last index)."""

    def info(self) -> str:
        """A multi-line summary of the plug-in and its parameters."""

    def process_replacing(self, input_channels: list[int], output_channels: list[int] | None, block_len: int) -> None:
        """
        Process block_len frames of float32 audio: lists of input and output block
        addresses, one per channel. A shorter input list is extended in place by
        repeating its addresses from the first. block_len 0 is a valid call that returns
        at once: the plug-in is not called and the output blocks are left as they are.
        """

    def process_double_replacing(self, input_channels: list[int], output_channels: list[int] | None, block_len: int) -> None:
        """
        process_replacing for float64 blocks (plug-ins with double precision); block_len 0
        returns at once without calling the plug-in.
        """

    def process_empty_block(self) -> bool:
        """
        Send the plug-in one block of 0 frames through processReplacing, inside the unit's
        door, with zeroed blocks of the unit's block size as its channels. The host itself
        never sends one (process_replacing with block_len 0 returns at once): this shows
        how the plug-in takes what another host may send. False, with nothing sent, when
        the plug-in has no processReplacing function.
        """

    def edit_open(self, window_pointer: int, gui_callback: Callable[..., object] | None = None, *, x_errors: str | None = 'log') -> None:
        """
        Open the plug-in's editor inside the native window `window_pointer` (an X11
        window id on Linux, an HWND on Windows). gui_callback(name, plugin, index,
        value, ptr, opt) is told about size requests and display updates.

        X protocol errors of the editor are logged (once per kind, at WARNING) instead
        of ending the process: during every editor call, and with x_errors='log'
        (the default) as long as the editor is open, also for errors its own threads
        raise; errors on display connections that no open editor uses go to the
        handler installed before (the caller's toolkit). x_errors='calls' catches
        them during editor calls only.

        Every editor call raises RuntimeError, before the plug-in is called, where no X
        display can be opened (DISPLAY unset or no server answering). Editor calls run
        on the host's plug-in thread, the one that also loads, opens and closes every
        plug-in; the caller waits for them.
        """

    def edit_get_rect(self) -> dict:
        """
        The editor's rectangle as {'top', 'left', 'bottom', 'right'}; zeros when the
        plug-in gives none.
        """

    def edit_close(self, window_pointer: int) -> None:
        """Close the plug-in's editor."""

    def edit_idle(self) -> None:
        """
        Give the editor idle time (effEditIdle); call it from the window's event loop.
        """

    def process(self, audio: numpy.ndarray, block_size: int | None = None, inputs: Sequence[int | None] | None = None, outputs: Sequence[int] | None = None, sidechain: numpy.ndarray | None = None, sidechain_inputs: Sequence[int] | None = None) -> numpy.ndarray:
        """
        orvo_vst.effect_unit.EffectUnit.process without automation: the array through the
        plug-in block by block, into a new array of the same dtype.
        """

    @property
    def latency(self) -> int:
        """
        Samples by which the plug-in delays its output (the record's initialDelay, read
        live: many plug-ins report it only after their first processed block).
        """

    @property
    def tail_size(self) -> int:
        """
        Samples of output after the input falls silent (effGetTailSize): 0 unknown,
        1 no tail, N samples.
        """

    def resume(self) -> None:
        """Switch the plug-in on before processing (effMainsChanged 1)."""

    def suspend(self) -> None:
        """
        Switch the plug-in off (effMainsChanged 0): processing is refused until resume().
        """

    def start_process(self) -> None:
        """Tell a resumed plug-in that processing calls follow (effStartProcess)."""

    def stop_process(self) -> None:
        """
        Tell the plug-in that no processing calls follow for now (effStopProcess).
        """

    @property
    def program(self) -> int:
        """
        The current program's number (effGetProgram). Setting it switches the
        plug-in (effBeginSetProgram, effSetProgram, effEndSetProgram) and checks
        the switch; a number outside 0..programs_num-1 is a ValueError.
        """

    @program.setter
    def program(self, value: int, /) -> None: ...

    def program_names(self) -> list:
        """
        The name of every program (effGetProgramNameIndexed; for a plug-in that does
        not answer it, each program is selected and its name read, and the current
        program is selected again).
        """

    @property
    def program_name(self) -> str:
        """
        The current program's name. A new name has at most 24 characters (UTF-8
        bytes); a longer one is a ValueError.
        """

    @program_name.setter
    def program_name(self, arg: str, /) -> None: ...

    def get_chunk(self, program: bool = False) -> bytes:
        """
        The plug-in's chunk as bytes (effGetChunk): the bank, or with program=True the
        current program. The plug-in's memory is copied at once. A plug-in without
        the chunk flag (effFlagsProgramChunks), a null pointer, a negative size or a
        chunk beyond 256 MB raise RuntimeError.
        A plug-in that was never resumed (effMainsChanged 1) is resumed and suspended
        again around the chunk request: JUCE builds serialise uninitialised fields
        otherwise. The unit still counts as never resumed afterwards.
        """

    def set_chunk(self, data: bytes | bytearray | memoryview, program: bool = False) -> None:
        """
        Give the plug-in a chunk (effSetChunk between effBeginSetProgram and
        effEndSetProgram): the bank, or with program=True the current program. The
        host keeps its copy of the bytes until the next chunk or until the plug-in
        is closed. RuntimeError for a plug-in without the chunk flag; ValueError for
        a chunk beyond 256 MB.
        """

    def get_state(self) -> bytes:
        """
        The plug-in's whole state as bytes: its bank chunk when it has the chunk flag,
        else every parameter's normalised value and the program number. The bytes
        carry the plug-in's unique id and version; set_state() takes them back.
        A plug-in that was never resumed (effMainsChanged 1) is resumed and suspended
        again around the chunk request: JUCE builds serialise uninitialised fields
        otherwise. The unit still counts as never resumed afterwards.
        """

    def set_state(self, data: bytes | bytearray | memoryview, force: bool = False) -> list[float]:
        """
        Load a state made by get_state(). A state of another plug-in (other unique id),
        with another parameter count, or with a value outside 0..1 (or NaN) is a
        ValueError naming what is wrong unless force=True; another
        version of the same plug-in is logged as a warning. Returns every parameter's
        normalised value read back afterwards: the values the plug-in accepted.
        """

    @property
    def is_instrument(self) -> bool:
        """True when the plug-in says it is an instrument (synth flag)."""

    @property
    def sample_rate(self) -> float:
        """
        The sample rate the plug-in was given at construction (effSetSampleRate).
        """

    @property
    def receives(self) -> list:
        """
        The can-do texts about receiving that the plug-in answers yes to
        ("receiveVstEvents", "receiveVstMidiEvent", "receiveVstTimeInfo").
        """

    def play(self, events: Iterable[tuple[int, bytes]], frames: int, end: int | None = None, tail: int = 0, quiet: int = 0, warmup: int = 0, tempo: Sequence[Sequence[float]] | None = None, block_size: int | None = None) -> tuple[numpy.ndarray, list[tuple[int, bytes]], dict[str, int]]:
        """
        Render `frames` frames (then at most `tail` more) of the unit fed with timed
        MIDI events: `events` is a list of (sample position, bytes) pairs, or an
        orvo_vst.midi.EventList (the same packed in buffers, taken in one copy). Each event
        reaches the plug-in in the block holding its position, at deltaFrames =
        position - block start. At `end` (default: frames) events at or after it are
        dropped and every held note and pedal is released. `quiet` > 0 stops the tail
        once every output stayed below -96 dBFS that many frames; `warmup` frames of
        silence run first (not kept); `tempo` rows (position, ppq, bpm, numerator,
        denominator, bar_ppq) drive the host's time record. Inputs get silence.
        Returns (array (outputs, frames) float32, events the plug-in sent as
        (sample position, bytes) pairs, {"dropped", "endings", "tail"}).
        """

def interpreter_callbacks() -> int:
    """
    How many plug-in requests (all units, since import) took the interpreter lock to be
    answered; a render whose hosts answer with the built-in host_callback adds none for
    the fixed requests (version, time, rates, sizes, can-do, names, automation).
    """

class StreamAutomation:
    """
    A unit's parameter automation for a render driven block by block from Python.
    """

    def __init__(self, unit: EffectUnit, lanes: Sequence[tuple[int, str, Any, Any] | tuple[int, str, numpy.ndarray]], control_interval: int) -> None: ...

    def limit(self, start: int, frames: int) -> int:
        """
        The most frames (1..frames) that may be processed from `start` before the next send.
        """

    def before_block(self, start: int, frames: int) -> None:
        """Sends what is due at `start`, through the unit's door."""

    def sent(self) -> tuple:
        """(positions, indexes, values) of every value sent so far."""

def read_midi(file: bytes, source: str, rate_numerator: int, rate_denominator: int, channels: int = 65535, max_seconds: int = 86400) -> tuple[array.array, array.array, bytearray, list[tuple[int, float, float, int, int, float]], int, int]:
    """
    A Standard MIDI File's bytes read at the sample rate rate_numerator / rate_denominator:
    (positions, ends, data) of its events (see orvo_vst.midi.EventList), its tempo rows
    (position, ppq, bpm, numerator, denominator, bar_ppq), the music's end and its note-ons;
    channels: bit c keeps the channel messages of MIDI channel c. ValueError, naming
    `source` and the track and event at fault, for a file that cannot be played or whose
    music lasts longer than max_seconds.
    """

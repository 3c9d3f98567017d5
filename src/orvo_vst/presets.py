"""VST 2.x preset files: .fxp (one program) and .fxb (a bank of programs).

    from orvo_vst.presets import load_preset, read_preset, save_preset

    save_preset(unit, "warm.fxp")         # the unit's current program
    load_preset(other_unit, "warm.fxp")   # into another instance of the plug-in
    print(read_preset("warm.fxp").describe())

Every file starts with the big-endian header

    "CcnK"  int32 byteSize (bytes after this field; 0 accepted on reading)
    magic   int32 format version, int32 fxID (unique id), int32 fxVersion

and holds one of four kinds:

    FxCk  program of parameters   int32 numParams, name[28], numParams float32
    FPCh  program chunk           int32 numParams, name[28], int32 size, size bytes
    FxBk  bank of programs        int32 numPrograms, int32 currentProgram (version 2),
                                  124 zero bytes, numPrograms FxCk programs
    FBCh  bank chunk              as FxBk up to the zero bytes, int32 size, size bytes

A file the plug-in cannot take is refused with PresetError before anything is
sent to the plug-in.
"""
import base64
import binascii
import math
import os
import struct
import tempfile
from dataclasses import dataclass, field

__all__ = ["PresetError", "Preset", "Program", "read_preset", "write_preset", "decode_preset",
           "encode_preset", "preset_from_unit", "save_preset", "load_preset", "apply_preset",
           "apply_entry_state", "MAX_CHUNK_BYTES"]

# Largest chunk taken from a file or given to a plug-in.
MAX_CHUNK_BYTES = 256 << 20
# Largest preset file read at all: a maximal chunk plus room for headers.
_MAX_FILE_BYTES = MAX_CHUNK_BYTES + (1 << 20)

PROGRAM_KINDS = ("FxCk", "FPCh")
BANK_KINDS = ("FxBk", "FBCh")
CHUNK_KINDS = ("FPCh", "FBCh")
_KIND_NAMES = {"FxCk": "program of parameters", "FPCh": "program chunk",
               "FxBk": "bank of parameter programs", "FBCh": "bank chunk"}

_NAME_BYTES = 28            # program name field of a file
_PLUGIN_NAME_BYTES = 24     # longest program name a plug-in keeps
_PROGRAM_HEADER = 56        # "CcnK" .. name
_BANK_HEADER = 156          # "CcnK" .. reserved bytes
_FLAG_PROGRAM_CHUNKS = 32   # effFlagsProgramChunks


class PresetError(ValueError):
    """A preset file that cannot be read, or that does not fit the plug-in."""


@dataclass
class Program:
    """One program of a bank of parameter programs."""

    name: str
    params: tuple


@dataclass
class Preset:
    """What a preset file holds. `kind` is its magic: "FxCk", "FPCh", "FxBk" or "FBCh"."""

    kind: str
    fx_id: int
    fx_version: int
    name: str = ""               # program kinds: the program's name
    params: tuple = ()           # FxCk: normalised values
    num_params: int = 0          # program kinds: parameter count in the header
    chunk: bytes = b""           # chunk kinds: the plug-in's chunk
    programs: tuple = ()         # FxBk: Program items
    num_programs: int = 0        # bank kinds: program count in the header
    current_program: int = 0     # bank kinds (format version 2)
    format_version: int = 1
    path: str = field(default="", compare=False)

    @property
    def is_bank(self):
        return self.kind in BANK_KINDS

    @property
    def is_chunk(self):
        return self.kind in CHUNK_KINDS

    @property
    def chunk_size(self):
        return len(self.chunk)

    def describe(self):
        """A few lines for people: kind, plug-in id and version, contents."""
        lines = ["kind: %s (%s)" % (self.kind, _KIND_NAMES[self.kind]),
                 "plug-in id: %s" % fourcc_text(self.fx_id),
                 "plug-in version: %d" % self.fx_version,
                 "format version: %d" % self.format_version]
        if self.is_bank:
            lines.append("programs: %d (current %d)" % (self.num_programs, self.current_program))
        else:
            lines.append("program name: %s" % self.name)
            lines.append("parameters: %d" % self.num_params)
        if self.is_chunk:
            lines.append("chunk size: %d bytes" % self.chunk_size)
        elif self.is_bank:
            for i, program in enumerate(self.programs):
                lines.append("  %d - %s (%d parameters)" % (i, program.name, len(program.params)))
                lines.extend("      %d - %.6f" % (k, value) for k, value in enumerate(program.params))
        else:
            for i, value in enumerate(self.params):
                lines.append("  %d - %.6f" % (i, value))
        return "\n".join(lines) + "\n"


def fourcc_text(value):
    """An id as a number and, when its four bytes are printable, as text: 1330664528 ('OStP')."""
    raw = struct.pack(">i", value)
    if all(32 <= b < 127 for b in raw):
        return "%d ('%s')" % (value, raw.decode("ascii"))
    return "%d" % value


# ---------------------------------------------------------------- reading


class _Reader:
    """Big-endian fields of one preset's bytes; every shortfall is a PresetError."""

    def __init__(self, data, source):
        self.data = data
        self.source = source
        self.pos = 0

    def fail(self, what):
        raise PresetError("%s: %s" % (self.source, what))

    def need(self, n, what):
        if n > len(self.data) - self.pos:
            self.fail("truncated: %s needs %d bytes at offset %d, the preset has %d"
                      % (what, n, self.pos, len(self.data)))

    def take(self, n, what):
        self.need(n, what)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def int32(self, what):
        return struct.unpack(">i", self.take(4, what))[0]

    def magic(self, what):
        return self.take(4, what).decode("latin-1")


def _name_from(raw):
    raw = raw.split(b"\0", 1)[0]
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("cp1252", errors="replace")


def _floats(reader, count, what):
    if count < 0:
        reader.fail("%s: negative parameter count %d" % (what, count))
    raw = reader.take(4 * count, "%s (%d parameters)" % (what, count))
    values = struct.unpack(">%df" % count, raw)
    for i, v in enumerate(values):
        if not math.isfinite(v):
            reader.fail("%s: parameter %d is not a finite number (%r)" % (what, i, v))
    return values


def _chunk(reader, what):
    size = reader.int32("%s size" % what)
    if size < 0:
        reader.fail("%s: negative chunk size %d" % (what, size))
    if size > MAX_CHUNK_BYTES:
        reader.fail("%s: a chunk of %d bytes is larger than the 256 MB accepted" % (what, size))
    left = len(reader.data) - reader.pos
    if size > left:
        reader.fail("%s of %d bytes is beyond the end of the preset (%d bytes left): the file is "
                    "truncated or the size is oversized" % (what, size, left))
    return reader.take(size, what)


def _header(reader, what):
    """"CcnK", byteSize and magic. A byteSize of 0 is accepted, as some hosts write it;
    any other must lie within the preset."""
    if reader.take(4, "%s header" % what) != b"CcnK":
        reader.fail("not a VST preset: %s does not start with 'CcnK'" % what)
    size = reader.int32("%s byteSize" % what)
    left = len(reader.data) - reader.pos
    if size < 0:
        reader.fail("%s: negative byteSize %d" % (what, size))
    if size > left:
        reader.fail("%s byteSize %d is beyond the end of the preset (%d bytes left): the file is "
                    "truncated or the size is oversized" % (what, size, left))
    magic = reader.magic("%s magic" % what)
    return magic


def _program(reader, what, expected_kinds):
    magic = _header(reader, what)
    if magic not in expected_kinds:
        _wrong_magic(reader, magic, what, expected_kinds)
    version = reader.int32("%s version" % what)
    fx_id = reader.int32("%s fxID" % what)
    fx_version = reader.int32("%s fxVersion" % what)
    num_params = reader.int32("%s parameter count" % what)
    name = _name_from(reader.take(_NAME_BYTES, "%s name" % what))
    preset = Preset(kind=magic, fx_id=fx_id, fx_version=fx_version, name=name,
                    num_params=num_params, format_version=version)
    if magic == "FxCk":
        preset.params = _floats(reader, num_params, what)
    else:
        if num_params < 0:
            reader.fail("%s: negative parameter count %d" % (what, num_params))
        preset.chunk = _chunk(reader, "%s chunk" % what)
    return preset


def _bank(reader, what):
    magic = _header(reader, what)
    version = reader.int32("%s version" % what)
    fx_id = reader.int32("%s fxID" % what)
    fx_version = reader.int32("%s fxVersion" % what)
    num_programs = reader.int32("%s program count" % what)
    current = reader.int32("%s current program" % what)
    reader.take(124, "%s reserved bytes" % what)
    if num_programs < 0:
        reader.fail("%s: negative program count %d" % (what, num_programs))
    preset = Preset(kind=magic, fx_id=fx_id, fx_version=fx_version, num_programs=num_programs,
                    current_program=current if version >= 2 else 0, format_version=version)
    if magic == "FBCh":
        preset.chunk = _chunk(reader, "%s chunk" % what)
    else:
        left = len(reader.data) - reader.pos
        if num_programs * _PROGRAM_HEADER > left:
            reader.fail("truncated: %s announces %d programs but only %d bytes follow"
                        % (what, num_programs, left))
        programs = []
        for i in range(num_programs):
            p = _program(reader, "program %d of the bank" % i, ("FxCk",))
            programs.append(Program(p.name, p.params))
        preset.programs = tuple(programs)
    return preset


def _wrong_magic(reader, magic, what, expected):
    reader.fail("wrong magic %r in %s: expected %s" % (magic, what, " or ".join(map(repr, expected))))


def decode_preset(data, source="<bytes>"):
    """The Preset that `data` holds; PresetError (naming `source`) when it holds none."""
    reader = _Reader(bytes(data), source)
    if not b"CcnK".startswith(reader.data[:4]) or not reader.data:
        reader.fail("not a VST preset (a .fxp/.fxb file starts with 'CcnK')")
    reader.need(12, "the header")
    magic = reader.data[8:12].decode("latin-1")
    if magic in PROGRAM_KINDS:
        preset = _program(reader, "the program", PROGRAM_KINDS)
    elif magic in BANK_KINDS:
        preset = _bank(reader, "the bank")
    else:
        _wrong_magic(reader, magic, "the header", PROGRAM_KINDS + BANK_KINDS)
    preset.path = source
    return preset


def read_preset(path):
    """Read a .fxp or .fxb file into a Preset; PresetError naming the file when it is not
    a preset or is damaged."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size > _MAX_FILE_BYTES:
                raise PresetError("%s: a file of %d bytes is larger than any preset accepted "
                                  "(chunks up to 256 MB)" % (path, size))
            data = f.read()
    except IsADirectoryError:
        raise PresetError("%s: is a folder, not a preset file" % path) from None
    return decode_preset(data, path)


# ---------------------------------------------------------------- writing


def _name_field(name):
    raw = name.encode("utf-8")[:_NAME_BYTES - 1]
    return raw + b"\0" * (_NAME_BYTES - len(raw))


def _with_header(magic, body):
    content = magic.encode("latin-1") + body
    return b"CcnK" + struct.pack(">i", len(content)) + content


def _encode_program(kind, fx_id, fx_version, name, params, num_params, chunk, version=1):
    body = struct.pack(">iiii", version, fx_id, fx_version, num_params) + _name_field(name)
    if kind == "FxCk":
        body += struct.pack(">%df" % len(params), *params)
    else:
        body += struct.pack(">i", len(chunk)) + bytes(chunk)
    return _with_header(kind, body)


def encode_preset(preset):
    """The bytes of a .fxp/.fxb file holding `preset` (byteSize computed)."""
    kind = preset.kind
    if kind not in _KIND_NAMES:
        raise PresetError("unknown preset kind %r: use one of %s" % (kind, ", ".join(_KIND_NAMES)))
    if len(preset.chunk) > MAX_CHUNK_BYTES:
        raise PresetError("a chunk of %d bytes is larger than the 256 MB accepted" % len(preset.chunk))
    if kind in PROGRAM_KINDS:
        count = len(preset.params) if kind == "FxCk" else preset.num_params
        return _encode_program(kind, preset.fx_id, preset.fx_version, preset.name, preset.params,
                               count, preset.chunk, preset.format_version)
    count = len(preset.programs) if kind == "FxBk" else preset.num_programs
    body = struct.pack(">iiiii", preset.format_version, preset.fx_id, preset.fx_version, count,
                       preset.current_program if preset.format_version >= 2 else 0) + bytes(124)
    if kind == "FxBk":
        body += b"".join(_encode_program("FxCk", preset.fx_id, preset.fx_version, p.name, p.params,
                                         len(p.params), b"") for p in preset.programs)
    else:
        body += struct.pack(">i", len(preset.chunk)) + bytes(preset.chunk)
    return _with_header(kind, body)


def write_preset(path, preset):
    """Write `preset` to `path` through a temporary file in the same folder.
    A replaced file keeps its mode; a new one gets what the umask allows."""
    from ._files import give_mode

    path = os.fspath(path)
    data = encode_preset(preset)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".%s." % os.path.basename(path), suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        give_mode(temporary, path)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------- plug-ins


def _has_chunks(unit):
    return bool(unit.flags & _FLAG_PROGRAM_CHUNKS)


def _wants_bank(path):
    """True for .fxb, False for .fxp, None for any other extension."""
    ext = os.path.splitext(os.fspath(path))[1].lower()
    return {".fxb": True, ".fxp": False}.get(ext)


def _read_parameters(unit):
    return tuple(unit.parameter_value(index=i) for i in range(unit.parameters_num))


def _write_parameters(unit, values):
    for i, value in enumerate(values[:unit.parameters_num]):
        unit.parameter_value(index=i, value=value)


def _program_name(unit):
    return unit.program_name if unit.programs_num > 0 else ""


def _set_program_name(unit, name):
    if name and unit.programs_num > 0:
        unit.program_name = name.encode("utf-8")[:_PLUGIN_NAME_BYTES].decode("utf-8", "ignore")


def preset_from_unit(unit, bank=False):
    """The unit's current program (or with bank=True its bank) as a Preset: a chunk kind
    when the plug-in keeps its state in a chunk, else its parameters."""
    fx_id, fx_version = unit.unique_id, unit.version
    if _has_chunks(unit):
        if bank:
            return Preset("FBCh", fx_id, fx_version, chunk=unit.get_chunk(program=False),
                          num_programs=unit.programs_num, current_program=unit.program,
                          format_version=2)
        return Preset("FPCh", fx_id, fx_version, name=_program_name(unit),
                      num_params=unit.parameters_num, chunk=unit.get_chunk(program=True))
    if not bank:
        params = _read_parameters(unit)
        return Preset("FxCk", fx_id, fx_version, name=_program_name(unit), params=params,
                      num_params=len(params))
    if unit.programs_num <= 0:
        programs = [Program(_program_name(unit), _read_parameters(unit))]
        current = 0
    else:
        # The current program first, as it is now (its edits may not survive a switch);
        # the others by switching to them; then the current one again, as it was.
        current = unit.program
        now = Program(unit.program_name, _read_parameters(unit))
        programs = []
        try:
            for i in range(unit.programs_num):
                if i == current:
                    programs.append(now)
                    continue
                unit.program = i
                programs.append(Program(unit.program_name, _read_parameters(unit)))
        finally:
            unit.program = current
            _write_parameters(unit, now.params)
    return Preset("FxBk", fx_id, fx_version, programs=tuple(programs), num_programs=len(programs),
                  current_program=current, format_version=2)


def save_preset(unit, path):
    """Save the unit's state to `path`: .fxp for its current program, .fxb for its bank
    (chunks when the plug-in keeps its state in one). Returns the Preset written."""
    bank = _wants_bank(path)
    if bank is None:
        raise PresetError("%s: a preset file name ends with .fxp (one program) or .fxb (a bank)"
                          % os.fspath(path))
    preset = preset_from_unit(unit, bank)
    write_preset(path, preset)
    preset.path = os.fspath(path)
    return preset


def _check_fits(unit, preset, force):
    """Everything that can be refused, before anything is sent to the plug-in."""
    where = preset.path or "<preset>"
    if preset.fx_id != unit.unique_id and not force:
        raise PresetError("%s: the preset is for the plug-in with id %s, not for %s (id %s): "
                          "pass force=True to load it anyway"
                          % (where, fourcc_text(preset.fx_id), unit.name, fourcc_text(unit.unique_id)))
    if preset.is_chunk and not _has_chunks(unit):
        raise PresetError("%s: the preset holds a chunk (%s), but %s keeps no chunk: it is a preset "
                          "of another plug-in" % (where, preset.kind, unit.name))
    if len(preset.chunk) > MAX_CHUNK_BYTES:
        raise PresetError("%s: a chunk of %d bytes is larger than the 256 MB accepted"
                          % (where, len(preset.chunk)))
    if not force:
        counts = ([len(preset.params)] if preset.kind == "FxCk" else
                  [len(p.params) for p in preset.programs] if preset.kind == "FxBk" else [])
        for count in counts:
            if count != unit.parameters_num:
                raise PresetError("%s: the preset has %d parameters, %s has %d: pass force=True to "
                                  "set the ones both have" % (where, count, unit.name, unit.parameters_num))
    if not force:
        _check_values(unit, preset, where)
    if preset.fx_version != unit.version:
        unit.logger.warning("%s: the preset was saved by version %d of %s, which is now version %d"
                            % (where, preset.fx_version, unit.name, unit.version))


def _check_values(unit, preset, where):
    """Normalised values lie in 0..1: anything else is a damaged preset."""
    programs = ([(None, preset.params)] if preset.kind == "FxCk" else
                list(enumerate(p.params for p in preset.programs)) if preset.kind == "FxBk" else [])
    for program, values in programs:
        for i, value in enumerate(values):
            if 0.0 <= value <= 1.0:
                continue
            name = " (%r)" % unit.parameter_name(i) if i < unit.parameters_num else ""
            raise PresetError("%s: %sparameter %d%s holds %g, outside the normalised range 0..1 (the file is "
                              "damaged): pass force=True to load it anyway"
                              % (where, "" if program is None else "program %d, " % program, i, name, value))


def apply_preset(unit, preset, force=False):
    """Give a Preset to the unit (see load_preset)."""
    _check_fits(unit, preset, force)
    if preset.kind == "FPCh":
        unit.set_chunk(preset.chunk, program=True)
    elif preset.kind == "FBCh":
        unit.set_chunk(preset.chunk, program=False)
    elif preset.kind == "FxCk":
        _set_program_name(unit, preset.name)
        _write_parameters(unit, preset.params)
    elif unit.programs_num <= 0:
        if preset.programs:
            chosen = preset.programs[min(max(preset.current_program, 0), len(preset.programs) - 1)]
            _write_parameters(unit, chosen.params)
    else:
        previous = unit.program
        for i, program in enumerate(preset.programs[:unit.programs_num]):
            unit.program = i
            _set_program_name(unit, program.name)
            _write_parameters(unit, program.params)
        wanted = preset.current_program if preset.format_version >= 2 else previous
        unit.program = wanted if 0 <= wanted < unit.programs_num else previous
    return preset


def load_preset(unit, path, force=False):
    """Load a .fxp or .fxb file into the unit; returns the Preset read.

    A .fxp file must hold a program and a .fxb file a bank. The preset's fxID must be the
    plug-in's unique id and its parameter count the plug-in's (else PresetError, unless
    force=True), and every normalised value must lie in 0..1 (else PresetError naming the
    parameter, unless force=True); a different fxVersion is logged as a warning on the unit's logger. A chunk
    preset needs a plug-in that keeps its state in a chunk. Nothing is sent to the plug-in
    when the file is refused."""
    preset = read_preset(path)
    bank = _wants_bank(path)
    if bank is not None and bank != preset.is_bank:
        raise PresetError("%s: the file holds a %s (%s), but a %s file must hold %s"
                          % (os.fspath(path), _KIND_NAMES[preset.kind], preset.kind,
                             ".fxb" if bank else ".fxp", "a bank" if bank else "one program"))
    return apply_preset(unit, preset, force)


# ---------------------------------------------------------------- jobs


def apply_entry_state(unit, entry, job_dir, name=None):
    """Apply the state keys of a chain entry to its freshly built unit, in this order:
    "preset" (a .fxp/.fxb path, relative to `job_dir` unless absolute), "state" (base64
    of EffectUnit.get_state()), "program" (a program number). Absent keys are skipped.
    Errors are PresetError naming the entry (`name`) and the key."""
    label = "chain entry %r" % name if name is not None else "chain entry"
    preset = entry.get("preset")
    if preset is not None:
        if not isinstance(preset, str):
            raise PresetError('%s: "preset" must be the path of a .fxp or .fxb file, not %r'
                              % (label, preset))
        path = preset if os.path.isabs(preset) else os.path.join(job_dir, preset)
        if not os.path.isfile(path):
            raise PresetError('%s: "preset" file not found: %s (a relative path starts at the '
                              "job file's folder)" % (label, path))
        try:
            load_preset(unit, path)
        except PresetError as exc:
            raise PresetError('%s: "preset": %s' % (label, exc)) from None
    state = entry.get("state")
    if state is not None:
        if not isinstance(state, str):
            raise PresetError('%s: "state" must be base64 text of EffectUnit.get_state(), not %r'
                              % (label, type(state).__name__))
        try:
            data = base64.b64decode(state, validate=True)
        except (binascii.Error, ValueError) as exc:
            raise PresetError('%s: "state" is not valid base64 (%s): give the base64 text of '
                              "EffectUnit.get_state()" % (label, exc)) from None
        try:
            unit.set_state(data)
        except ValueError as exc:
            raise PresetError('%s: "state": %s' % (label, exc)) from None
    program = entry.get("program")
    if program is not None:
        if isinstance(program, bool) or not isinstance(program, int):
            raise PresetError('%s: "program" must be a whole number, not %r' % (label, program))
        try:
            unit.program = program
        except ValueError as exc:
            raise PresetError('%s: "program": %s' % (label, exc)) from None

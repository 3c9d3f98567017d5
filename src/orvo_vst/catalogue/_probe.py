"""The probe's child side: ``python -m orvo_vst.catalogue._probe PLUGIN RESULT``.

Loads one plug-in file with EffectUnit, reads what the catalogue keeps about
it and writes one JSON object to RESULT (never to standard output, which the
plug-in may write to). The scanner runs this in a process of its own per
file, so a plug-in that crashes or hangs takes only this process down; when
the process dies before writing RESULT, the scanner knows why from its exit.
"""
import json
import os
import sys

from .. import _vst2

SAMPLE_RATE = 44100.0
BLOCK_SIZE = 512
# Channel-pointer slots of the probing unit: more than any plug-in reports.
MAX_CHANNELS = 1024
# Bounds on what one plug-in may make the probe read.
MAX_PROGRAMS = 1024
MAX_SUB_PLUGINS = 4096

_ELF_MAGIC = b"\x7fELF"

# Windows-1252 characters of the bytes 0x80..0x9f; the five bytes it leaves
# undefined keep their Latin-1 meaning, as the native text reader does.
_CP1252_HIGH = {c: bytes([c]).decode("cp1252", "ignore") or chr(c) for c in range(0x80, 0xA0)}


def decode_text(raw):
    """Plug-in text as the native side reads it: UTF-8, else Windows-1252."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return "".join(_CP1252_HIGH.get(b, chr(b)) for b in raw)


def four_characters(unique_id):
    """The four characters of a unique id, or None when any is not printable ASCII."""
    raw = (unique_id & 0xFFFFFFFF).to_bytes(4, "big")
    return raw.decode("ascii") if all(0x20 <= b < 0x7F for b in raw) else None


def load_failure(message):
    """(status, message) for an EffectUnitLoadException message."""
    if message.startswith("null pointer when obtaining an address of the entry function"):
        return "not-a-plugin", "no entry point: the file exports neither VSTPluginMain nor main"
    if message.startswith('VST "magic number" is wrong'):
        return "not-a-plugin", "the entry point returned a record with a wrong magic number"
    if message.startswith("Load the VST dll are failed"):
        return "error", "the entry point returned no plug-in (a null record)"
    return "error", message


class _Reader:
    """Dispatcher requests of the probe: numbers, and texts the plug-in writes
    into the unit's text area."""

    def __init__(self, unit):
        self.unit = unit

    def text(self, opcode, index=0):
        """(answer, text) of a request that writes a text into the area."""
        answer, raw = self.unit.dispatch_text(opcode, index)
        return answer, decode_text(raw)

    def value(self, opcode, index=0, value=0):
        return self.unit.dispatch(opcode, index, value)


def _latency(unit, reader):
    """The record's initialDelay after one block of silence (processing
    switched on around it); read from the record when the block fails."""
    import ctypes

    try:
        reader.value(_vst2.EFF_MAINS_CHANGED, value=1)
        try:
            unit.process_replacing(unit.in_buffers, unit.out_buffers, BLOCK_SIZE)
        finally:
            reader.value(_vst2.EFF_MAINS_CHANGED, value=0)
    except (RuntimeError, ValueError, IndexError):
        pass  # no processReplacing or an odd layout: the record's value as it is
    latency = getattr(unit, "latency", None)
    if latency is None:
        latency = ctypes.c_int32.from_address(unit.instance + _vst2.INITIAL_DELAY_OFFSET).value
    return latency


def describe(unit):
    """The catalogue's fields of an open unit."""
    reader = _Reader(unit)
    flags = unit.flags
    category = reader.value(_vst2.EFF_GET_PLUG_CATEGORY)
    programs = []
    for index in range(min(max(unit.programs_num, 0), MAX_PROGRAMS)):
        programs.append(reader.text(_vst2.EFF_GET_PROGRAM_NAME_INDEXED, index)[1])
    record = {
        "unique_id": unit.unique_id,
        "unique_id_text": four_characters(unit.unique_id),
        "name": unit.name,
        "vendor": unit.vendor,
        "product": unit.product,
        "vendor_version": reader.value(_vst2.EFF_GET_VENDOR_VERSION),
        "vst_version": reader.value(_vst2.EFF_GET_VST_VERSION),
        "category": (_vst2.CATEGORY_WORDS[category] if 0 <= category < len(_vst2.CATEGORY_WORDS)
                     else str(category)),
        "flags": [word for bit, word in _vst2.FLAG_WORDS if flags & bit],
        "inputs": unit.input_channels,
        "outputs": unit.output_channels,
        "parameters": [unit.parameter_name(i) for i in range(unit.parameters_num)],
        "programs": programs,
        "tail_size": reader.value(_vst2.EFF_GET_TAIL_SIZE),
        "shell": category == _vst2.CATEGORY_SHELL,
        "sub_plugins": [],
    }
    if record["shell"]:
        for _ in range(MAX_SUB_PLUGINS):
            sub_id, sub_name = reader.text(_vst2.EFF_SHELL_GET_NEXT_PLUGIN)
            if sub_id == 0:
                break
            sub_id = int(sub_id) & 0xFFFFFFFF
            sub_id = sub_id - (1 << 32) if sub_id >= 1 << 31 else sub_id
            record["sub_plugins"].append({"unique_id": sub_id, "unique_id_text": four_characters(sub_id),
                                          "name": sub_name})
    record["latency"] = _latency(unit, reader)
    return record


def probe(path):
    """Everything the catalogue records about the plug-in file at `path`."""
    try:
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError as exc:
        return {"status": "error", "message": "cannot read the file: %s" % exc}
    if head != _ELF_MAGIC:
        return {"status": "not-a-plugin", "message": "not an ELF shared object"}

    from ..effect_rack import EffectRack
    from ..effect_unit import EffectUnit
    from ..vst_exceptions import EffectUnitLoadException

    host = EffectRack(SAMPLE_RATE, BLOCK_SIZE, log_level="CRITICAL")
    try:
        unit = EffectUnit(host, path, SAMPLE_RATE, BLOCK_SIZE, max_channels=MAX_CHANNELS,
                          self_buffers=True, log_level="CRITICAL")
    except EffectUnitLoadException as exc:
        status, message = load_failure(str(exc))
        return {"status": status, "message": message}
    try:
        record = describe(unit)
    finally:
        del unit
    record.update(status="ok", message="")
    return record


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        print("usage: python -m orvo_vst.catalogue._probe PLUGIN RESULT", file=sys.stderr)
        return 2
    path, result = argv
    try:
        record = probe(path)
    except Exception as exc:  # reported as the file's status, whatever it was
        record = {"status": "error", "message": "%s: %s" % (type(exc).__name__, exc)}
    partial = result + ".part"
    with open(partial, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.replace(partial, result)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""orvo-vst info PLUGIN: describe a plug-in and its parameters."""
import os
import sys

from .._common import positive_int


def resolve(plugin, shell_uid):
    """(path, shell_uid) of PLUGIN: a path as it is (an existing file, or
    anything with a folder part or a .so suffix), else a name or unique id
    looked up in the catalogue (a shell's sub-plug-in brings its shell_uid
    unless one is given)."""
    if os.path.exists(plugin) or os.sep in plugin or plugin.endswith(".so"):
        return plugin, shell_uid
    from .. import catalogue

    record = catalogue.find(plugin)
    if shell_uid == -1 and record.shell_uid is not None:
        shell_uid = record.shell_uid
    return record.path, shell_uid


def run(args):
    from ..effect_rack import EffectRack
    from ..effect_unit import EffectUnit

    path, shell_uid = resolve(args.plugin, args.shell_uid)
    host = EffectRack(args.sample_rate, args.block_size)
    unit = EffectUnit(host, path, args.sample_rate, args.block_size, max_channels=64,
                      shell_uid=shell_uid, self_buffers=True)
    sys.stdout.write(unit.info())
    sys.stdout.write(midi_text(unit))
    sys.stdout.write(timing_text(unit, args.block_size))
    if args.programs:
        sys.stdout.write(programs_text(unit))


def midi_text(unit):
    """Whether the plug-in is an instrument and which events it says it receives."""
    receives = unit.receives
    return "instrument: %s\nreceives: %s\n" % ("yes" if unit.is_instrument else "no",
                                                ", ".join(receives) if receives else "nothing it names")


def timing_text(unit, block_size):
    """Latency (many plug-ins report it only once they have processed a block:
    read after one block of silence) and tail size."""
    if unit.output_channels > 0:
        try:
            unit.process_replacing(unit.in_buffers, unit.out_buffers, block_size)
        except (RuntimeError, ValueError):
            pass
    tail = unit.tail_size
    shown = {0: "unknown", 1: "none"}.get(tail, "%d samples" % tail)
    return "latency: %d samples (after one block of silence)\ntail size: %s\n" % (unit.latency, shown)


def programs_text(unit):
    """The plug-in's programs, one a line, the current one marked with '*'."""
    names = unit.program_names()
    if not names:
        return "programs: none\n"
    current = unit.program
    lines = ["programs:"] + ["%s %d - %s" % ("*" if i == current else " ", i, name)
                             for i, name in enumerate(names)]
    return "\n".join(lines) + "\n"


def register(sub):
    p = sub.add_parser("info", help="describe a plug-in and its parameters")
    p.add_argument("plugin", metavar="PLUGIN",
                   help="plug-in file, or a name or unique id (four characters or an integer) from "
                        "the catalogue (see 'orvo-vst list')")
    p.add_argument("--sample-rate", type=float, default=44100.0,
                   help="sample rate the plug-in is opened with (default 44100)")
    p.add_argument("--block-size", type=positive_int, default=1024,
                   help="block size the plug-in is opened with (default 1024)")
    p.add_argument("--programs", action="store_true",
                   help="also list the plug-in's programs (the current one marked with *)")
    p.add_argument("--shell-uid", type=int, default=-1, help="plug-in to pick inside a shell plug-in")
    p.set_defaults(func=run)

"""orvo-vst preset save|show: write a plug-in's state to a .fxp/.fxb file, describe one."""
import sys

from .._common import UserError


def _assignment(text, option):
    name, sep, value = text.rpartition("=")
    if not sep or not name:
        raise UserError("%s %r: write NAME=VALUE (e.g. %s \"Gain=0.5\")" % (option, text, option))
    try:
        return name, float(value)
    except ValueError:
        raise UserError("%s %r: %r is not a number" % (option, text, value)) from None


def _set(unit, text, option, normalized):
    name, value = _assignment(text, option)
    names = unit.parameters_indexes_dict
    if name not in names:
        from ..vst_exceptions import closest

        close = closest(name, names)
        raise UserError("%s %r: %s has no parameter %r; %s" % (
            option, text, unit.name, name, "did you mean %r? (names are exact, case included)" % close
            if close else "its parameters: %s" % ", ".join(map(repr, names))))
    if normalized:
        unit.parameter_value(name=name, value=value)
    elif not unit.parameter_value(name=name, normalized=False, value=value):
        raise UserError("%s %r: %s could not be set to show %s (it shows %r)"
                        % (option, text, name, value, unit.parameter_display(names[name])))


def run_save(args):
    from ..effect_rack import EffectRack
    from ..effect_unit import EffectUnit
    from ..presets import PresetError, save_preset

    from .info import resolve

    path, shell_uid = resolve(args.plugin, args.shell_uid)   # a file, or a name or id from the catalogue
    host = EffectRack(args.sample_rate, args.block_size)
    unit = EffectUnit(host, path, args.sample_rate, args.block_size, max_channels=64, shell_uid=shell_uid)
    try:
        if args.program is not None:
            try:
                unit.program = args.program
            except ValueError as exc:
                raise UserError("--program %d: %s" % (args.program, exc)) from None
        for text in args.param:
            _set(unit, text, "--param", True)
        for text in args.display:
            _set(unit, text, "--display", False)
        preset = save_preset(unit, args.output)
    except PresetError as exc:
        raise UserError(str(exc)) from None
    sys.stdout.write("%s: %s of %s\n" % (args.output, preset.kind, unit.name))


def run_show(args):
    from ..presets import PresetError, read_preset

    try:
        preset = read_preset(args.file)
    except FileNotFoundError:
        raise UserError("preset file not found: %s" % args.file) from None
    except PresetError as exc:
        raise UserError(str(exc)) from None
    sys.stdout.write(preset.describe())


def register(sub):
    p = sub.add_parser("preset", help="save a plug-in's state to a .fxp/.fxb file, or describe one",
                       description="Save a plug-in's state as a VST preset file, or describe a "
                                   "preset file.")
    actions = p.add_subparsers(dest="action", required=True, metavar="save|show",
                               help="save: write a preset file; show: describe one")

    save = actions.add_parser(
        "save", help="write a plug-in's state, after the given settings, to a .fxp or .fxb file",
        description="Load PLUGIN, apply --program, then every --param, then every --display, and "
                    "write its current program (.fxp) or its bank (.fxb). A plug-in that keeps its "
                    "state in a chunk is saved as a chunk (FPCh/FBCh), any other by its parameters "
                    "(FxCk/FxBk).")
    save.add_argument("plugin", metavar="PLUGIN",
                      help="plug-in file (.so), or a name or unique id (four characters or an integer) "
                           "from the catalogue (see 'orvo-vst list')")
    save.add_argument("output", metavar="OUT.fxp|OUT.fxb",
                      help="file to write: .fxp for the current program, .fxb for the bank")
    save.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                      help="set a parameter to a normalised value (0..1); may be repeated")
    save.add_argument("--display", action="append", default=[], metavar="NAME=VALUE",
                      help="set a parameter so that the plug-in displays VALUE (e.g. \"Threshold=-12\"); "
                           "may be repeated")
    save.add_argument("--program", type=int, metavar="N", help="switch to program N first")
    save.add_argument("--sample-rate", type=float, default=44100.0, help="sample rate given to the plug-in")
    save.add_argument("--block-size", type=int, default=1024, help="block size given to the plug-in")
    save.add_argument("--shell-uid", type=int, default=-1, help="plug-in to pick inside a shell plug-in")
    save.set_defaults(func=run_save)

    show = actions.add_parser("show", help="describe a .fxp or .fxb file",
                              description="Print a preset file's kind, plug-in id and version, "
                                          "program names and parameter values or chunk size.")
    show.add_argument("file", help="the .fxp or .fxb file")
    show.set_defaults(func=run_show)

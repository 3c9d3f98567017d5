"""Command line of orvo_vst: ``orvo-vst`` or ``python -m orvo_vst``.

    orvo-vst render JOB INPUT OUTPUT   render INPUT through the job's chain
    orvo-vst sweep DESCRIPTION         render a dataset item by item (--describe PLUGIN: a starting one)
    orvo-vst info PLUGIN               describe a plug-in (a file, or a name or id from the catalogue)
    orvo-vst scan [DIR...]             probe plug-in files into the catalogue
    orvo-vst list [FILTER]             list the catalogued plug-ins
    orvo-vst validate PLUGIN...        check plug-ins in child processes; the verdict is catalogued
    orvo-vst preset save|show ...      write a plug-in's state to a .fxp/.fxb file, describe one
    orvo-vst measure FILE...           loudness (LUFS), true peak, RMS and job level of audio files
    orvo-vst demo [FOLDER]             normalise a generated signal with the bundled limiter
    orvo-vst help job                  the job file format

Each subcommand lives in its own module of ``orvo_vst.commands``. The global
options (--log-level, --strict) are accepted before or after the subcommand.
"""
import argparse
import importlib
import logging
import sys

from ._common import LIMITER_KEY, UserError, bundled_limiter_path  # noqa: F401 (public helpers)
from .commands import NAMES

__all__ = ["main", "build_parser", "bundled_limiter_path"]

LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR")


def _configure_logging(level):
    logging.basicConfig(stream=sys.stderr, level=level, format="%(levelname)s: %(message)s")


def _add_global_options(parser, top):
    """--log-level and --strict. On a subcommand they default to SUPPRESS, so
    that, given before the subcommand, they are not reset by it."""
    default = (lambda value: value) if top else (lambda value: argparse.SUPPRESS)
    options = (
        (("--log-level",), dict(default=default(None), type=str.upper, choices=LEVELS,
                               help="least important log messages shown (default WARNING; "
                                    "INFO for render and demo)")),
        (("--strict",), dict(action="store_true", default=default(False),
                            help="treat a job's warnings (unknown keys) as errors")),
    )
    for flags, kwargs in options:
        try:
            parser.add_argument(*flags, **kwargs)
        except argparse.ArgumentError:  # the subcommand has an option of that name itself
            pass


def _version():
    from . import __version__

    return __version__


def build_parser(only=None):
    """The command line's parser; `only`: the one subcommand to register (a
    command runs with its own parser alone, without building the others')."""
    parser = argparse.ArgumentParser(prog="orvo-vst", description="Offline host for VST 2.x plug-ins.",
                                     epilog="`orvo-vst help job` shows the job file format; "
                                            "`orvo-vst COMMAND --help` explains one command.")
    parser.add_argument("--version", action="version", version="%(prog)s " + _version(),
                        help="print the version of orvo_vst and exit")
    _add_global_options(parser, top=True)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                title="commands", help="what to do (each has its own --help)")
    for name in (NAMES if only is None else (only,)):
        importlib.import_module(".commands." + name, __package__).register(sub)
    seen = set()
    for subparser in sub.choices.values():
        if id(subparser) not in seen:
            seen.add(id(subparser))
            _add_global_options(subparser, top=False)
    return parser


_JOB_FORMAT_HINT = "the job file format: `orvo-vst help job`"
_DUAL_MONO_HINT = ('to run one instance of that plug-in per channel, add "dual_mono": true to its entry; '
                   'or give "inputs", the channels it takes')


def _describe(exc):
    """One line for a failure the user can act on, or None for a real bug."""
    import json

    from .render import ClipError, OutputError
    from ._sndfile import AudioFileError
    from .features import FeatureUnavailable
    from .jobfile import JobError
    from .vst_exceptions import EffectRackChainException, EffectUnitLoadException, VST_ChainWorkException

    if isinstance(exc, JobError):
        return "%s\n(%s)" % (exc, _JOB_FORMAT_HINT)
    if isinstance(exc, (UserError, OutputError, ClipError, FeatureUnavailable)):
        return str(exc)
    if isinstance(exc, (EffectUnitLoadException, VST_ChainWorkException, EffectRackChainException)):
        if " has INPUT channels count [" in str(exc):
            return "%s\n(%s)" % (exc, _DUAL_MONO_HINT)
        return str(exc)
    if isinstance(exc, json.JSONDecodeError):
        return "the job file is not valid JSON: %s" % exc
    if isinstance(exc, KeyError):
        return ("the job names something that does not exist (a missing job key or an unknown "
                "parameter name): %s; `orvo-vst info PLUGIN` lists a plug-in's parameter names"
                % exc)
    if isinstance(exc, AssertionError):
        return "invalid plug-in entry in the job%s" % (": %s" % exc if str(exc) else
                                                        " (check path, shell_uid, max_channels 1..15, params)")
    soundfile = sys.modules.get("soundfile")   # an error of soundfile's only when something imported it
    if isinstance(exc, (OSError, AudioFileError)) or (
            soundfile is not None and isinstance(exc, getattr(soundfile, "LibsndfileError", ()))):
        return str(exc)
    if isinstance(exc, (TypeError, ValueError, AttributeError)):
        return "invalid job or audio: %s" % exc
    return None


def _command_of(argv):
    """The subcommand `argv` runs, when it can be parsed by that command's
    parser alone; None for the top level's own options (--help, --version)."""
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--log-level":
            i += 2
        elif arg == "--strict" or arg.startswith("--log-level="):
            i += 1
        else:
            return arg if arg in NAMES else None
    return None


# Exit code of a command ended by SIGTERM (128 + the signal's number, as shells report it).
TERMINATED = 143


class _Termination:
    """While a command runs: SIGTERM (sent by kill, timeout, systemd, CI
    runners) ends it as Ctrl-C does, through the SIGINT handler in place
    when it arrives (KeyboardInterrupt, or a batch's own note), so that a
    render removes its temporary output and a batch stops and reports its
    files in flight. Only a SIGTERM left at its default is taken over, and
    only in the main thread; the previous handler is put back afterwards."""

    def __init__(self):
        self.seen = False
        self.previous = None

    def __enter__(self):
        import signal
        import threading

        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            self.previous = signal.signal(signal.SIGTERM, self._terminate)
        return self

    def __exit__(self, *exc):
        import signal

        if self.previous is not None:
            signal.signal(signal.SIGTERM, self.previous)

    def _terminate(self, signum, frame):
        import signal

        self.seen = True
        handler = signal.getsignal(signal.SIGINT)
        if callable(handler):
            handler(signal.SIGINT, frame)   # the default one raises KeyboardInterrupt
        else:
            raise KeyboardInterrupt   # Ctrl-C is ignored (a background job), SIGTERM is not


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = build_parser(_command_of(argv))
    args = parser.parse_args(argv)
    if args.log_level is None:
        args.log_level = getattr(args, "default_log_level", "WARNING")
    _configure_logging(args.log_level)
    with _Termination() as termination:
        code = _run(args, termination)
    return TERMINATED if termination.seen and code == 130 else code


def _run(args, termination):
    """The command's exit code; a failure the user can act on in one line."""
    try:
        code = args.func(args)
    except KeyboardInterrupt:
        print("orvo-vst: %s" % ("terminated (SIGTERM)" if termination.seen else "interrupted"), file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of the output went away (`orvo-vst info X | head`): stop
        # quietly, as other tools do, and let nothing more reach the pipe.
        import os

        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141
    except Exception as exc:
        message = _describe(exc)
        if message is None:
            raise
        print("orvo-vst: error: %s" % message, file=sys.stderr)
        return 1
    return 0 if code is None else code

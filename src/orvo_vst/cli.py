"""Command line of orvo_vst: ``orvo-vst`` or ``python -m orvo_vst``.

    orvo-vst render JOB INPUT OUTPUT   render INPUT through the job's chain
    orvo-vst info PLUGIN               describe a plug-in and its parameters
    orvo-vst measure FILE              RMS and peak level of an audio file
    orvo-vst demo [FOLDER]             normalise a generated signal with the bundled limiter
"""
import argparse
import json
import logging
import os
import sys

__all__ = ["main", "bundled_limiter_path"]

LIMITER_KEY = "FabFilter Pro-L 2 (0)"


class UserError(Exception):
    """A mistake in what the user asked for: reported in one line."""


def bundled_limiter_path():
    """Path of the example limiter plug-in installed with the package."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "plugins", "orvo_limiter.so")


def _configure_logging(level):
    logging.basicConfig(stream=sys.stderr, level=level, format="%(levelname)s: %(message)s")


def _progress_bar(enabled):
    """A progress callable for RenderJob drawing a tqdm bar on stderr, or None."""
    if not enabled or not sys.stderr.isatty():
        return None, None
    from tqdm import tqdm

    bar = tqdm(unit="frames", unit_scale=True, file=sys.stderr, leave=False)

    def update(done, total):
        if total is not None and total >= 0 and bar.total != total:
            bar.total = total
        bar.update(done - bar.n)

    return update, bar


def _render(job, infile, outfile, block_size, log_level, progress=True):
    from .render_job import RenderJob

    for path, what in ((job, "job file"), (infile, "input file")):
        if not os.path.isfile(path):
            raise UserError("%s not found: %s" % (what, path))
    folder = os.path.dirname(os.path.abspath(outfile))
    if not os.path.isdir(folder):
        raise UserError("output folder does not exist: %s" % folder)
    callback, bar = _progress_bar(progress)
    runner = RenderJob(block_size, log_level=log_level, progress=callback,
                       logger=logging.getLogger("orvo_vst.render"))
    runner.logger.setLevel(log_level)
    try:
        runner.procces_file(job, infile, outfile)
    finally:
        if bar is not None:
            bar.close()


def _measure(path):
    from .render_job import RenderJob

    if not os.path.isfile(path):
        raise UserError("audio file not found: %s" % path)
    return RenderJob().rms_peak_measurment(path)


def _print_levels(label, levels):
    rms, rms_db, peak, peak_db = levels
    print("%-7s RMS %7.2f dB (%.6f)   peak %7.2f dB (%.6f)" % (label, rms_db, rms, peak_db, peak))


def cmd_render(args):
    _render(args.job, args.input, args.output, args.block_size, args.log_level, not args.no_progress)
    print("rendered %s -> %s" % (args.input, args.output))


def cmd_info(args):
    from .effect_rack import EffectRack
    from .effect_unit import EffectUnit

    host = EffectRack(args.sample_rate, args.block_size)
    unit = EffectUnit(host, args.plugin, args.sample_rate, args.block_size, max_channels=64,
                      shell_uid=args.shell_uid)
    sys.stdout.write(unit.info())


def cmd_measure(args):
    _print_levels("level", _measure(args.file))


def write_demo(folder, seconds=8.0, samplerate=44100):
    """Write a quiet test signal and a normalising job using the bundled
    limiter into `folder`; return (job, input, output) paths."""
    import numpy as np
    import soundfile as sf

    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(7)
    t = np.arange(int(seconds * samplerate)) / samplerate
    tone = sum(a * np.sin(2 * np.pi * f * t) for f, a in ((110, 0.5), (220, 0.3), (330, 0.2), (440, 0.1)))
    beat = (np.sin(2 * np.pi * 2 * t) > 0.6) * rng.normal(0, 0.8, t.size)
    mono = 0.04 * (tone + beat)
    signal = np.stack([mono, np.roll(mono, 300)], axis=1)
    infile = os.path.join(folder, "demo_input.wav")
    sf.write(infile, signal, samplerate, subtype="PCM_24")
    job = {
        "normalize": {"enable": True, "target_rms": -14.0, "error_db": 0.5},
        "plugins_list": {
            LIMITER_KEY: {
                "path": bundled_limiter_path(),
                "max_channels": 2,
                "params": {
                    "Bypass": {"value": 1.0},
                    "Gain": {"value": 0.0},
                    "Output Level": {"value": 1.0},
                },
            }
        },
    }
    job_path = os.path.join(folder, "demo_job.json")
    with open(job_path, "w") as f:
        json.dump(job, f, indent=2)
    return job_path, infile, os.path.join(folder, "demo_output.wav")


def cmd_demo(args):
    job, infile, outfile = write_demo(args.folder)
    print("job:    %s" % job)
    before = _measure(infile)
    _render(job, infile, outfile, 1024, args.log_level, progress=True)
    after = _measure(outfile)
    _print_levels("input", before)
    _print_levels("output", after)
    print("target  RMS %7.2f dB (+/- 0.50): moved %+.2f dB toward it"
          % (-14.0, abs(before[1] + 14.0) - abs(after[1] + 14.0)))
    print("output: %s" % outfile)


def build_parser():
    parser = argparse.ArgumentParser(prog="orvo-vst", description="Offline host for VST 2.x plug-ins.")
    parser.add_argument("--log-level", default="WARNING",
                        choices=["DEBUG", "INFO", "WARNING", "ERROR"], help="log level (default WARNING)")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("render", help="render INPUT through the chain of JOB into OUTPUT")
    p.add_argument("job")
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--block-size", type=int, default=1024, help="frames per block (default 1024)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    p.set_defaults(func=cmd_render)

    p = sub.add_parser("info", help="describe a plug-in and its parameters")
    p.add_argument("plugin")
    p.add_argument("--sample-rate", type=float, default=44100.0)
    p.add_argument("--block-size", type=int, default=1024)
    p.add_argument("--shell-uid", type=int, default=-1, help="plug-in to pick inside a shell plug-in")
    p.set_defaults(func=cmd_info)

    p = sub.add_parser("measure", help="RMS and peak level of an audio file")
    p.add_argument("file")
    p.set_defaults(func=cmd_measure)

    p = sub.add_parser("demo", help="normalise a generated signal with the bundled limiter")
    p.add_argument("folder", nargs="?", default="orvo-demo")
    p.set_defaults(func=cmd_demo)
    return parser


def _describe(exc):
    """One line for a failure the user can act on, or None for a real bug."""
    import soundfile

    from .vst_exceptions import EffectRackChainException, EffectUnitLoadException, VST_ChainWorkException

    if isinstance(exc, UserError):
        return str(exc)
    if isinstance(exc, (EffectUnitLoadException, VST_ChainWorkException, EffectRackChainException)):
        return str(exc)
    if isinstance(exc, json.JSONDecodeError):
        return "the job file is not valid JSON: %s" % exc
    if isinstance(exc, KeyError):
        return ("the job names something that does not exist (a missing job key or an unknown "
                "parameter name): %s" % exc)
    if isinstance(exc, AssertionError):
        return "invalid plug-in entry in the job%s" % (": %s" % exc if str(exc) else
                                                        " (check path, shell_uid, max_channels 1..15, params)")
    if isinstance(exc, (OSError, soundfile.LibsndfileError)):
        return str(exc)
    if isinstance(exc, (TypeError, ValueError, AttributeError)):
        return "invalid job or audio: %s" % exc
    return None


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    _configure_logging(args.log_level)
    if args.command in ("render", "demo") and args.log_level == "WARNING":
        args.log_level = "INFO"
        logging.getLogger().setLevel(logging.INFO)
    try:
        args.func(args)
    except KeyboardInterrupt:
        print("orvo-vst: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:
        message = _describe(exc)
        if message is None:
            raise
        print("orvo-vst: error: %s" % message, file=sys.stderr)
        return 1
    return 0

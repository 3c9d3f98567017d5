"""orvo-vst render JOB INPUT OUTPUT: render INPUT through the job's chain."""
import argparse
import logging
import os
import sys
import textwrap

from .._common import UserError, existing_file, number_type, positive_int, progress_with_logs
from ..jobfile import DITHERS, MAX_TAIL_SECONDS, ON_CLIP, explain_error

log = logging.getLogger("orvo_vst.render")


def check_job(job_path, strict=False):
    """The job (a jobfile.Job), read and checked once with every check that
    needs no plug-in: JSON, the job format (warnings logged, errors raised as
    JobError) and each entry's test, whose message is given the entry's key."""
    from .. import jobfile

    job = jobfile.read(job_path, strict=strict, logger=log)
    for entry in job.entries:
        if "path" not in entry.raw and entry.plugin is not None:
            continue  # found by name in the catalogue when the chain is built
        fault = jobfile.entry_fault(entry.raw)
        if fault is not None:
            raise UserError(jobfile.describe_entry_error(entry.key, AssertionError(fault[1]), entry.raw))
    return job


def check_output(infile, outfile, in_place=False, force=False, output_rate=None, subtype=None):
    """The path to write (links followed) once the output passed every check
    that needs no rendering; logs a change of sample subtype at INFO. A
    read-only output (or input, with in_place) is refused unless `force`.
    `output_rate`: the output's rate when it is not the input's; `subtype`:
    the output's subtype asked for (None: the input's)."""
    from .. import _sndfile
    from .._files import read_only
    from ..render import output_format, resolve_output

    real = resolve_output(infile, outfile, in_place=in_place)
    if read_only(real) and not force:
        raise UserError("output %s is read-only: make it writable (chmod u+w), or pass --force to "
                        "replace it anyway (its mode is kept)" % outfile)
    from ..midi import is_midi_file

    if is_midi_file(infile):
        return real  # its rate and channels are known once the chain is built
    try:
        info = _sndfile.info(infile)
    except _sndfile.AudioFileError as exc:
        raise UserError("input %s cannot be read as audio (%s): give an audio file"
                        % (infile, getattr(exc, "error_string", None) or exc)) from exc
    named = real if os.path.islink(outfile) else outfile  # messages name what the user typed
    note = output_format(named, info.subtype, channels=info.channels,
                         samplerate=output_rate or info.samplerate, wanted=subtype)[2]
    if note:
        log.info(note)
    return real


def render_file(job, infile, outfile, block_size, log_level, progress=True, strict=False,
                in_place=False, options=None, accept_truncated=False, force=False, automation_out=None):
    """Check everything that can be checked without a plug-in, then render
    (after deleting the temporary files that killed renders left for this
    output). `options`: the render options given on the command line (they
    win over the job file's "render" keys). `automation_out`: a .csv or .npz
    file that receives every automated value sent, with its sample position.
    Returns False when a loudness target stayed missed."""
    existing_file(job, "job file", "a job file (.json)")
    existing_file(infile, "input file", "one audio file")
    parsed = check_job(job, strict=strict).with_render(options)
    if automation_out is not None and os.path.splitext(automation_out)[1].lower() not in (".csv", ".npz"):
        raise UserError("--automation-out %s: give a file name ending in .csv or .npz" % automation_out)
    real_out = check_output(infile, outfile, in_place=in_place, force=force, output_rate=parsed.render.output_rate,
                            subtype=parsed.render.subtype)
    from ..render import refuse_read_output

    refuse_read_output(parsed.raw, os.path.dirname(os.path.abspath(job)), outfile)
    from .._files import remove_stale_partials
    from ..render_job import RenderJob

    remove_stale_partials([real_out])

    with progress_with_logs(progress) as callback:
        runner = RenderJob(block_size, log_level=log_level, progress=callback, logger=log,
                           strict=strict, accept_truncated=accept_truncated,
                           keep_automation=automation_out is not None, **(options or {}))
        runner.logger.setLevel(log_level)
        try:
            done = runner.procces_file(parsed, infile, real_out)
        except Exception as exc:
            better = explain_error(exc, parsed.raw)
            if better is None:
                raise
            raise better from exc
    if automation_out is not None:
        from ..automation import write_sent

        write_sent(automation_out, done.automation, done.sample_rate)
        log.info("automation sent: %d values written to %s"
                 % (sum(len(row[3]) for row in done.automation), automation_out))
    return not done.normalisation_missed


def render_options(args):
    """The render options the command line's flags give (only those given:
    each wins over the job's key of the same name)."""
    options = {}
    if args.no_latency_compensation:
        options["compensate_latency"] = False
    if args.activate:
        options["activate"] = True
    if args.tail is not None:
        options["tail"] = args.tail
    if args.bpm is not None:
        options["bpm"] = args.bpm
    if args.output_rate is not None:
        options["output_rate"] = args.output_rate
    options.update(output_options(args))
    return options


def output_options(args):
    """The render options --subtype, --dither and --on-clip give (only those given)."""
    return {key: getattr(args, key) for key in ("subtype", "dither", "on_clip") if getattr(args, key, None) is not None}


def add_output_options(p):
    """--subtype, --dither and --on-clip (render and batch)."""
    p.add_argument("--subtype", type=str.upper, default=None, metavar="SUBTYPE",
                   help="sample format of the output: PCM_16, PCM_24, PCM_32, FLOAT, ... (default: the "
                        "input's, or the container's usual one when it cannot hold it); wins over the "
                        "job's \"render\" › subtype")
    p.add_argument("--dither", choices=DITHERS, default=None,
                   help="TPDF dither at the conversion to an integer output of 24 bits or fewer "
                        "(default none)")
    p.add_argument("--on-clip", dest="on_clip", choices=ON_CLIP, default=None,
                   help="output samples at or beyond full scale: warn (default) or fail the render, "
                        "leaving no output")


_tail_seconds = number_type(float, lambda s: 0 <= s <= MAX_TAIL_SECONDS,
                            "a tail is 0 to %d seconds (a day), not %%r" % MAX_TAIL_SECONDS,
                            "give none, auto or a number of seconds, not %r")


def tail_value(text):
    """--tail: none, auto or seconds."""
    return text if text in ("none", "auto") else _tail_seconds(text)


bpm_value = number_type(float, lambda bpm: 0 < bpm < float("inf"),
                        "a tempo is above 0 beats per minute, not %r",
                        "give a tempo in beats per minute, not %r")


def run(args):
    reached = render_file(args.job, args.input, args.output, args.block_size, args.log_level,
                          not args.no_progress, strict=args.strict, in_place=args.in_place,
                          options=render_options(args), accept_truncated=args.accept_truncated,
                          force=args.force, automation_out=args.automation_out)
    print("rendered %s -> %s" % (args.input, args.output))
    if not reached:
        print("orvo-vst: the output misses the job's loudness target or true-peak ceiling (see the warning "
              "above)",
              file=sys.stderr)
        return 3


class _Deferred:
    """A help text made only when help is shown (the job reference takes
    longer to build than a short render takes): what argparse's raw
    description formatter asks of a text."""

    def __init__(self, make):
        self.make = make

    def __str__(self):
        return self.make()

    def __contains__(self, part):
        return part in str(self)

    def splitlines(self, keepends=False):
        return str(self).splitlines(keepends)


def register(sub):
    from ..jobfile import reference

    p = sub.add_parser(
        "render", help="render INPUT through the chain of JOB into OUTPUT",
        description=textwrap.fill(
            "Render INPUT through the chain of plug-ins that the job file JOB describes "
            "(normalising first when the job asks for it) and write OUTPUT. The job, the plug-in "
            "entries and the output are checked before any plug-in is loaded. An option given here "
            "wins over the job's \"render\" key of the same name.", 78),
        epilog=_Deferred(reference), formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("job", metavar="JOB",
                   help="job file (JSON): the chain of plug-ins and their settings; the format "
                        "follows below (also `orvo-vst help job`)")
    p.add_argument("input", metavar="INPUT", help="audio file to render (any format libsndfile reads)")
    p.add_argument("output", metavar="OUTPUT",
                   help="audio file to write; its extension picks the format (.wav, .flac, .ogg, "
                        ".mp3, ...). It is written under a temporary name and renamed when the "
                        "render succeeded; a symbolic link is followed (the file it points to is "
                        "replaced)")
    p.add_argument("--block-size", type=positive_int, default=1024, metavar="N",
                   help="frames per block handed to the plug-ins (at least 1; default 1024)")
    p.add_argument("--no-latency-compensation", action="store_true",
                   help="keep the delay the plug-ins report (by default the output is shifted back "
                        "so that it lines up with the input and has its length)")
    p.add_argument("--tail", type=tail_value, default=None, metavar="none|auto|SECONDS",
                   help="what follows the input's end: nothing (default), the plug-ins' reported "
                        "tail or until the output falls silent (auto, at most 30 s), or SECONDS")
    p.add_argument("--bpm", type=bpm_value, default=None, metavar="BPM",
                   help="tempo reported to plug-ins that ask for the transport (default: none)")
    p.add_argument("--output-rate", type=positive_int, default=None, metavar="HZ",
                   help="sample rate of OUTPUT: the chain's output is converted to it (default: the "
                        "job's \"render\" › output_rate, else the input's rate; the job may also set "
                        "process_rate and src_quality)")
    p.add_argument("--activate", action="store_true",
                   help="resume and start every plug-in before the first block, stop and suspend "
                        "it after the last")
    p.add_argument("--automation-out", default=None, metavar="FILE.csv|FILE.npz",
                   help="write every automated parameter value sent to the plug-ins, with its sample "
                        "position (columns entry, parameter, index, position, seconds, value)")
    add_output_options(p)
    p.add_argument("--no-progress", action="store_true", help="draw no progress bar")
    p.add_argument("--accept-truncated", action="store_true",
                   help="render an input that ends before the frames its header announces (a damaged "
                        "or cut compressed file) with a warning naming both counts, instead of failing")
    p.add_argument("--in-place", action="store_true",
                   help="allow OUTPUT to be INPUT itself (replaced only when the render succeeded)")
    p.add_argument("--force", action="store_true",
                   help="replace OUTPUT even when it is read-only (its mode is kept)")
    p.set_defaults(func=run, default_log_level="INFO")

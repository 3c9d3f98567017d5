"""The job side of a render: the render options a RenderJob and a job's
"render" section give, the RenderResult a render answers with, and the files
a job reads besides its input (which its output may not replace).

A render itself is a JobRender (render/_render.py); RenderJob
(orvo_vst.render_job) makes one per render.
"""
import dataclasses
import os

from ._clips import ClipError

__all__ = ["LIMITER_KEY", "ClipError", "RenderResult", "render_defaults", "render_options", "files_read",
           "refuse_read_output", "run_parsed_job"]


def __getattr__(name):
    # The job format's names, from orvo_vst.jobfile (imported when a job is read, not with this module).
    if name == "LIMITER_KEY":
        from ..jobfile import LIMITER_KEY

        return LIMITER_KEY
    if name == "RENDER_DEFAULTS":
        return render_defaults()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def render_defaults():
    """What a file render does beyond streaming frame for frame: the defaults
    of a job's "render" section (the job format's table), which RenderJob's
    keyword arguments of the same names override."""
    from ..jobfile import RENDER, defaults

    return defaults(RENDER)


def render_options(given, where):
    """The render options (a jobfile.RenderOptions) with `given` over the
    defaults; a JobError (a ValueError) naming the key for anything unknown
    or out of range."""
    from ..jobfile import RenderOptions, validate

    validate({"render": given}, source=where)
    return RenderOptions.of(given)


@dataclasses.dataclass(frozen=True)
class RenderResult:
    """What one render of a job did (RenderJob.procces_file's answer).

    Levels are in dB on the scale `level_scale` names ("LUFS" for a loudness
    target, "dB (job level)" for an RMS target; None when the job does not
    normalise): `input_level` as the normalisation measured the input,
    `output_level` for the output it kept. `integrated` (LUFS) and
    `true_peak` (dBTP) are the output's, when it was measured (a normalising
    job, or a render asked to measure); None otherwise."""

    input: str
    output: str
    frames: int                   # frames written
    latency: int                  # frames of chain latency compensated
    tail_frames: int              # frames rendered after the input (the tail)
    passes: int                   # renders made (more than one when normalising in passes)
    seconds: float                # wall-clock time of the whole job
    level_scale: "str | None" = None
    input_level: "float | None" = None
    output_level: "float | None" = None
    normalisation_missed: bool = False
    integrated: "float | None" = None
    true_peak: "float | None" = None
    output_frames_measured: "int | None" = None   # frames the output meters saw
    warnings: "tuple[str, ...]" = ()               # what the output misses, one text each
    # With RenderJob(keep_automation=True): every automated value sent, as
    # (entry, parameter name, index, positions, values) rows (array.array
    # columns: int64 sample positions, float32 normalised values).
    automation: "tuple[tuple, ...]" = ()
    sample_rate: "float | None" = None             # the render's sample rate
    # Finite output samples at or beyond full scale (|x| >= 1.0 for integer
    # outputs, > 1.0 for float ones): how many, where the first is, and the
    # peak |x| of the finite samples.
    clips: int = 0
    first_clip_frame: "int | None" = None
    first_clip_channel: "int | None" = None
    peak: "float | None" = None
    # Output samples that are NaN or infinite, counted apart from the clips.
    non_finite: int = 0
    first_non_finite_frame: "int | None" = None
    first_non_finite_channel: "int | None" = None


def files_read(json_data, folder):
    """[(place in the job, name as the job gives it, path)] of the files
    besides the input that a render of the parsed job `json_data` reads: each
    entry's preset and sidechain key file (a relative name starts at
    `folder`, the job file's)."""
    from ..jobfile import key_path

    entries = json_data.get("plugins_list") if isinstance(json_data, dict) else None
    found = []
    for key, entry in (entries.items() if isinstance(entries, dict) else ()):
        if not isinstance(entry, dict):
            continue
        side = entry.get("sidechain")
        for place, name in ((("preset",), entry.get("preset")),
                            (("sidechain", "file"), side.get("file") if isinstance(side, dict) else None)):
            if isinstance(name, str) and name:
                found.append((key_path(("plugins_list", key) + place), name, os.path.join(folder, name)))
    return found


def refuse_read_output(json_data, folder, outfilepath):
    """OutputError when `outfilepath` (links followed, hard links included)
    is a file the render reads besides its input (see files_read): writing
    it would replace what the render reads."""
    from ._output import OutputError

    real = os.path.realpath(outfilepath)
    if not os.path.exists(real):
        return
    for place, name, path in files_read(json_data, folder):
        if os.path.exists(path) and os.path.samefile(path, real):
            raise OutputError("output %s is the file %s names (%s), which the render reads: choose another "
                              "output" % (outfilepath, place, name))


def run_parsed_job(runner, job_file, json_data, infilepath, outfilepath, measure=False):
    """The render of a job already read, by `runner` (a RenderJob; see its
    run_parsed_job): the call a batch worker makes for each of its files."""
    return runner.run_parsed_job(job_file, json_data, infilepath, outfilepath, measure=measure)

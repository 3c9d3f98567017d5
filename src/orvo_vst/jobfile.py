"""The job format: every key a job file may hold, its type, default and
meaning, and the checks a job goes through before any plug-in is loaded.

The renderer, the batch runner and the command line share this module, and
the README's job reference is the text of :func:`reference`. The format
lives in the package :mod:`orvo_vst.job` (its values, schema, checks, typed
model, entry messages and reference text); this module is its public face.

    warnings = validate(job, strict=False, source="job.json")   # or raises JobError

An unknown key is a warning naming where it is and the closest known key (an
error with ``strict``, and always inside "normalize" and "render"). A value of
the wrong type or outside its range is always an error. :func:`validate`
collects every problem and raises one :class:`JobError` that lists them all.
It does not load plug-ins or open files: the entry test of chain building
(:func:`check_entry`, with its fixed messages) runs where the units are made,
and the channel maps are checked against the plug-ins' counts there (or
against the catalogue's, before loading). :func:`channel_limit_message` words
the rule of a unit's own pointer arrays for callers that drive units through
them; file renders give a wider plug-in arrays of its size.
"""
# The job format's names, all importable from here (the package's modules are its parts).
from ._effect_rack_native import MAX_SAMPLE_RATE, MIN_SAMPLE_RATE
from .job.checks import MAX_POSITION, SLOWEST_MIDI_BEAT, load, setting_sets_nothing, validate
from .job.entries import (ENTRY_ATTR, channel_limit_message, check_entry, describe_entry_error, entry_fault,
                          explain_error)
from .job.errors import SEP, JobError, key_path, shown
from .job.model import Entry, Job, Limiter, Normalize, RenderOptions, Setting, Sidechain, job_of
from .job.reference import EXAMPLE, reference
from .job.schema import (ENTRY, JOB, LIMITER, LIMITER_KEY, NORMALIZE, PLUGINS_LIST, RENDER, SETTING, SIDECHAIN, Key,
                         defaults)
from .job.values import DITHERS, MAX_JOB_CHANNELS, MAX_TAIL_SECONDS, ON_CLIP, SRC_QUALITIES
from .vst_exceptions import closest

__all__ = [
    "JobError", "LIMITER_KEY", "MAX_JOB_CHANNELS", "MAX_TAIL_SECONDS", "ENTRY_ATTR", "SEP",
    "load", "validate", "check", "reference", "check_entry", "entry_fault", "describe_entry_error",
    "channel_limit_message", "key_path", "shown", "closest", "defaults", "read", "parse",
    "Job", "Entry", "Setting", "Sidechain", "Normalize", "Limiter", "RenderOptions",
    "setting_sets_nothing",
]


def check(job, *, strict=False, source=None, required=False, logger=None):
    """:func:`validate`, with each warning logged at WARNING on `logger`
    (those found beside errors too, before the JobError is raised): what a
    job runner calls before it loads a plug-in or opens a file for writing."""

    def log(texts):
        for text in texts if logger is not None else ():
            logger.warning(text)

    try:
        warnings = validate(job, strict=strict, source=source, required=required)
    except JobError as exc:
        log(exc.warnings)
        raise
    log(warnings)
    return warnings


def parse(data, *, strict=False, source=None, required=False, logger=None):
    """The typed :class:`Job` of the parsed job `data`, checked once by
    :func:`check` (its warnings logged on `logger`; JobError when it cannot run)."""
    warnings = check(data, strict=strict, source=source, required=required, logger=logger)
    return job_of(data, source, warnings)


def read(path, *, strict=False, required=True, logger=None):
    """The job file at `path`, read (:func:`load`) and checked (:func:`parse`) once."""
    return parse(load(path), strict=strict, source=path, required=required, logger=logger)


if __name__ == "__main__":
    print(reference(), end="")

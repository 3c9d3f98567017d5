"""Helpers shared by the command line's subcommands."""
import argparse
import contextlib
import os
import sys

from .jobfile import LIMITER_KEY  # noqa: F401 (re-exported for the subcommands)
from .vst_exceptions import UserError  # noqa: F401 (re-exported for the subcommands)


def bundled_limiter_path():
    """Path of the example limiter plug-in installed with the package."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "plugins", "orvo_limiter.so")


def number_type(convert, ok, message, unreadable=None):
    """An argparse type: convert(text) when ok() accepts it, else an error of
    `message` (`unreadable` when the text is no number at all) % the text."""
    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError((unreadable or message) % (text,)) from None
        if not ok(value):
            raise argparse.ArgumentTypeError(message % (text,))
        return value

    return parse


# argparse type: a whole number of at least 1 (block sizes, counts).
positive_int = number_type(int, lambda v: v >= 1, "must be a whole number of at least 1, not %r")


def existing_file(path, what, wanted):
    """Refuse, in one line, a path that is missing or a folder where a file
    is needed: "input file X is a folder: give the path of WANTED"."""
    if os.path.isdir(path):
        raise UserError("%s %s is a folder: give the path of %s" % (what, path, wanted))
    if not os.path.isfile(path):
        raise UserError("%s not found: %s" % (what, path))


def progress_bar(enabled):
    """A progress callable for RenderJob drawing a tqdm bar on stderr, or (None, None)."""
    if not enabled or not sys.stderr.isatty():
        return None, None
    from tqdm import tqdm

    bar = tqdm(unit="frames", unit_scale=True, file=sys.stderr, leave=False)

    def update(done, total):
        if total is not None and total >= 0 and bar.total != total:
            bar.total = total
        bar.update(done - bar.n)

    return update, bar


@contextlib.contextmanager
def progress_with_logs(enabled):
    """A progress callable (or None) whose bar never shares a line with log
    records: while it is shown, console log handlers write above the bar."""
    update, bar = progress_bar(enabled)
    if bar is None:
        yield None
        return
    from tqdm.contrib.logging import logging_redirect_tqdm

    try:
        with logging_redirect_tqdm():
            yield update
    finally:
        bar.close()

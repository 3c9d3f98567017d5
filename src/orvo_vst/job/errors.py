"""The error a job that cannot run raises, and how messages write a place
in the job and a value found there."""
import math

SEP = " › "


class JobError(ValueError):
    """A job that cannot run as written. ``problems`` lists each problem in
    the order met; the message lists them all (prefixed with ``source``, the
    job file's name, when known). ``warnings`` holds what validation would
    have warned about besides."""

    def __init__(self, problems, source=None, warnings=()):
        self.problems = [problems] if isinstance(problems, str) else list(problems)
        self.source = None if source is None else str(source)
        self.warnings = list(warnings)  # found beside the errors (texts as validate returns them)
        super().__init__(_listing(self.problems, self.source))


def _listing(problems, source):
    if len(problems) == 1:
        return ("%s: %s" % (source, problems[0])) if source else problems[0]
    head = ("%s has %d problems:" % (source, len(problems))) if source else \
        ("the job has %d problems:" % len(problems))
    return "\n  ".join([head] + problems)


def key_path(path):
    """("plugins_list", "Comp", "params") -> "plugins_list › Comp › params"."""
    return SEP.join(str(p) for p in path) if path else "the job"


def shown(value):
    """A JSON value as a message shows it: null, true, the string "x", 1.5, a list."""
    if value is None:
        return "null"
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, str):
        return 'the string "%s"' % (value if len(value) <= 40 else value[:37] + "...")
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, (list, tuple)):
        return "a list"
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
        return repr(value)
    if isinstance(value, int):
        text = str(value) if abs(value) < 10 ** 30 else "a %d-digit number" % len(str(abs(value)))
        return text
    return type(value).__name__

"""What each value of the job format may be: one function per kind of
value, returning None when the value is fine, else what was expected ("a
number"). The schema names one per key; the checks that need two keys at
once use them too."""
import math

from .._effect_rack_native import MAX_SAMPLE_RATE, MIN_SAMPLE_RATE
from ..automation import CURVES, TIME_UNITS

# Most inputs or outputs a plug-in of a job may have (the size of a job unit's channel arrays).
MAX_JOB_CHANNELS = 15
# Longest tail a job may ask for, in seconds.
MAX_TAIL_SECONDS = 86400


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def finite(v):
    if not _is_number(v):
        return False
    try:
        return math.isfinite(v)
    except OverflowError:  # an integer beyond every float
        return False


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def boolean(v):
    ok = v is True or v is False or (_is_number(v) and v in (0, 1))
    return None if ok else "true or false (or 1/0)"


def number(v):
    return None if finite(v) else "a finite number"


def db_range(low, high, unit):
    def check(v):
        if finite(v) and low <= v <= high:
            return None
        return "a number from %g to %g %s" % (low, high, unit)
    return check


def non_negative(v):
    return None if finite(v) and v >= 0 else "a finite number of at least 0"


def fullscale(v):
    return None if finite(v) and v != 0 else "a finite number other than 0"


def string(v):
    return None if isinstance(v, str) else "a string"


def name(v):
    return None if isinstance(v, str) and v else "a non-empty string"


def name_or_null(v):
    return None if v is None or (isinstance(v, str) and v) else "a parameter name (a string) or null"


def plugin(v):
    return None if (isinstance(v, str) and v) or _is_int(v) else \
        "a plug-in name or unique id (a string, or an integer)"


def integer(v):
    return None if _is_int(v) else "an integer"


def channels(v):
    if _is_int(v) and 1 <= v <= MAX_JOB_CHANNELS:
        return None
    text = "a whole number from 1 to %d" % MAX_JOB_CHANNELS
    if _is_int(v) and v > MAX_JOB_CHANNELS:
        text += (" (jobs allow at most %d channels per plug-in; the Python API, "
                 "EffectUnit(..., max_channels=N), takes larger counts)" % MAX_JOB_CHANNELS)
    return text


def program(v):
    return None if _is_int(v) and v >= 0 else "a program number (an integer of at least 0)"


def passes(v):
    return None if _is_int(v) and v >= 1 else "a whole number of at least 1"


def base64_state(v):
    if isinstance(v, str):
        import binascii
        import base64

        try:
            base64.b64decode(v, validate=True)
            return None
        except (binascii.Error, ValueError):
            pass
    return "base64 text (what EffectUnit.get_state() returns, base64-encoded)"


def tail(v):
    if v in ("none", "auto") or (finite(v) and 0 <= v <= MAX_TAIL_SECONDS):
        return None
    return '"none", "auto" or a number of seconds from 0 to %d (a day)' % MAX_TAIL_SECONDS


def bpm(v):
    return None if v is None or (finite(v) and v > 0) else "a tempo in beats per minute above 0, or null"


# Rates a render runs at or writes: those plug-ins are given, which the
# resampler converts between and every writable container holds.
_RATES = "from %d to %d" % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE)


def sample_rate(v):
    if v is None or (finite(v) and MIN_SAMPLE_RATE <= v <= MAX_SAMPLE_RATE):
        return None
    return "a sample rate in Hz %s, or null" % _RATES


def converted_rate(v):
    if v is None or (_is_int(v) and MIN_SAMPLE_RATE <= v <= MAX_SAMPLE_RATE):
        return None
    return "a whole number of Hz %s, or null" % _RATES


# libsoxr's quality recipes, from quick cubic to very high (28 bits).
SRC_QUALITIES = ("qq", "lq", "mq", "hq", "vhq")


def src_quality(v):
    return None if v in SRC_QUALITIES else "one of %s" % ", ".join('"%s"' % q for q in SRC_QUALITIES)


def midi_channels(v):
    if v is None or (isinstance(v, list) and v and all(
            isinstance(c, int) and not isinstance(c, bool) and 1 <= c <= 16 for c in v)):
        return None
    return "a list of MIDI channels 1..16, or null"


def automation(v):
    ok = isinstance(v, list) and v and all(
        isinstance(p, list) and len(p) == 2 and all(finite(x) for x in p) for p in v)
    return None if ok else "a non-empty list of [time, value] breakpoints (finite numbers)"


def time_unit(v):
    return None if v in TIME_UNITS else '"%s", "%s" or "%s"' % TIME_UNITS


def curve(v):
    return None if v in CURVES else '"%s", "%s" or "%s"' % CURVES


def control_interval(v):
    return None if _is_int(v) and 1 <= v <= 65536 else "a whole number of frames from 1 to 65536"


def input_map(v):
    if isinstance(v, list) and all(c is None or (_is_int(c) and c >= 0) for c in v):
        return None
    return "a list with one signal channel (a whole number from 0) or null (silence) per plug-in input"


def _distinct_channels(v, repeated, wanted):
    """None for a non-empty list of distinct channel numbers; else `repeated`
    (for a list naming one twice) or `wanted` (what the list should be)."""
    if isinstance(v, list) and v and all(_is_int(c) and c >= 0 for c in v):
        return None if len(set(v)) == len(v) else repeated
    return wanted


def output_map(v):
    return _distinct_channels(v, "a list of distinct plug-in outputs (duplicate outputs: each output may go on once)",
                              "a non-empty list of plug-in outputs (whole numbers from 0)")


def key_inputs(v):
    return _distinct_channels(v, "a list of distinct plug-in inputs (each key input named once)",
                              "a non-empty list of the plug-in inputs that take the key (whole numbers from 0)")


def upmix(v):
    return None if v in (None, "duplicate", "silence") else '"duplicate", "silence" or null'


def out_channels(v):
    if v in ("input", "chain") or (_is_int(v) and v >= 1):
        return None
    return '"input", "chain" or a number of channels (at least 1)'


def subtype(v):
    if v is None:
        return None
    if isinstance(v, str) and v:
        from .._sndfile import subtype_names

        names = subtype_names()
        if v in names:
            return None
        return "a sample subtype: one of %s, or null" % " ".join(names)
    return "a sample subtype name (PCM_16, PCM_24, FLOAT, ...), or null"


# The output's dither, and what output samples at or beyond full scale do
# (the command line's --dither and --on-clip offer the same).
DITHERS = ("none", "tpdf")
ON_CLIP = ("warn", "error")


def dither(v):
    return None if v in DITHERS else '"%s" or "%s"' % DITHERS


def on_clip(v):
    return None if v in ON_CLIP else '"%s" or "%s"' % ON_CLIP


def seed(v):
    return None if _is_int(v) and 0 <= v < 2 ** 64 else "an integer from 0 to 2**64 - 1"

"""What an output holds that a job may refuse: samples at or beyond full
scale (clips) and samples that are not numbers, as RenderResult's fields
and as the one-line texts a render warns with or fails on."""
import math

__all__ = ["ClipError", "CLIP_ADVICE", "NON_FINITE_ADVICE", "clip_figures", "clip_text", "non_finite_text", "clip_warnings"]


def clip_figures(clips):
    """RenderResult's clip fields from render_file's clips tuple (None: none known)."""
    if clips is None:
        return {}
    count, frame, channel, peak, bad, bad_frame, bad_channel = clips
    return dict(clips=count, first_clip_frame=frame if count else None,
                first_clip_channel=channel if count else None, peak=peak, non_finite=bad,
                first_non_finite_frame=bad_frame if bad else None,
                first_non_finite_channel=bad_channel if bad else None)


class ClipError(ValueError):
    """An output that clipped or holds NaN or infinite samples, when the job's "on_clip" is "error"."""


def clip_text(target, figures):
    """What the clipping of the output `target` was, in one line; None when it did not clip."""
    count = figures.get("clips") or 0
    if not count:
        return None
    peak = figures["peak"]
    db = 20.0 * math.log10(peak) if peak > 0 and math.isfinite(peak) else math.inf
    return ("output %s clipped: %d sample%s at or beyond full scale, the first at frame %d (channel %d); "
            "peak %.4g (%+.2f dBFS)" % (target, count, "" if count == 1 else "s", figures["first_clip_frame"],
                                         figures["first_clip_channel"] + 1, peak, db))


NON_FINITE_ADVICE = ("a plug-in of the chain put them out: find it by rendering the chain's entries one at a "
                      "time, and check its settings")


def non_finite_text(target, figures):
    """What the output `target` holds that is not a number, in one line; None when every sample is finite."""
    count = figures.get("non_finite") or 0
    if not count:
        return None
    return ("output %s has %d sample%s not a number or infinite (NaN, inf), the first at frame %d (channel %d); "
            "PCM outputs hold NaN as their most negative sample and infinities at full scale, float outputs "
            "keep them, codec outputs take silence and full scale"
            % (target, count, "" if count == 1 else "s", figures["first_non_finite_frame"],
               figures["first_non_finite_channel"] + 1))


CLIP_ADVICE = "lower the level before the output (a limiter last in the chain, or less gain)"


def clip_warnings(logger, on_clip, target, figures):
    """Says how the output clipped and which of its samples are not finite: a
    warning each, or with "on_clip": "error" a ClipError (the output is then
    not kept). Returns the warning texts (a tuple)."""
    clipped, bad = clip_text(target, figures), non_finite_text(target, figures)
    if on_clip == "error" and (clipped or bad):
        raise ClipError("; ".join(t for t in (clipped, bad) if t) + ": nothing was written, as on_clip \"error\" "
                        "asks; " + (CLIP_ADVICE + ", or write a float output (--subtype FLOAT)" if clipped else
                                    NON_FINITE_ADVICE))
    if clipped:
        logger.warning(clipped + ": " + CLIP_ADVICE)
    if bad:
        logger.warning(bad + ": " + NON_FINITE_ADVICE)
    return tuple(t for t in (clipped, bad) if t)

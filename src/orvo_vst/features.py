"""Parts of orvo_vst that a build may leave out.

A source build goes on when an optional system library is missing: the part
that needs it is built out (the build log says which and how to get it), and
using it raises :class:`FeatureUnavailable` saying the same in one sentence.

    from orvo_vst import features
    features.built_out()    # {} when everything is built in, else {part: why and how to get it}
"""

__all__ = ["FeatureUnavailable", "SAMPLE_RATE_CONVERSION", "built_out", "check_rates"]

SAMPLE_RATE_CONVERSION = "sample-rate conversion"


class FeatureUnavailable(RuntimeError):
    """A part of orvo_vst that this build does not have (its library was
    missing when it was built); the message says how to get it."""


def built_out():
    """{part: why it is missing and how to get it} of each part this build
    has not; empty when it has them all."""
    from . import _render_native as native

    why = native.conversion_built_out()
    return {} if why is None else {SAMPLE_RATE_CONVERSION: why}


def check_rates(*rates):
    """Raises FeatureUnavailable when a render through these sample rates
    (the input's, the plug-ins', the output's) converts one to another and
    this build cannot convert."""
    if len(set(rates)) > 1:
        why = built_out().get(SAMPLE_RATE_CONVERSION)
        if why is not None:
            raise FeatureUnavailable(why)

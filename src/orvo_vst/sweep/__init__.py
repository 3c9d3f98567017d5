"""Datasets from plug-ins: a sweep renders a chain over a space of settings,
notes and inputs, one file and one manifest row per item.

    from orvo_vst import sweep
    description = sweep.read("sweep.json")          # or sweep.parse({...})
    sweep.item(description, 17)                      # what item 17 is (pure: description, seed, 17)
    summary = sweep.run(description, "out/", resume=True)

Item i depends on the description, its seed and i alone: rendered alone, in any
order or after a resume, it gives the same file byte for byte. The samplers
"lhs" and "sobol" need scipy (the "datasets" extra).
"""
import os

from ._description import SAMPLERS, Axis, Sweep, SweepError, parse, read
from ._run import LABELS, MANIFEST, SUMMARY, Item, file_name, item, labels_of, run
from ._sampler import point

__all__ = ["Axis", "Item", "LABELS", "MANIFEST", "SAMPLERS", "SUMMARY", "Sweep", "SweepError", "describe",
           "describe_parameter", "file_name", "item", "labels_of", "parse", "point", "read", "run"]

# Most distinct display texts a parameter may show to be described as an enumeration or as steps.
MOST_STEPS = 32
# Normalised values looked at when describing a parameter.
DESCRIBE_SCAN = 101


def _number(text):
    try:
        return float(text)
    except ValueError:
        return None


def describe_parameter(unit, index):
    """A starting setting for one parameter: its range, steps or labels, from its displays."""
    default = unit.parameter_value(index)
    texts = []
    for k in range(DESCRIBE_SCAN):
        unit.parameter_value(index, None, True, k / (DESCRIBE_SCAN - 1))
        texts.append(unit.parameter_display(index).strip())
    unit.parameter_value(index, None, True, default)
    distinct = list(dict.fromkeys(texts))
    label = unit.parameter_label(index).strip()
    about = "default %.4g; displays %s%s at 0 and %s%s at 1" % (
        default, texts[0], " " + label if label else "", texts[-1], " " + label if label else "")
    if len(distinct) <= MOST_STEPS and any(_number(t) is None for t in distinct):
        return {"labels": distinct, "about": about}
    if len(distinct) <= MOST_STEPS and len(distinct) >= 2:
        return {"range": [0.0, 1.0], "steps": len(distinct), "about": about}
    return {"range": [0.0, 1.0], "about": about}


def describe(path, *, shell_uid=-1, sample_rate=48000, entry="Plugin"):
    """A starting sweep description for the plug-in at `path`: every parameter with its
    range, steps or labels (the text "about" says what it displays), its programs as an
    axis, notes for an instrument or an input file to name for an effect."""
    from ..effect_rack import EffectRack
    from ..effect_unit import EffectUnit

    host = EffectRack(sample_rate, 1024)
    unit = EffectUnit(host, path, sample_rate, 1024, max_channels=64, shell_uid=shell_uid, self_buffers=True)
    params = {}
    for index in range(unit.parameters_num):
        name = unit.parameter_name(index)
        if name in params:
            continue   # a repeated name: only its last index can be set by name
        params[name] = describe_parameter(unit, index)
    job_entry = {"path": os.path.abspath(path)}
    if shell_uid != -1:
        job_entry["shell_uid"] = shell_uid
    space = {"params": params}
    if unit.programs_num > 1:
        space["programs"] = list(range(unit.programs_num))
    description = {"job": {"plugins_list": {entry: job_entry}}, "entry": entry, "space": space,
                   "sampler": {"kind": "sobol", "seed": 0, "count": 64}}
    if unit.is_instrument:
        space["notes"] = {"pitches": [48, 60, 72], "velocities": [100], "durations": [0.5]}
        description["render"] = {"length": 1.0, "tail": "auto", "sample_rate": sample_rate, "format": "flac"}
    else:
        space["inputs"] = ["input.wav"]
        description["render"] = {"tail": "auto", "format": "flac"}
    return description


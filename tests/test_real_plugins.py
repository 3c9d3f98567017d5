"""Third-party plug-ins from Debian's lsp-plugins-vst (entry point VSTPluginMain)
and zam-plugins (only the legacy entry point main): loading, properties, own
buffers, a few seconds of noise, parameters, the summary text, closing."""
import ctypes
import gc
import re

import numpy as np
import pytest

from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit

SAMPLE_RATE = 44100
BLOCK = 1024
SECONDS = 3

# key: (input channels, output channels)
CHANNELS = {
    "lsp_limiter": (2, 2),
    "lsp_compressor": (2, 2),
    "zam_comp": (2, 1),
    "zam_comp_x2": (3, 2),
    "zam_eq2": (1, 1),
}

# key: (parameter name, wanted display value in dB, full scale)
DB_WRITES = {
    "lsp_limiter": ("th", -7.777, -48),
    "lsp_compressor": ("mk", 4.321, 60),
    "zam_comp": ("Threshold", -17.3333333, -80),
    "zam_comp_x2": ("Makeup", 2.7182818, 30),
    "zam_eq2": ("Master Gain", -4.4444444, -12),
}

NUMBER = re.compile(r"[-+]?\d*\.\d+|\d+")


def float_view(address, frames):
    return np.ctypeslib.as_array((ctypes.c_float * frames).from_address(address))


def displayed(unit, index):
    return float(NUMBER.findall(unit.parameter_display(index))[0])


def display_resolution(text):
    """One step of the last digit the display shows ("-7.78 dB" -> 0.01)."""
    number = NUMBER.findall(text)[0]
    return 10.0 ** -len(number.split(".")[1]) if "." in number else 1.0


@pytest.fixture(params=sorted(CHANNELS))
def real(request, real_plugin):
    key = request.param
    host = EffectRack(SAMPLE_RATE, BLOCK)
    unit = EffectUnit(host, real_plugin(key), SAMPLE_RATE, BLOCK, self_buffers=True)
    yield key, host, unit
    del unit
    gc.collect()


def test_properties_and_own_buffers(real):
    key, host, unit = real
    inputs, outputs = CHANNELS[key]
    assert (unit.input_channels, unit.output_channels) == (inputs, outputs)
    for text in (unit.name, unit.vendor, unit.product):
        assert isinstance(text, str) and text.strip()
    for number in (unit.unique_id, unit.version, unit.flags, unit.programs_num):
        assert isinstance(number, int)
    assert unit.parameters_num > 0
    assert unit.is_synth is False
    assert isinstance(unit.allows_double_precision, bool)
    assert unit.instance == unit._instance != 0
    assert EffectUnit._host_binds[unit.instance] is host
    assert len(unit.in_buffers) == inputs and len(unit.out_buffers) == outputs
    assert len(set(unit.in_buffers + unit.out_buffers)) == inputs + outputs
    for address in unit.in_buffers + unit.out_buffers:
        assert not float_view(address, BLOCK).any()


def test_noise_through_the_plugin(real):
    key, _, unit = real
    rng = np.random.default_rng(7)
    inputs = [float_view(a, BLOCK) for a in unit.in_buffers]
    outputs = [float_view(a, BLOCK) for a in unit.out_buffers]
    loudest = 0.0
    for _ in range(SECONDS * SAMPLE_RATE // BLOCK + 1):
        for view in inputs:
            view[:] = rng.uniform(-0.5, 0.5, BLOCK).astype(np.float32)
        unit.process_replacing(unit.in_buffers, unit.out_buffers, BLOCK)
        for view in outputs:
            assert np.isfinite(view).all()
            loudest = max(loudest, float(np.abs(view).max()))
    assert loudest > 0.01, "the plug-in passed some of the noise"
    assert len(unit.in_buffers) == CHANNELS[key][0], "own inputs need no padding"


def test_every_parameter_is_readable_and_named(real):
    _, _, unit = real
    names = []
    for index in range(unit.parameters_num):
        value = unit.parameter_value(index=index)
        assert isinstance(value, float) and np.isfinite(value)
        name = unit.parameter_name(index)
        assert isinstance(name, str) and name
        names.append(name)
        assert isinstance(unit.parameter_display(index), str)
        assert isinstance(unit.parameter_label(index), str)
        assert unit.parameter_properties(index) is None or \
            isinstance(unit.parameter_properties(index), dict)
    mapping = unit.parameters_indexes_dict
    assert set(mapping) == set(names)
    assert all(names[i] == name for name, i in mapping.items())


def test_info_lists_every_parameter_name(real):
    _, _, unit = real
    lines = unit.info().split("\n")
    assert lines[0] == "name: " + unit.name
    assert lines[10] == "parameters num: %d" % unit.parameters_num
    mapping = unit.parameters_indexes_dict
    assert len(lines) == 11 + len(mapping) + 1 and lines[-1] == ""
    for line, (name, index) in zip(lines[11:], mapping.items()):
        assert line.startswith("%d - %s - " % (index, name))
        assert "; [display] - " in line


def test_display_write_on_a_db_parameter(real):
    key, _, unit = real
    name, wanted, fullscale = DB_WRITES[key]
    index = unit.parameters_indexes_dict[name]
    assert unit.parameter_label(index).strip() == "dB"
    assert unit.parameter_value(name=name, normalized=False, value=wanted,
                                fullscale=fullscale) is True
    reached, setting = displayed(unit, index), unit.parameter_value(index=index)
    # The display cannot get closer than its last digit, nor closer than one
    # float32 step of the normalised value allows.
    steps = []
    for neighbour in (np.nextafter(np.float32(setting), np.float32(2)),
                      np.nextafter(np.float32(setting), np.float32(-1))):
        unit.parameter_value(index=index, value=float(neighbour))
        steps.append(abs(displayed(unit, index) - reached))
    unit.parameter_value(index=index, value=setting)
    tolerance = display_resolution(unit.parameter_display(index)) + max(steps)
    assert abs(reached - wanted) <= tolerance, (unit.parameter_display(index), tolerance)


def test_finalising_unbinds(real_plugin):
    host = EffectRack(SAMPLE_RATE, BLOCK)
    units = [EffectUnit(host, real_plugin(key), self_buffers=True) for key in sorted(CHANNELS)]
    addresses = [unit.instance for unit in units]
    assert all(EffectUnit._host_binds[a] is host for a in addresses)
    del units
    gc.collect()
    assert not set(addresses) & set(EffectUnit._host_binds)

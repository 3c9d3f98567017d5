"""Parameters of a unit: normalised access by index and name, names, displays,
labels and properties, setting by displayed value, and the summary text."""
import numpy as np
import pytest

from orvo_vst.effect_unit import EffectUnit

from conftest import four_cc

NOT_LINEAR = ("debug", "Parameter scale are is not linear type, try set correct value...")
GAVE_UP = ("warning", "Parameter set procedure invalid, value not changed")
NO_NUMBER = "list index out of range"

# The gain test plug-in's parameters: name, default, label, display at the default.
GAIN_PARAMETERS = [
    ("Gain", 0.5, "dB", "15.0"),
    ("Output Level", 1.0, "dB", "0.00"),
    ("Steps", 0.6, "dB", "-12"),
    ("Mode", 0.0, "", "Off"),
    ("Dup", 0.5, "", "0.500"),
    ("Dup", 0.5, "", "0.500"),
    ("Temp", 0.2, "\u00b0C", "20.0"),
    ("Trail ", 0.5, "", "0.500"),
]
DEFAULTS = [default for _, default, _, _ in GAIN_PARAMETERS]


def f32(value):
    """The value as the plug-in stores it (float32), as a Python float."""
    return float(np.float32(value))


@pytest.fixture
def gain(rack, plugin, recording_logger):
    return EffectUnit(rack, plugin("gain"), logger=recording_logger)


def values(unit):
    return [unit.parameter_value(index=i) for i in range(unit.parameters_num)]


# ---------------------------------------------------------------- normalised access


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {"index": 0}, 0.5),
    ((1,), {}, 1.0),
    ((), {"index": 2, "normalized": False}, f32(0.6)),      # no value: a read
    ((), {"name": "Output Level"}, 1.0),
    ((), {"name": "Trail "}, 0.5),
    ((), {"index": 6, "name": "Gain"}, f32(0.2)),            # an index wins over a name
    ((-1, "Temp"), {}, f32(0.2)),
])
def test_read(gain, args, kwargs, expected):
    value = gain.parameter_value(*args, **kwargs)
    assert type(value) is float
    assert value == expected


@pytest.mark.parametrize("kwargs, index, expected", [
    ({"index": 0, "value": 0.25}, 0, 0.25),
    ({"name": "Output Level", "value": 0.125}, 1, 0.125),
    ({"name": "Dup", "value": 0.3}, 5, f32(0.3)),           # a repeated name: its last index
    ({"index": 2, "name": "Gain", "value": 0.75}, 2, 0.75),
    ({"index": 0, "value": 1.7}, 0, f32(1.7)),               # not clamped
    ({"index": 7, "value": -0.5}, 7, -0.5),
    ({"index": 3, "value": 1}, 3, 1.0),
    ({"index": 4, "value": np.float64(0.1)}, 4, f32(0.1)),
])
def test_normalised_write(gain, kwargs, index, expected):
    assert gain.parameter_value(**kwargs) is None
    wanted = list(DEFAULTS)
    wanted[index] = expected
    assert values(gain) == [f32(v) for v in wanted]


@pytest.mark.parametrize("name", ["Nope", "Trail", "gain", "Dup "])
@pytest.mark.parametrize("value", [None, 0.5])
def test_unknown_names_raise_key_error(gain, name, value):
    with pytest.raises(KeyError) as raised:
        gain.parameter_value(name=name, value=value)
    assert raised.value.args == (name,)
    assert str(raised.value).startswith("no parameter named %r in VST [Orvo Test Gain]; " % name)
    if name == "gain":
        assert "did you mean 'Gain'" in str(raised.value)
    assert values(gain) == [f32(v) for v in DEFAULTS]


@pytest.mark.parametrize("name, suggested", [("output level", "'Output Level'"), ("TEMP", "'Temp'"),
                                             ("Ouptut Level", "'Output Level'")])
def test_a_name_in_the_wrong_case_or_misspelt_is_suggested(gain, name, suggested):
    with pytest.raises(KeyError) as raised:
        gain.parameter_value(name=name)
    assert str(raised.value).startswith("no parameter named %r in VST [Orvo Test Gain]; did you mean %s"
                                        % (name, suggested))


@pytest.mark.parametrize("kwargs", [{}, {"name": None, "value": 0.5}, {"name": "", "index": -1}])
def test_neither_name_nor_index(gain, kwargs):
    with pytest.raises(AssertionError) as raised:
        gain.parameter_value(**kwargs)
    assert str(raised.value) == "not provided parameter name or index"


def test_normalised_write_of_a_non_number(gain):
    with pytest.raises(TypeError):
        gain.parameter_value(index=0, value="loud")
    assert values(gain) == [f32(v) for v in DEFAULTS]


def test_indexes_dict_maps_each_name_to_its_last_index(gain):
    mapping = gain.parameters_indexes_dict
    assert mapping == {"Gain": 0, "Output Level": 1, "Steps": 2, "Mode": 3, "Dup": 5,
                       "Temp": 6, "Trail ": 7}
    assert list(mapping) == ["Gain", "Output Level", "Steps", "Mode", "Dup", "Temp", "Trail "]
    mapping["Gain"] = 99
    assert gain.parameters_indexes_dict["Gain"] == 0, "a new dict on every read"


def test_names_labels_and_displays(gain):
    for index, (name, _, label, display) in enumerate(GAIN_PARAMETERS):
        assert gain.parameter_name(index) == name
        assert gain.parameter_label(index) == label
        assert gain.parameter_display(index) == display
    gain.parameter_value(index=0, value=0.2)
    assert gain.parameter_display(0) == "6.0"


def test_parameter_properties(gain):
    properties = gain.parameter_properties(0)
    expected = {
        "step_float": f32(0.01), "small_step_float": f32(0.001), "large_step_float": f32(0.1),
        "label": "Gain dB", "flags": 68, "min_integer": 0, "max_integer": 0,
        "step_integer": 0, "large_step_integer": 0, "short_label": "Gain",
        "display_index": 0, "category": 1, "num_parameters_in_category": 2,
        "category_label": "Level",
    }
    assert {key: properties[key] for key in expected} == expected
    assert gain.parameter_properties(1) is None, "the plug-in answers 0: no record"
    assert gain.parameter_name(1) == "Output Level", "the text area serves the next request"


def test_label_in_windows_1252(rack, plugin):
    unit = EffectUnit(rack, plugin("text_cp1252"))
    assert unit.parameter_label(0) == "\u00b0"
    assert unit.parameters_indexes_dict == {"Freq": 0}


# ---------------------------------------------------------------- display-value writes


@pytest.mark.parametrize("call", [
    lambda u: u.parameter_value(index=0, normalized=False, value=6, fullscale=30),
    lambda u: u.parameter_value(name="Gain", normalized=False, value=6.0, fullscale=30.0,
                                l="ms"),
    lambda u: u.parameter_value(0, None, False, 6, 30),
    lambda u: u._set_not_normilized_value(0, 6, 30, 100000, "dB"),
    lambda u: u._set_not_normilized_value(index=0, value=6, fullscale=30, steps=3, l="%"),
], ids=["by index", "by name", "positional", "search", "search by keywords"])
def test_first_guess_hits_a_linear_display(gain, recording_logger, call):
    assert call(gain) is True
    assert gain.parameter_value(index=0) == f32(0.2)
    assert gain.parameter_display(0) == "6.0"
    assert recording_logger.records == [], "one write, nothing logged"


def test_negative_full_scale(gain, recording_logger):
    assert gain.parameter_value(index=1, normalized=False, value=-1, fullscale=-30) is True
    assert gain.parameter_value(index=1) == f32(29 / 30)
    assert gain.parameter_display(1) == "-1.00"
    assert recording_logger.records == []


@pytest.mark.parametrize("value, display", [(-4.5, "-4.50"), (-17.25, "-17.25"),
                                            (-29.5, "-29.50")])
def test_search_on_a_display_with_decimals(gain, recording_logger, value, display):
    gain.parameter_value(index=1, value=0.0)
    # A wrong full scale makes the first guess miss, so the bisection has to find it.
    assert gain.parameter_value(index=1, normalized=False, value=value, fullscale=-20) is True
    assert gain.parameter_display(1) == display
    assert recording_logger.records == [NOT_LINEAR]


def test_display_without_decimal_point_drives_the_search_to_zero(gain, recording_logger):
    # "-12" reads as 12: every reading lies above -12, so the search ends at 0.
    assert gain.parameter_value(index=2, normalized=False, value=-12, fullscale=-30) is True
    assert gain.parameter_value(index=2) == 0.0
    assert gain.parameter_display(2) == "-30"
    assert recording_logger.records == [NOT_LINEAR]


@pytest.mark.parametrize("steps", [5, 0])
def test_spent_budget_restores_the_old_value(gain, recording_logger, steps):
    gain.parameter_value(index=0, value=0.4)
    # Full scale 10 for a display of 30 x value: the guess misses and five halvings
    # (15.0, 7.5, 3.8, 5.6, 6.6) do not reach 7.
    result = gain.parameter_value(index=0, normalized=False, value=7, fullscale=10, steps=steps)
    assert result is False
    assert gain.parameter_value(index=0) == f32(0.4)
    assert recording_logger.records == [NOT_LINEAR, GAVE_UP]


def test_display_without_a_number_reads_zero(gain, recording_logger):
    assert gain.parameter_value(index=3, normalized=False, value=0, fullscale=10) is True
    assert gain.parameter_display(3) == "Off"
    assert recording_logger.records == [
        ("error", (NO_NUMBER, "Orvo Test Gain", "Mode", "Off"))]


def test_search_through_displays_without_numbers(gain, recording_logger):
    # The guess 0.6 shows "-inf dB" (read as 0); the search then crosses "Off",
    # "-inf dB" and numbers until the display can get no closer to 6.
    assert gain.parameter_value(index=3, normalized=False, value=6, fullscale=10) is True
    assert recording_logger.records[0] == \
        ("error", (NO_NUMBER, "Orvo Test Gain", "Mode", "-inf dB"))
    assert recording_logger.records[1] == NOT_LINEAR
    for method, entry in recording_logger.records[2:]:
        assert method == "error"
        assert entry[:3] == (NO_NUMBER, "Orvo Test Gain", "Mode")
        assert entry[3] in ("Off", "-inf dB")
    assert gain.parameter_display(3) == "7.5", "the lowest setting that shows a number"


@pytest.mark.parametrize("index, name, value, fullscale, shows", [
    (0, "Gain", 45.0, 30.0, "30.0"), (1, "Output Level", -200, -30.0, "-30.00")])
def test_a_display_value_beyond_the_range_is_warned_about(gain, recording_logger, index, name, value, fullscale,
                                                           shows):
    # As a job's setting is: the search stops at the end of the range and says so.
    gain.parameter_value(name=name, normalized=False, value=value, fullscale=fullscale)
    assert gain.parameter_display(index) == shows
    assert recording_logger.records[-1] == (
        "warning", "VST [Orvo Test Gain] parameter %r: the display value %s lies beyond its range; set to the end "
                   "of the range instead, which shows %r" % (name, value, shows))


@pytest.mark.parametrize("kwargs, error", [
    ({"value": 6, "fullscale": 0}, ZeroDivisionError),
    ({"value": "six", "fullscale": 30}, TypeError),
])
def test_bad_display_write_changes_nothing(gain, recording_logger, kwargs, error):
    with pytest.raises(error):
        gain.parameter_value(index=0, normalized=False, **kwargs)
    assert gain.parameter_value(index=0) == 0.5
    assert recording_logger.records == []


# ---------------------------------------------------------------- summary text


def test_info_of_the_gain_plugin(gain):
    gain.parameter_value(index=0, value=1.5)
    gain.parameter_value(index=4, value=0.75)
    gain.parameter_value(index=5, value=0.25)
    text = gain.info()
    assert text.endswith("\n")
    assert text.split("\n") == [
        "name: Orvo Test Gain",
        "vendor: Orvo Tests",
        "product: Gain Test Product",
        "unique plugin ID: %d" % four_cc("OGai"),
        "version: 1",
        "is synth: False",
        "double precision (64 bit): True",
        "input channels: 2",
        "output channels: 2",
        "programs num: 0",
        "parameters num: 8",
        "0 - Gain - 1.500000; [display] - 45.0 dB",
        "1 - Output Level - 1.000000; [display] - 0.00 dB",
        "2 - Steps - 0.600000; [display] - -12 dB",
        "3 - Mode - 0.000000; [display] - Off ",
        # the repeated name: one line, at the first one's place, with the last one's index
        "5 - Dup - 0.250000; [display] - 0.250 ",
        "6 - Temp - 0.200000; [display] - 20.0 \u00b0C",
        "7 - Trail  - 0.500000; [display] - 0.500 ",
        "",
    ]


def test_info_of_a_synth(rack, plugin):
    unit = EffectUnit(rack, plugin("synth"))
    assert unit.info() == (
        "name: Orvo Test Synth\nvendor: Orvo Tests\nproduct: Synth Test Product\n"
        "unique plugin ID: %d\nversion: 1\nis synth: True\n"
        "double precision (64 bit): True\ninput channels: 0\noutput channels: 2\n"
        "programs num: 0\nparameters num: 1\n"
        "0 - Volume - 0.500000; [display] - 0.50 \n" % four_cc("OSyn"))


# ---------------------------------------------------------------- settings in a job


@pytest.mark.parametrize("setting", [
    {"valeu": 0.2},
    {"automaton": [[0.0, 0.2], [0.05, 0.0]]},
    {"normalized": False, "valeu": -6.0, "fullscale": 30.0},
], ids=["valeu", "automaton", "displayed-valeu"])
def test_a_setting_that_sets_nothing_leaves_the_parameter(tmp_path, plugin, captured_log, setting):
    """A typo that leaves a setting without "value" and "automation" keeps the
    plug-in's own value (the gain plug-in's unity gain), not the default 0.0
    (silence); the one warning says so and names the closest known key."""
    import json

    import soundfile as sf

    from orvo_vst import jobfile
    from orvo_vst.render_job import RenderJob

    data = np.random.default_rng(3).uniform(-0.5, 0.5, (4000, 2)).astype("float32")
    sf.write(str(tmp_path / "in.wav"), data, 44100, subtype="FLOAT")
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"g": {"path": plugin("gain"), "params": {"Gain": setting}}}}))
    log = captured_log("INFO")
    RenderJob(256, logger=log.logger).procces_file(str(job), str(tmp_path / "in.wav"), str(tmp_path / "out.wav"))
    assert np.array_equal(sf.read(str(tmp_path / "out.wav"), dtype="float32")[0], data)
    warned = log.messages("WARNING")
    typo = next(key for key in setting if key not in ("normalized", "fullscale"))
    assert len(warned) == 1 and "did you mean '%s'?" % typo.replace("valeu", "value").replace(
        "automaton", "automation") in warned[0], warned
    assert "leaves Gain as the plug-in has it" in warned[0]
    with pytest.raises(jobfile.JobError, match="unknown key; did you mean"):
        RenderJob(256, strict=True, logger=log.logger).procces_file(
            str(job), str(tmp_path / "in.wav"), str(tmp_path / "strict.wav"))
    assert not (tmp_path / "strict.wav").exists()

"""Package services: OrvoLogger (init, wrap, current_level) and the exception classes."""
import logging

import pytest

from orvo_vst.logger import OrvoLogger
from orvo_vst import vst_exceptions


def debug_records(caplog, logger_name):
    return [r for r in caplog.records if r.name == logger_name and r.levelno == logging.DEBUG]


# ---------------------------------------------------------------- init


@pytest.mark.parametrize("level, expected", [
    ("DEBUG", logging.DEBUG),
    ("WARNING", logging.WARNING),
    ("INFO", logging.INFO),
    (logging.DEBUG, logging.DEBUG),  # a logger's `level`, handed on by a job
])
def test_init_gives_a_logger_at_the_asked_level(level, expected):
    logger = OrvoLogger.init("EffectUnit", level)
    assert logger.level == expected
    assert logger.isEnabledFor(expected)
    assert not logger.isEnabledFor(expected - 1)
    assert "EffectUnit" in logger.name
    for method in ("debug", "info", "warning", "error"):
        assert callable(getattr(logger, method))


def test_each_init_gives_a_logger_with_its_own_level():
    chatty = OrvoLogger.init("EffectRack", "DEBUG")
    quiet = OrvoLogger.init("EffectRack", "WARNING")
    assert chatty is not quiet
    assert chatty.isEnabledFor(logging.DEBUG)
    assert not quiet.isEnabledFor(logging.DEBUG)
    # A level handed on from an existing logger is accepted as such.
    assert OrvoLogger.init("RenderJob", chatty.level).level == logging.DEBUG


def test_error_takes_a_tuple_as_its_message(caplog):
    logger = OrvoLogger.init("EffectUnit", "WARNING")
    entry = ("list index out of range", "Plug", "Gain", "Off")
    logger.error(entry)
    [record] = [r for r in caplog.records if r.name == logger.name]
    assert record.levelno == logging.ERROR
    assert record.msg == entry


# ---------------------------------------------------------------- wrap


class Owner:
    """An object whose methods are wrapped; its logger decides about debug logging."""

    def __init__(self, level):
        self.logger = OrvoLogger.init("Owner", level)

    @OrvoLogger.wrap("DEBUG")
    def compute(self, a, b=0, *rest, **options):
        return (a, b, rest, options)

    @OrvoLogger.wrap("DEBUG")
    def fail(self, exc):
        raise exc

    @OrvoLogger.wrap("DEBUG")
    def same(self, obj):
        return obj


@pytest.mark.parametrize("level", ["DEBUG", "WARNING"])
def test_wrap_keeps_arguments_results_and_exceptions(level):
    owner = Owner(level)
    assert owner.compute(1, 2, 3, 4, key="v") == (1, 2, (3, 4), {"key": "v"})
    assert owner.compute(a=5) == (5, 0, (), {})
    marker = object()
    assert owner.same(marker) is marker
    error = KeyError("missing")
    with pytest.raises(KeyError) as raised:
        owner.fail(error)
    assert raised.value is error
    assert Owner.compute.__name__ == "compute"


def test_wrap_works_for_functions_without_an_owner():
    @OrvoLogger.wrap("DEBUG")
    def plain(x=3):
        return x * 2

    assert plain() == 6
    assert plain(x=4) == 8


def test_wrap_logs_at_debug_only_when_the_owner_logger_is_at_debug(caplog):
    chatty, quiet = Owner("DEBUG"), Owner("WARNING")
    quiet.compute(1)
    assert debug_records(caplog, quiet.logger.name) == []
    chatty.compute(1)
    assert debug_records(caplog, chatty.logger.name), "a DEBUG owner logs its calls"
    assert any("compute" in r.getMessage() for r in debug_records(caplog, chatty.logger.name))


def test_wrapped_methods_of_the_classes_log_by_their_object_level(caplog, plugin):
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    chatty_host = EffectRack(44100, log_level="DEBUG")
    quiet_host = EffectRack(44100)
    quiet_host.host_callback(0, 1, 0, 0, 0, 0.0)
    assert not [r for r in caplog.records if r.levelno == logging.DEBUG]
    assert chatty_host.host_callback(0, 1, 0, 0, 0, 0.0) == (2400, None)
    assert any("host_callback" in r.getMessage()
               for r in debug_records(caplog, chatty_host.logger.name))

    caplog.clear()
    quiet_unit = EffectUnit(quiet_host, plugin("gain"))
    chatty_unit = EffectUnit(quiet_host, plugin("gain"), log_level="DEBUG")
    quiet_unit.parameter_value(index=0, value=0.25)
    assert not [r for r in caplog.records if r.levelno == logging.DEBUG]
    chatty_unit.parameter_value(index=0, value=0.25)
    assert any("parameter_value" in r.getMessage()
               for r in debug_records(caplog, chatty_unit.logger.name))
    assert chatty_unit.parameter_value(index=0) == 0.25


# ---------------------------------------------------------------- current_level


@pytest.mark.parametrize("level", [logging.DEBUG, logging.INFO, logging.WARNING])
def test_current_level_logs_the_text_at_the_logger_level(caplog, level):
    logger = OrvoLogger.init("RenderJob", level)
    OrvoLogger.current_level(logger, "rendering took 1.5 s")
    [record] = [r for r in caplog.records if r.name == logger.name]
    assert record.levelno == level
    assert record.getMessage() == "rendering took 1.5 s"


# ---------------------------------------------------------------- exceptions


@pytest.mark.parametrize("name", [
    "EffectUnitLoadException", "EffectRackChainException", "VST_ChainWorkException"])
def test_exception_classes_carry_their_one_message(name):
    cls = getattr(vst_exceptions, name)
    message = "VST [x] has INPUT channels count [1] less than audio file channels [2]"
    with pytest.raises(cls) as raised:
        raise cls(message)
    assert raised.value.args == (message,)
    assert str(raised.value) == raised.value.args[0]
    assert issubclass(cls, Exception)

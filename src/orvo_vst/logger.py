"""Logging for orvo_vst, built on the standard :mod:`logging` module.

Every host, unit and job object gets a logger of its own (so each keeps its own
level) that is a child of the package logger ``orvo_vst``: records propagate to
whatever handlers the application configured on ``orvo_vst`` or the root logger.
While the application has configured no logging at all, a fallback handler on
``orvo_vst`` prints records to standard error, so that a level asked for with
``log_level`` is actually seen.
"""
import functools
import logging
import sys
import typing

__all__ = ["OrvoLogger"]

PACKAGE_LOGGER_NAME = "orvo_vst"
_F = typing.TypeVar("_F", bound=typing.Callable[..., typing.Any])
_FORMAT = "%(asctime)s %(name)s %(levelname)s: %(message)s"


class _FallbackHandler(logging.StreamHandler):
    """Writes to stderr only while neither the root logger nor the package logger
    has a handler of the application's own."""

    def __init__(self):
        super().__init__()
        self.setFormatter(logging.Formatter(_FORMAT))

    @property
    def stream(self):  # follow sys.stderr when it is replaced (pytest, IDEs)
        return sys.stderr

    @stream.setter
    def stream(self, value):
        pass

    def emit(self, record):
        if logging.getLogger().handlers:
            return
        if any(h is not self for h in _package_logger().handlers):
            return
        super().emit(record)


class _ObjectLogger(logging.Logger):
    """A logger owned by one object. It is not registered with the logging
    manager (objects come and go by the thousand), so it clears its own
    level cache when its level changes."""

    def setLevel(self, level):
        super().setLevel(level)
        self._cache.clear()


_package = None


def _package_logger():
    global _package
    if _package is None:
        _package = logging.getLogger(PACKAGE_LOGGER_NAME)
        if not any(isinstance(h, _FallbackHandler) for h in _package.handlers):
            _package.addHandler(_FallbackHandler())
    return _package


def _to_level(level):
    """Level names ("DEBUG", "warning") and numbers (a logger's ``level``) alike."""
    if isinstance(level, bool):
        raise TypeError("log level must be a level name such as 'DEBUG' or a number, not bool")
    if isinstance(level, int):
        return level
    if isinstance(level, str):
        value = logging.getLevelName(level.strip().upper())
        if isinstance(value, int):
            return value
        raise ValueError(
            "unknown log level %r: use DEBUG, INFO, WARNING, ERROR or CRITICAL" % (level,))
    raise TypeError("log level must be a level name such as 'DEBUG' or a number, not %s"
                    % type(level).__name__)


class OrvoLogger:
    """Factory of the loggers used by EffectRack, EffectUnit and RenderJob."""

    @staticmethod
    def init(name, level="WARNING"):
        """Return a new logger named ``orvo_vst.<name>`` at ``level``."""
        logger = _ObjectLogger("%s.%s" % (PACKAGE_LOGGER_NAME, name))
        logger.parent = _package_logger()
        logger.setLevel(_to_level(level))
        return logger

    @staticmethod
    def wrap(level: "str | int" = "DEBUG") -> "typing.Callable[[_F], _F]":
        """Return a decorator that logs each call and its result at ``level`` on
        the logger of the call's first argument (the object the method belongs
        to), or on the package logger when that object has none. The decorated
        function takes the same arguments, returns what the original returns and
        lets its exceptions through; when the level is off it costs one check."""
        lvl = _to_level(level)

        def decorator(func):
            qualname = getattr(func, "__qualname__", getattr(func, "__name__", repr(func)))

            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                log = getattr(args[0], "logger", None) if args else None
                if not isinstance(log, logging.Logger):
                    log = _package_logger()
                if not log.isEnabledFor(lvl):
                    return func(*args, **kwargs)
                log.log(lvl, "CALL %s args=%r kwargs=%r", qualname, args[1:], kwargs)
                try:
                    result = func(*args, **kwargs)
                except BaseException as exc:
                    log.log(lvl, "RAISE %s: %r", qualname, exc)
                    raise
                log.log(lvl, "RETURN %s: %r", qualname, result)
                return result

            wrapper.__orvo_wrapped__ = True
            return wrapper

        return decorator

    @staticmethod
    def current_level(logger, text):
        """Log ``text`` at the logger's own current level."""
        level = getattr(logger, "level", logging.NOTSET)
        if not isinstance(level, int) or level == logging.NOTSET:
            level = logger.getEffectiveLevel() if hasattr(logger, "getEffectiveLevel") else logging.INFO
        if hasattr(logger, "log"):
            logger.log(level, text)
        else:
            {logging.DEBUG: logger.debug, logging.INFO: logger.info,
             logging.WARNING: logger.warning}.get(level, logger.warning)(text)

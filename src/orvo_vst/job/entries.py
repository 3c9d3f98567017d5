"""The entry test of chain building, with its fixed messages, and the
messages that name the chain entry at fault when its unit cannot be made or
does not fit its channels."""
import os

from .errors import key_path, shown
from .schema import ENTRY, defaults
from .values import MAX_JOB_CHANNELS

# Attribute the job runner may set on an exception raised while building one
# entry's unit, holding that entry's key, so that messages can name the entry.
ENTRY_ATTR = "job_entry"


def entry_fault(entry):
    """The first entry test of chain building that ``entry`` fails, as
    (key, message), or None. The tests and their order: "path" names an
    existing file (message "%s is not a file!"), "shell_uid" is an integer,
    "max_channels" an integer 1..15, "params" a mapping (no message)."""
    from collections.abc import Mapping

    path = entry.get("path", "")
    if not (isinstance(path, (str, bytes, os.PathLike)) and os.path.isfile(path)):
        return "path", "%s is not a file!" % (path,)
    fallback = defaults(ENTRY)
    if not isinstance(entry.get("shell_uid", fallback["shell_uid"]), int):
        return "shell_uid", ""
    channels = entry.get("max_channels", fallback["max_channels"])
    if not (isinstance(channels, int) and 0 < channels < MAX_JOB_CHANNELS + 1):
        return "max_channels", ""
    if not isinstance(entry.get("params", {}), Mapping):
        return "params", ""
    return None


def check_entry(entry):
    """The entry test of chain building: AssertionError with the test's
    message (see :func:`entry_fault`); skipped when assertions are disabled."""
    if __debug__:
        fault = entry_fault(entry)
        if fault is not None:
            raise AssertionError(fault[1])


def _path_hint(path):
    if path in ("", b""):
        return 'the entry has no "path": give the path of the plug-in file'
    if not isinstance(path, (str, bytes, os.PathLike)):
        return '"path" must be a string'
    if os.path.isdir(path):
        return "that is a folder: give the plug-in file inside it"
    if not os.path.exists(path):
        relative = "" if os.path.isabs(path) else \
            " (a relative path is taken from the current folder, %s)" % os.getcwd()
        return "no such file: check the path%s" % relative
    return "not a regular file: give the plug-in file"


def describe_entry_error(key, exc, entry=None):
    """One line naming the chain entry `key` whose unit could not be made
    from `entry`, with what failed (`exc`'s own message kept) and what to do."""
    where = key_path(("plugins_list", key))
    text = str(exc)
    if isinstance(exc, AssertionError):
        fault = entry_fault(entry) if isinstance(entry, dict) else None
        if fault is not None and fault[0] == "path":
            return "%s: %s (%s)" % (where, fault[1], _path_hint(entry.get("path", "")))
        if text.endswith(" is not a file!"):
            return "%s: %s (%s)" % (where, text, _path_hint(text[:-len(" is not a file!")]))
        if fault is not None:
            form = ENTRY.keys[fault[0]]
            expected = form.check(entry.get(fault[0])) if form.check else "an object"
            return "%s must be %s, not %s" % (key_path(("plugins_list", key, fault[0])), expected,
                                              shown(entry.get(fault[0])))
        return "%s: invalid entry (%s)" % (where, text or "check path, shell_uid, max_channels, params")
    params = entry.get("params") if isinstance(entry, dict) else None
    if isinstance(exc, KeyError) and exc.args and isinstance(params, dict) and exc.args[0] in params:
        name = exc.args[0]
        close = exc.close_names() if hasattr(exc, "close_names") else []
        hint = "did you mean %s? (names are exact, case included); " % ", ".join(repr(c) for c in close) \
            if close else ""
        return ("%s: unknown parameter name for this plug-in; %s`orvo-vst info %s` lists its "
                "parameter names" % (key_path(("plugins_list", key, "params", name)), hint,
                                     entry.get("path") or entry.get("plugin") or "PLUGIN"))
    return "%s: %s" % (where, text or type(exc).__name__)


def explain_error(exc, job):
    """A UserError naming the chain entry at fault in `exc` (raised while the
    runner built or ran the chain of the parsed `job`), or None."""
    from ..vst_exceptions import EffectUnitLoadException, UserError

    entries = job.get("plugins_list", {})
    key = getattr(exc, ENTRY_ATTR, None)
    if key is None and isinstance(exc, KeyError) and exc.args:
        holders = [k for k, e in entries.items() if exc.args[0] in e.get("params", {})]
        key = holders[0] if len(holders) == 1 else None
    if key is None and isinstance(exc, (EffectUnitLoadException, AssertionError)) and len(entries) == 1:
        key = next(iter(entries))
    if key is None or key not in entries:
        return None
    text = describe_entry_error(key, exc, entries[key])
    if isinstance(exc, EffectUnitLoadException):
        text += " (is %s a VST 2 plug-in built for this system?)" % entries[key].get("path", "its file")
    return UserError(text)


def channel_limit_message(key, name, inputs, outputs, max_channels):
    """Message for a plug-in of entry `key` with more inputs or outputs than
    the entry's `max_channels` allows, or None when it fits."""
    most = max(inputs, outputs)
    if most <= max_channels:
        return None
    head = ('%s: plug-in "%s" has %d inputs and %d outputs, more than the entry\'s max_channels of %d'
            % (key_path(("plugins_list", key)), name, inputs, outputs, max_channels))
    if most > MAX_JOB_CHANNELS:
        return head + ("; jobs allow at most %d channels per plug-in: drive this plug-in from the "
                       "Python API, which takes larger counts (EffectUnit(host, path, rate, "
                       "max_channels=%d, self_buffers=True))" % (MAX_JOB_CHANNELS, most))
    return head + ': set "max_channels": %d in the entry' % most

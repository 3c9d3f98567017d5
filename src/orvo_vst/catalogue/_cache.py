"""The catalogue's cache file: one JSON file in the user's cache folder."""
import json
import logging
import os
import tempfile

FILE_NAME = "catalogue.json"
# Layout of the file; a file of another layout is read as empty.
FORMAT = 1

log = logging.getLogger("orvo_vst.catalogue")


def cache_file(environ=None):
    """$XDG_CACHE_HOME/orvo_vst/catalogue.json (default ~/.cache/orvo_vst/)."""
    environ = os.environ if environ is None else environ
    base = environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "orvo_vst", FILE_NAME)


def load(path, key="plugins"):
    """The records in the file (under `key`), as a list of dicts; [] when there is no file.
    A file that cannot be read or parsed is renamed with a .bad suffix (one
    warning) so that the next save starts afresh."""
    try:
        with open(path, "rb") as f:
            content = json.loads(f.read().decode("utf-8"))
        if not isinstance(content, dict):
            raise ValueError("the top level is not a JSON object")
        if content.get("format") != FORMAT:
            return []
        plugins = content.get(key)
        if not isinstance(plugins, list) or not all(isinstance(p, dict) and isinstance(p.get("path"), str)
                                                     for p in plugins):
            raise ValueError('"%s" is not a list of records with a "path"' % key)
        return plugins
    except FileNotFoundError:
        return []
    except (OSError, ValueError) as exc:  # JSON and UTF-8 errors are ValueErrors
        _set_aside(path, exc)
        return []


def _set_aside(path, why):
    bad = path + ".bad"
    try:
        os.replace(path, bad)
        action = "set aside as %s" % bad
    except OSError as exc:
        action = "could not be set aside (%s)" % exc
    log.warning("the plug-in catalogue %s is unreadable (%s): %s; it is rebuilt by this scan",
                path, why, action)


def save(path, records, key="plugins"):
    """Writes the records (dicts) to the file through a temporary file and a
    rename, so a reader never sees half a file."""
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    fd, temporary = tempfile.mkstemp(prefix=".catalogue-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"format": FORMAT, key: records}, f, indent=1, ensure_ascii=False)
            f.write("\n")
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise

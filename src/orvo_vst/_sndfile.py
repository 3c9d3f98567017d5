"""Audio files through libsndfile.

Native files (``open_read``, ``open_write``, ``info``): opened, read and
written by the extension module over libsndfile itself, loaded from the
library soundfile loads (its bundled copy when there is one, else the
system's), so formats, subtypes and bytes are soundfile's; file renders and
measurements use these and need neither NumPy nor soundfile.

    with open_read("in.wav") as f:
        f.samplerate, f.channels, f.frames, f.format, f.subtype
    out = open_write("out.wav", 44100, 2, "WAV", "PCM_16")    # a new file ("x")

Errors of libsndfile are :class:`AudioFileError` (a RuntimeError) with
soundfile's texts ("Error opening 'x.wav': Format not recognised.").

The soundfile objects a caller hands to a render, and the error class, are
in ``_sndfile_bridge``: the Python side that the extension module imports.
"""
import os

from ._sndfile_bridge import AudioFileError

__all__ = ["AudioFileError", "open_read", "open_write", "info", "available_formats", "check_format",
           "default_subtype", "probe_write", "library_path", "subtype_names", "subtypes_of"]


def library_path():
    """The libsndfile that soundfile loads: the copy bundled with it
    (``_soundfile_data/libsndfile_<machine>.so``) when present, else the
    system's (its soname, found by the dynamic loader). soundfile itself is
    not imported."""
    import importlib.util

    try:
        found = importlib.util.find_spec("_soundfile_data")
    except (ImportError, ValueError):
        found = None
    for folder in (found.submodule_search_locations or []) if found is not None else []:
        machine = os.uname().machine
        named = os.path.join(folder, "libsndfile_%s.so" % {"aarch64": "arm64"}.get(machine, machine))
        if os.path.isfile(named):
            return named
        found = sorted(name for name in os.listdir(folder) if name.startswith("libsndfile") and ".so" in name)
        if found:
            return os.path.join(folder, found[0])
    return "libsndfile.so.1"


def _native():
    """The extension module, with libsndfile loaded."""
    from . import _render_native as native

    if native.sndfile_loaded() is None:
        path = library_path()
        try:
            native.load_sndfile(path)
        except RuntimeError as exc:
            if path != "libsndfile.so.1":
                raise
            try:
                native.load_sndfile("libsndfile.so")
            except RuntimeError:
                raise OSError("libsndfile not found (%s): install it (apt-get install libsndfile1, or "
                              "pip install soundfile, which bundles it)" % exc) from None
    return native


def open_read(path, samplerate=None, channels=None, format=None, subtype=None, endian=None):
    """An AudioFile open for reading (a headerless RAW file needs samplerate,
    channels, format "RAW" and subtype)."""
    return _native().open_audio(os.fspath(path), "r", samplerate, channels, format, subtype, endian)


def open_write(path, samplerate, channels, format, subtype=None, endian=None, mode="x"):
    """An AudioFile created for writing: mode "x" refuses an existing file,
    "w" replaces it. Clipping is on (samples beyond full scale are clipped
    in integer files), as soundfile sets it."""
    return _native().open_audio(os.fspath(path), mode, int(samplerate), int(channels), format, subtype, endian)


def info(path):
    """The closed AudioFile of `path`: samplerate, channels, frames, format, subtype."""
    f = open_read(path)
    f.close()
    return f


def available_formats():
    """Names of the major formats the loaded libsndfile handles."""
    return _native().available_formats()


def subtype_names():
    """Every subtype name libsndfile has (PCM_16, FLOAT, ...)."""
    return _native().subtype_names()


def subtypes_of(format):
    """The subtypes a file of `format` can hold with this libsndfile."""
    return [name for name in subtype_names() if check_format(format, name)]


def check_format(format, subtype=None, endian=None):
    return _native().check_format(format, subtype, endian)


def default_subtype(format):
    return _native().default_subtype(format)


def probe_write(format, subtype, channels, samplerate):
    """libsndfile's complaint about writing such a file (tried in memory), or None."""
    return _native().probe_write(format, subtype, int(channels), int(samplerate))

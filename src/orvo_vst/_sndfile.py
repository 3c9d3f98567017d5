"""Audio files through libsndfile, in two ways.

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

soundfile objects (``direct_handle``, ``unsynced``): the libsndfile handle
behind an open ``soundfile.SoundFile`` that a caller hands to the render, so
that the native chunk loop can read and write it without a Python call per
chunk. This is the one place that touches soundfile's private members
(``_file``, ``_info``, ``_snd``, ``_ffi``). When any of them is missing or
different, ``direct_handle`` returns None and the render calls the file's own
``read`` and ``write`` methods instead, with the same outcome.
"""
import os

__all__ = ["AudioFileError", "open_read", "open_write", "info", "available_formats", "check_format",
           "default_subtype", "probe_write", "library_path", "subtype_names", "subtypes_of"]


class AudioFileError(RuntimeError):
    """What libsndfile refused: the message names the file; ``error_string``
    is libsndfile's own text, ``code`` its error number (-1, or -errno, when
    the error is not libsndfile's)."""

    def __init__(self, message, code=-1, error_string=""):
        super().__init__(message)
        self.code = code
        self.error_string = error_string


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


# libsndfile functions the native loop calls, in the order of the addresses returned.
FUNCTIONS = ("sf_seek", "sf_error",
             "sf_readf_short", "sf_readf_int", "sf_readf_float", "sf_readf_double",
             "sf_writef_short", "sf_writef_int", "sf_writef_float", "sf_writef_double")
# SoundFile methods whose work the native loop repeats: when any of them is
# not soundfile's own (patched, or set on the instance), the file's methods are called.
METHODS = ("read", "write", "seek", "tell", "seekable", "_check_frames", "_array_io", "_cdata_io",
           "_update_frames", "_check_if_closed")
# The attribute that holds the open SNDFILE handle (None once the file is closed).
HANDLE_ATTR = "_file"


class unsynced:
    """``with unsynced(soundfile.SoundFile(...)) as f:`` closes the file as its
    own ``close`` does, minus the ``fsync`` that close's ``flush`` asks
    libsndfile for (``sf_write_sync``; libsndfile buffers nothing itself, so
    the file's bytes are the same). A render writes into a temporary file that
    is synced only when it is about to replace an existing file (see
    ``render._job._render_job_file``): syncing every new output costs more than the
    whole render of it on a fast machine. Other kinds of file are closed with
    their own ``close``."""

    def __init__(self, file):
        self.file = file

    def __enter__(self):
        return self.file

    def __exit__(self, *exc):
        close_unsynced(self.file)


def close_unsynced(file):
    import soundfile

    close = getattr(getattr(soundfile, "_snd", None), "sf_close", None)
    check = getattr(soundfile, "_error_check", None)
    handle = getattr(file, "__dict__", {}).get(HANDLE_ATTR)
    if type(file) is not soundfile.SoundFile or close is None or check is None or handle is None:
        file.close()
        return
    file.__dict__[HANDLE_ATTR] = None
    check(close(handle))


def direct_handle(file):
    """(handle attribute name, handle object, SNDFILE address, SF_INFO address,
    seekable, function addresses in FUNCTIONS order) for an open
    soundfile.SoundFile itself (not a subclass, whose read or write may differ),
    or None."""
    import soundfile

    if type(file) is not soundfile.SoundFile or not _own_methods(file, soundfile):
        return None
    try:
        ffi, lib = soundfile._ffi, soundfile._snd
        handle, info = getattr(file, HANDLE_ATTR), file._info
        if handle is None or ffi.typeof(handle) is not ffi.typeof("SNDFILE *") \
                or ffi.typeof(info) is not ffi.typeof("SF_INFO *"):
            return None
        if ffi.offsetof("SF_INFO", "frames") != 0 or ffi.sizeof("sf_count_t") != 8:
            return None
        functions = tuple(int(ffi.cast("intptr_t", getattr(lib, name))) for name in FUNCTIONS)
        return (HANDLE_ATTR, handle, int(ffi.cast("intptr_t", handle)), int(ffi.cast("intptr_t", info)),
                bool(file.seekable()), functions)
    except (AttributeError, TypeError, ValueError, KeyError):
        return None


def _own_methods(file, soundfile):
    """Whether read, write and the methods they call are soundfile's own."""
    if any(name in getattr(file, "__dict__", {}) for name in METHODS):
        return False
    for name in METHODS:
        function = getattr(soundfile.SoundFile, name, None)
        if getattr(function, "__module__", None) != soundfile.__name__ \
                or getattr(function, "__qualname__", None) != "SoundFile." + name:
            return False
    return True

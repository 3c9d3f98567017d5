"""What the extension module takes from Python about libsndfile files:
:class:`AudioFileError`, the error it raises, and the libsndfile handle
behind an open ``soundfile.SoundFile`` that a caller hands to a render
(``direct_handle``, ``unsynced``), so that the native chunk loop can read and
write it without a Python call per chunk. It imports no module of this
package: the extension module imports it, and ``_sndfile`` imports the
extension module.

This is the one place that touches soundfile's private members (``_file``,
``_info``, ``_snd``, ``_ffi``). When any of them is missing or different,
``direct_handle`` returns None and the render calls the file's own ``read``
and ``write`` methods instead, with the same outcome.
"""

__all__ = ["AudioFileError", "direct_handle", "unsynced", "close_unsynced", "FUNCTIONS"]


class AudioFileError(RuntimeError):
    """What libsndfile refused: the message names the file; ``error_string``
    is libsndfile's own text, ``code`` its error number (-1, or -errno, when
    the error is not libsndfile's)."""

    def __init__(self, message, code=-1, error_string=""):
        super().__init__(message)
        self.code = code
        self.error_string = error_string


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
    ``render._output.replace_output``): syncing every new output costs more than the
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

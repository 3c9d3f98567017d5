"""Checks on an output file before anything is rendered: the container format
its name asks for, the sample subtype that container can hold, and the real
path to write (links followed, the input never replaced by mistake).

    real = resolve_output(in_path, out_path, in_place=False)
    format, subtype, note = output_format(real, in_subtype, channels=2, samplerate=44100)

Both raise :class:`OutputError` (a ValueError) naming the file and what to do.
What libsndfile can write is asked of the loaded library (the one soundfile
loads, see _sndfile), not assumed.
"""
import functools
import os

__all__ = ["OutputError", "output_format", "resolve_output", "writable_extensions", "output_failure", "replace_output",
           "remove_quietly"]

# Extensions that name a format under another name than the format's own.
ALIASES = {"aif": "AIFF", "oga": "OGG"}
# Lossy codecs: kept only in their own containers; any other container gets
# its usual subtype instead of holding, say, MP3 frames inside a WAV.
_CODECS = {"VORBIS": "OGG", "OPUS": "OGG", "MPEG_LAYER_I": "MP3", "MPEG_LAYER_II": "MP3",
           "MPEG_LAYER_III": "MP3"}
# Formats left out: SD2 keeps its resource fork in a second file ("._NAME"),
# which neither an output written under a temporary name and renamed nor a
# trial open in memory can carry.
_LEFT_OUT = {"SD2"}
# From finest to coarsest: a container that cannot hold the input's subtype
# gets the next one down that it can (FLOAT into FLAC gives PCM_24).
_LADDER = ("DOUBLE", "FLOAT", "PCM_32", "PCM_24", "PCM_16")


class OutputError(ValueError):
    """An output file that cannot be written as asked."""


@functools.lru_cache(maxsize=None)
def _writable_formats():
    """{format: its usual subtype} for every format this libsndfile writes."""
    from .. import _sndfile as sf

    found = {}
    for fmt in sf.available_formats():
        if fmt in _LEFT_OUT:
            continue
        usual = sf.default_subtype(fmt) or "PCM_16"
        if sf.check_format(fmt, usual):
            found[fmt] = usual
    return found


def writable_extensions():
    """Every output file extension (lower case, with its dot) that names a
    format this libsndfile writes."""
    formats = _writable_formats()
    names = {fmt.lower() for fmt in formats}
    names.update(ext for ext, fmt in ALIASES.items() if fmt in formats)
    return ["." + n for n in sorted(names)]


def _subtype_for(fmt, in_subtype):
    from .. import _sndfile as sf

    kept_codec = _CODECS.get(in_subtype, fmt) == fmt
    if in_subtype and kept_codec and sf.check_format(fmt, in_subtype):
        return in_subtype
    if in_subtype in _LADDER:
        for subtype in _LADDER[_LADDER.index(in_subtype) + 1:]:
            if sf.check_format(fmt, subtype):
                return subtype
    return _writable_formats()[fmt]


def _probe(fmt, subtype, channels, samplerate):
    """libsndfile's complaint about opening such a file for writing, or None
    (an open in memory: no file is made)."""
    from .. import _sndfile

    try:
        return _sndfile.probe_write(fmt, subtype, channels, samplerate)
    except (ValueError, TypeError, OverflowError) as exc:
        return str(exc).rstrip(".")


def output_format(out_path, in_subtype, *, channels=None, samplerate=None, wanted=None):
    """(format, subtype, note) for writing `out_path` from an input of
    `in_subtype`. The format comes from the file name's extension; the
    subtype is the input's when the container can hold it, else the
    container's usual one (FLAC from FLOAT gives PCM_24, OGG gives VORBIS,
    MP3 MPEG_LAYER_III) and `note` says so (log it at INFO); otherwise note
    is None. Given `channels` and `samplerate`, the combination is tried in
    memory, so a container that cannot hold them fails here, not after the
    render. `wanted`: the subtype asked for (a job's "subtype"); a container
    that cannot hold it is an OutputError naming the subtypes it holds."""
    name = os.path.basename(os.fspath(out_path))
    ext = os.path.splitext(name)[1][1:]
    formats = _writable_formats()
    fmt = ALIASES.get(ext.lower(), ext.upper())
    if fmt not in formats:
        what = ('".%s" is not an audio format this system writes' % ext) if ext else \
            "the name has no extension to tell the format"
        raise OutputError("cannot write %s: %s; name the output with one of: %s"
                          % (out_path, what, " ".join(writable_extensions())))
    if wanted is not None:
        from .. import _sndfile

        if not _sndfile.check_format(fmt, wanted):
            raise OutputError("cannot write %s: %s files cannot hold %s samples; ask for one of %s, or name the "
                              "output with another extension (.wav holds every PCM and float subtype)"
                              % (out_path, fmt, wanted, " ".join(_sndfile.subtypes_of(fmt))))
        subtype = wanted
    else:
        subtype = _subtype_for(fmt, in_subtype)
    if channels is not None and samplerate is not None:
        problem = _probe(fmt, subtype, channels, samplerate)
        if problem is not None:
            raise OutputError("cannot write %s: %s files cannot hold %d channel%s at %g Hz as %s "
                              "(libsndfile: %s); choose another output format, such as .wav"
                              % (out_path, fmt, channels, "" if channels == 1 else "s",
                                 samplerate, subtype, problem))
    note = None
    if subtype != in_subtype and wanted is None:
        note = "%s: %s files cannot hold %s samples: writing %s" % (name, fmt, in_subtype, subtype)
    return fmt, subtype, note


def resolve_output(in_path, out_path, in_place=False):
    """The path to write for `out_path`: a symbolic link is followed, so the
    file it points to is replaced and the link stays. Refused (OutputError):
    a folder, a missing folder, and, unless `in_place`, the input itself
    (the same file after following links, hard links included)."""
    real = os.path.realpath(out_path)
    if os.path.isdir(real):
        raise OutputError("output %s is a folder: give a file name, for example %s"
                          % (out_path, os.path.join(os.fspath(out_path), "out.wav")))
    folder = os.path.dirname(real)
    if not os.path.isdir(folder):
        raise OutputError("output folder does not exist: %s (create it first)" % folder)
    if not in_place and os.path.exists(real) and os.path.exists(in_path) and os.path.samefile(in_path, real):
        linked = "" if os.path.abspath(out_path) == real else " (through a link to %s)" % real
        raise OutputError("output %s is the input file%s: rendering would replace it; choose "
                          "another output, or use --in-place to replace the input"
                          % (out_path, linked))
    return real


def output_failure(exc, temp, target):
    """What an error of the output file means (a full disk, a folder that
    may not be written...), as an OSError naming `target`; None for others."""
    from .._sndfile import AudioFileError

    if not isinstance(exc, (OSError, AudioFileError)) or isinstance(exc, FileNotFoundError):
        return None
    from .._files import write_failure

    return write_failure(temp, target, exc)


def replace_output(temp, target):
    """Moves the finished `temp` to `target`. When that replaces an existing
    file (the input itself, for one), `temp` reaches the disk first, so that a
    machine that stops right after cannot leave neither file; a new output is
    not synced (a crash then loses only that output, like any program's)."""
    from .._files import give_mode

    give_mode(temp, target)   # the mode of the file it replaces, else the umask's
    if os.path.lexists(target):
        fd = os.open(temp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    os.replace(temp, target)


def remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


"""Files this package writes: the mode a written file gets, read-only
outputs, what a failed write means, and the sweep of temporary outputs whose
writer is gone.

Every output is written under a temporary name beside its target and renamed
over it (see temporary_output). The renamed file gets the mode of the
file it replaces, or, when it is new, what the user's umask allows (0666
less the umask), as a file made by ``cp`` or an editor would.
"""
import collections
import errno
import os
import stat
import time

__all__ = ["umask", "new_file_mode", "give_mode", "size_and_mtime", "read_only", "write_failure",
           "WriteError", "remove_partials", "remove_stale_partials", "temporary_output", "temporary_stem",
           "temporary_writer"]


def umask():
    """The process's umask, read without changing it where Linux tells it
    (/proc/self/status), else set and put back at once."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def new_file_mode():
    """The permission bits of a new file: 0666 less the umask."""
    return 0o666 & ~umask()


def give_mode(temp, target):
    """Before `temp` is renamed over `target`: the permission bits `target`
    has (its replacement stays as private or as open as it was), else those
    of a new file."""
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        mode = new_file_mode()
    os.chmod(temp, mode)


def size_and_mtime(path):
    """(size, modification time) of a file, (None, None) when it is missing:
    what a batch report records of its inputs and outputs."""
    try:
        st = os.stat(path)
    except OSError:
        return None, None
    return st.st_size, st.st_mtime


def read_only(path):
    """True for an existing file that nobody may write (no write bit in its
    mode) or that this process may not write."""
    try:
        st = os.stat(path)
    except OSError:
        return False
    return not st.st_mode & 0o222 or not os.access(path, os.W_OK)


# What to do when writing an output failed, by the errno a write gives.
_ADVICE = (
    ((errno.ENOSPC, errno.EDQUOT), "free some space on that disk, or choose an output on another disk"),
    ((errno.EACCES, errno.EPERM, errno.EROFS),
     "make the folder writable, or choose an output in another folder"),
    ((errno.EFBIG,), "the file passes the largest file this process may write (ulimit -f): raise "
                     "that limit, or choose a smaller output format"),
    ((errno.ENAMETOOLONG,), "choose a shorter output name"),
)


def write_failure(temp, target, cause):
    """An OSError that says why writing `target` (the output the user named)
    through its temporary file `temp` failed, or None when that cannot be
    told. libsndfile reports a full disk, a folder it may not write or a
    file over the size limit all as "System error.", so the failing write is
    repeated here, by hand, to learn its errno: `temp` is created when it
    does not exist (and removed again), else 64 KiB are appended to it (and
    cut off again)."""
    try:
        if not os.path.exists(temp):
            os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            os.remove(temp)
        else:
            size = os.path.getsize(temp)
            fd = os.open(temp, os.O_WRONLY | os.O_APPEND)
            try:
                os.write(fd, bytes(65536))
                os.ftruncate(fd, size)
            finally:
                os.close(fd)
        return None
    except OSError as exc:
        found = exc
    folder = os.path.dirname(os.path.abspath(target))
    advice = next((text for numbers, text in _ADVICE if found.errno in numbers),
                  "check the disk and the folder %s" % folder)
    detail = getattr(cause, "error_string", None) or str(cause)
    return WriteError(found.errno, "cannot write %s: %s (in %s; the writer said: %s): %s"
                      % (target, found.strerror or found, folder, detail, advice), target)


class WriteError(OSError):
    """An output that could not be written: errno, the whole message (its
    text), the output's name."""

    def __str__(self):
        return self.strerror


# ---------------------------------------------------------------- temporary outputs

def temporary_output(outfilepath):
    """A name beside `outfilepath` for the file being written; it keeps the
    extension, so the container format is the one the output's name asks for."""
    folder, base = os.path.split(outfilepath)
    ext = os.path.splitext(outfilepath)[1]
    temporary_output.counter += 1
    tag = ".partial-%d-%d-%d" % (os.getpid(), time.monotonic_ns(), temporary_output.counter)
    return os.path.join(folder, temporary_stem(base) + tag + ext)


temporary_output.counter = 0
# Bytes a file name may have on the usual file systems, and what the
# temporary name adds to its stem at most (".partial-PID-NS-N" and the extension).
_NAME_MAX, _TAG_MAX = 255, 64


def temporary_stem(base):
    """The start of a temporary name for the output file name `base`: "." +
    base, or, when the temporary name would pass the 255 bytes a file name
    may have, base cut short and a digest of the whole name (still unique)."""
    stem = "." + base
    room = _NAME_MAX - _TAG_MAX - len(os.path.splitext(base)[1].encode())
    data = stem.encode("utf-8", "surrogateescape")
    if len(data) <= room:
        return stem
    import hashlib   # only for long names: every render makes a temporary name

    digest = hashlib.sha1(data).hexdigest()[:12]
    return data[:room - 13].decode("utf-8", "ignore") + "~" + digest   # whole characters only


def temporary_writer(name, outfilepath):
    """The process id that made `name` (a file name in the output's folder)
    as a temporary file for `outfilepath`, or None when it is not one."""
    import re

    base = os.path.basename(outfilepath)
    ext = os.path.splitext(outfilepath)[1]
    found = re.fullmatch(r"%s\.partial-(\d+)-\d+-\d+%s" % (re.escape(temporary_stem(base)), re.escape(ext)),
                         name)
    return int(found.group(1)) if found else None


# ---------------------------------------------------------------- temporary outputs of writers that are gone

def _partials(outfiles):
    """(path, writer's process id) of every temporary file the job runner
    made for one of `outfiles` beside it (see temporary_writer)."""
    folders = collections.defaultdict(dict)
    for out in outfiles:
        real = os.path.realpath(out)   # the runner writes beside the file a link points to
        folders[os.path.dirname(real)][temporary_stem(os.path.basename(real))] = real
    for folder, outputs in folders.items():
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            real = outputs.get(name.rsplit(".partial-", 1)[0]) if name.startswith(".") else None
            pid = None if real is None else temporary_writer(name, real)
            if pid is not None:
                yield os.path.join(folder, name), pid


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def remove_partials(outfile, pid):
    """Delete what a writer with process id `pid` left half-written for `outfile`."""
    for path, writer in list(_partials([outfile])):
        if writer == pid:
            _remove_quietly(path)


def remove_stale_partials(outfiles):
    """Delete the temporary files of `outfiles` whose writer is no longer
    running (left by a render or a batch that was killed). A running
    writer's files and every other file are left alone."""
    if os.name != "posix":
        return   # the liveness check below is POSIX's
    for path, writer in list(_partials(outfiles)):
        if not _running(writer):
            _remove_quietly(path)


def _running(pid):
    """False when no process `pid` exists or it is a zombie (dead, waiting to
    be reaped: it writes nothing any more)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (OSError, OverflowError):
        return True   # another user's process, or no answer: keep its files
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return True

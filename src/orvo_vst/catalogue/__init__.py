"""The plug-in catalogue: what is installed, found by a crash-safe scan and
cached, and plug-ins by name.

    from orvo_vst import catalogue
    catalogue.scan()                       # probe the search path (cached)
    record = catalogue.find("ZamCompX2")   # by name, or unique id ("ZCP2", 1514360882)
    record.path, record.latency, record.parameters

Each plug-in file is probed in a child process of its own (orvo_vst.catalogue._probe),
so a plug-in that crashes or hangs costs its own entry only. Results are kept
in one JSON file (``$XDG_CACHE_HOME/orvo_vst/catalogue.json``) keyed by real
path, size, modification time and PROBE_VERSION: scanning unchanged folders
again starts no process.
"""
import dataclasses
import logging
import os
import re
import time
import typing
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field
from typing import List, Optional

from . import _cache, _files, _probe_run
from ._files import search_path
from .._children import stopped_on_failure, usable_cores
from ..vst_exceptions import UserError, closest

__all__ = ["PluginRecord", "ScanReport", "CatalogueError", "PluginNotFoundError", "AmbiguousPluginError",
           "search_path", "cache_file", "scan", "scan_folders", "records", "plugins", "find",
           "entry_path", "entry_plugin", "entry_record", "STATUSES", "PROBE_VERSION", "verdicts_file",
           "verdict", "verdicts", "keep_verdicts", "VERDICT_VERSION"]

# Changes whenever the probe records something new or differently: cached
# records of another version are probed again.
PROBE_VERSION = 1
STATUSES = ("ok", "not-a-plugin", "crashed", "timeout", "error")

log = logging.getLogger("orvo_vst.catalogue")


class CatalogueError(UserError):
    """A plug-in asked for by name or id cannot be given."""


class PluginNotFoundError(CatalogueError, LookupError):
    """No catalogued plug-in has that name or unique id."""


class AmbiguousPluginError(CatalogueError, LookupError):
    """Several catalogued plug-ins have that name or unique id; `candidates`
    holds their records."""

    def __init__(self, message, candidates):
        super().__init__(message)
        self.candidates = candidates


@dataclass
class PluginRecord:
    """What the catalogue knows about one plug-in file (or one sub-plug-in of
    a shell: then `shell_uid` is its id, to load `path` with)."""

    path: str                              # real path of the file
    status: str                            # one of STATUSES
    message: str = ""                      # why, when status is not "ok" (crashed: the signal)
    found_as: str = ""                     # the path under which the scan found it (may be a link)
    size: int = 0                          # file size when probed
    mtime_ns: int = 0                      # modification time when probed
    probe_version: int = PROBE_VERSION
    unique_id: Optional[int] = None        # signed 32-bit uniqueID of the record
    unique_id_text: Optional[str] = None   # its four characters, None unless printable ASCII
    name: str = ""
    vendor: str = ""
    product: str = ""
    vendor_version: Optional[int] = None
    vst_version: Optional[int] = None
    category: str = ""                     # a word of _vst2.CATEGORY_WORDS
    flags: List[str] = field(default_factory=list)   # editor, replacing, double, chunks, synth
    inputs: Optional[int] = None
    outputs: Optional[int] = None
    parameters: List[str] = field(default_factory=list)
    programs: List[str] = field(default_factory=list)
    latency: Optional[int] = None          # initialDelay after one block of silence, samples
    tail_size: Optional[int] = None        # effGetTailSize answer
    shell: bool = False                    # category shell: sub_plugins lists its contents
    sub_plugins: List[dict] = field(default_factory=list)  # {"unique_id", "unique_id_text", "name"}
    shell_uid: Optional[int] = None        # set on a shell's sub-plug-in

    @classmethod
    def from_dict(cls, data):
        names = {f.name for f in dataclasses.fields(cls)}
        return cls(**{k: v for k, v in data.items() if k in names})

    def to_dict(self):
        return dataclasses.asdict(self)

    @property
    def ok(self):
        return self.status == "ok"

    @property
    def id_label(self):
        """'ABCD' when the id is four printable characters, else the integer."""
        if self.unique_id_text is not None:
            return "'%s'" % self.unique_id_text
        return "" if self.unique_id is None else str(self.unique_id)

    def sub_records(self):
        """A record per sub-plug-in of a shell (id and name; the rest unknown)."""
        return [PluginRecord(path=self.path, status=self.status, found_as=self.found_as, size=self.size,
                             mtime_ns=self.mtime_ns, probe_version=self.probe_version,
                             unique_id=sub.get("unique_id"), unique_id_text=sub.get("unique_id_text"),
                             name=sub.get("name", ""), vendor=self.vendor, shell_uid=sub.get("unique_id"))
                for sub in self.sub_plugins]

    def check_unit(self, unit):
        """A unit loaded from this record must be the plug-in the catalogue
        describes: CatalogueError naming both when the file now holds another
        (its unique id differs)."""
        if self.unique_id is None or unit.unique_id == self.unique_id:
            return
        raise CatalogueError(
            'the catalogue describes %s, but that file now loads as "%s" (unique id %s): the file was '
            'replaced; run "orvo-vst scan --rescan %s" to update the catalogue, or give "path"'
            % (self.describe(), unit.name, _id_text(unit.unique_id), os.path.dirname(self.path) or "."))

    def describe(self):
        """One line: name, id and path."""
        shell = " (shell_uid %d)" % self.shell_uid if self.shell_uid is not None else ""
        return "%s [%s] %s%s" % (self.name or "?", self.id_label or "-", self.path, shell)


@dataclass
class ScanReport:
    """Outcome of one scan: the records of every file found (sorted by path),
    the folders that do not exist, and how many files were probed."""

    records: List[PluginRecord]
    missing: List[str]
    probed: int
    seconds: float

    def counts(self):
        """{status: number of files}, in STATUSES order, zero counts left out."""
        counts = {s: 0 for s in STATUSES}
        for r in self.records:
            counts[r.status] = counts.get(r.status, 0) + 1
        return {s: n for s, n in counts.items() if n}


def cache_file():
    """Path of the catalogue's cache file."""
    return _cache.cache_file()


def _fits(value, kind):
    """True when a cached value has the type of its PluginRecord field."""
    origin = typing.get_origin(kind)
    if origin is typing.Union:
        return any(_fits(value, k) for k in typing.get_args(kind))
    if origin is list:
        (item,) = typing.get_args(kind)
        return isinstance(value, list) and all(_fits(v, item) for v in value)
    if kind is type(None):
        return value is None
    if kind is int:
        return isinstance(value, int) and not isinstance(value, bool)
    if kind is dict:   # a shell's sub-plug-in
        return (isinstance(value, dict) and _fits(value.get("name", ""), str)
                and _fits(value.get("unique_id"), Optional[int]) and _fits(value.get("unique_id_text"), Optional[str]))
    return isinstance(value, kind)


def _fault(data):
    """What is wrong with one cached record (a dict), or None."""
    for f in dataclasses.fields(PluginRecord):
        if f.name in data and not _fits(data[f.name], f.type):
            return "%s of %s is %r" % (f.name, data.get("path"), data[f.name])
    if data.get("status") not in STATUSES:
        return "status of %s is %r" % (data.get("path"), data.get("status"))
    return None


def _load_cache(path):
    """The cached records (dicts) whose every field has its type; the others
    are left out (one warning), so their files are probed again by the next
    scan and nothing reads a damaged record."""
    good, faults = [], []
    for data in _cache.load(path):
        fault = _fault(data)
        (faults if fault else good).append(fault or data)
    if faults:
        log.warning("the plug-in catalogue %s has %d damaged record(s) (%s%s): left out; \"orvo-vst scan\" "
                    "probes their files again", path, len(faults), faults[0],
                    ", ..." if len(faults) > 1 else "")
    return good


def records():
    """Every record of the catalogue (all statuses), sorted by path."""
    return sorted((PluginRecord.from_dict(d) for d in _load_cache(cache_file())), key=lambda r: r.path)


def plugins(all_records=None):
    """The usable plug-ins: records with status ok, a shell followed by one
    record per sub-plug-in."""
    out = []
    for r in records() if all_records is None else all_records:
        if r.ok:
            out.append(r)
            out.extend(r.sub_records())
    return out


def scan(paths=None, rescan=False, workers=None, timeout=None):
    """Probes the plug-in files under `paths` (folders or .so files; default
    the search path) and returns their records, sorted by path. Files whose
    cached record is current are not probed unless `rescan`; the catalogue
    keeps the records of folders outside `paths`."""
    return scan_folders(paths, rescan, workers, timeout).records


def scan_folders(paths=None, rescan=False, workers=None, timeout=None, progress=None):
    """scan() with its whole outcome (a ScanReport). progress, when given, is
    called as progress(todo) once the number of files to probe is known and
    then as progress(None) after each probe."""
    started = time.perf_counter()
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    explicit = paths is not None
    roots = search_path()
    if explicit:
        roots = list(dict.fromkeys(os.path.abspath(os.path.expanduser(p)) for p in paths))
    files, missing = _files.plugin_files(roots)
    for folder in missing:  # folders asked for by name are worth a warning; absent defaults are not
        (log.warning if explicit else log.info)("plug-in folder %s does not exist: skipped", folder)

    path = cache_file()
    cached = {d["path"]: d for d in _load_cache(path)}
    current, todo = {}, []
    for as_found, real in files:
        try:
            st = os.stat(real)
        except OSError:
            continue  # gone since it was listed
        old = cached.get(real)
        if (not rescan and old is not None and old.get("size") == st.st_size
                and old.get("mtime_ns") == st.st_mtime_ns and old.get("probe_version") == PROBE_VERSION):
            current[real] = dict(old, found_as=as_found)
        else:
            todo.append((as_found, real, st))

    try:
        _probe_all(todo, workers, timeout, progress, current)
    finally:
        # Records of folders outside this scan stay; under it, only what was
        # found (a file that could not be probed keeps its older record).
        kept = {p: d for p, d in cached.items() if not _files.under(d.get("found_as") or p, roots)
                and not _files.under(p, roots)}
        kept.update({real: cached[real] for _, real in files if real in cached})
        kept.update(current)
        _cache.save(path, [kept[p] for p in sorted(kept)])
    found = [PluginRecord.from_dict(current[real]) for _, real in files if real in current]
    return ScanReport(records=found, missing=missing, probed=len(todo),
                      seconds=time.perf_counter() - started)


def _probe_all(todo, workers, timeout, progress, out):
    """Probes every (as found, real path, stat) of todo, putting each record
    (a dict) into out[real path] as soon as it is known."""
    if progress is not None:
        progress(len(todo))
    if not todo:
        return
    workers = workers or usable_cores()
    prober = _probe_run.Prober(_probe_run.DEFAULT_TIMEOUT if timeout is None else timeout)
    with ThreadPoolExecutor(max_workers=max(1, min(workers, len(todo)))) as pool:
        futures = {pool.submit(prober.probe, real): (as_found, real, st) for as_found, real, st in todo}
        with stopped_on_failure(futures, prober.stop):
            for future in as_completed(futures):
                as_found, real, st = futures[future]
                record = PluginRecord.from_dict(dict(future.result(), path=real, found_as=as_found,
                                                     size=st.st_size, mtime_ns=st.st_mtime_ns,
                                                     probe_version=PROBE_VERSION))
                if record.status not in ("ok", "not-a-plugin"):
                    log.info("probe of %s: %s (%s)", real, record.status, record.message)
                out[real] = record.to_dict()
                if progress is not None:
                    progress(None)


# ---------------------------------------------------------------- validation verdicts

# The battery a kept verdict came from. 2: instruments are compared on played
# notes; a verdict of an earlier battery may have compared an instrument's
# silence with silence, so its "instance-independent" is not trusted.
VERDICT_VERSION = 2

def verdicts_file():
    """Path of the file that keeps the validator's verdicts, beside the catalogue."""
    return os.path.join(os.path.dirname(cache_file()), "verdicts.json")


def _identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_size, st.st_mtime_ns


def keep_verdicts(items):
    """Keeps [(path, shell_uid or None, verdict dict)] from `orvo-vst validate`,
    each for the file as it is now (size and modification time): a verdict
    of a file that changed since is not given by verdict()."""
    import fcntl

    file = verdicts_file()
    os.makedirs(os.path.dirname(file), exist_ok=True)
    with open(file + ".lock", "w") as lock:   # one writer at a time
        fcntl.flock(lock, fcntl.LOCK_EX)
        kept = {(d["path"], d.get("shell_uid")): d for d in _cache.load(file, "verdicts")}
        for path, uid, found in items:
            real = os.path.realpath(path)
            identity = _identity(real)
            if identity is not None:
                kept[(real, uid)] = dict(found, path=real, shell_uid=uid, size=identity[0],
                                         mtime_ns=identity[1], battery=VERDICT_VERSION)
        _cache.save(file, [kept[k] for k in sorted(kept, key=lambda k: (k[0], k[1] or 0))],
                              "verdicts")


def verdicts():
    """{(real path, shell_uid or None): verdict dict} of the files that did
    not change since they were validated (see verdict())."""
    out = {}
    for d in _cache.load(verdicts_file(), "verdicts"):
        if _identity(d.get("path", "")) == (d.get("size"), d.get("mtime_ns")):
            if d.get("battery", 1) < VERDICT_VERSION and d.get("instance_independent") is True:
                d = dict(d, instance_independent=None)
            out[(d["path"], d.get("shell_uid"))] = d
    return out


def verdict(path, shell_uid=None, known=None):
    """The validator's last verdict on the plug-in file at `path` (and
    sub-plug-in shell_uid) as a dict ("verdict", "failed", "strictness",
    "seed", "instance_independent", "findings", "validated"), or None when it
    was never validated or the file changed since. `known`: verdicts() read
    once for many look-ups."""
    uid = None if shell_uid in (None, -1) else shell_uid
    return (verdicts() if known is None else known).get((os.path.realpath(path), uid))


# ---------------------------------------------------------------- plug-ins by name

_INTEGER = re.compile(r"^[+-]?\d+$")


def _matches(candidates, wanted):
    if isinstance(wanted, int) and not isinstance(wanted, bool):
        return [r for r in candidates if r.unique_id == wanted]
    text = str(wanted).strip()
    for test in (lambda r: r.name == text,
                 lambda r: r.name.casefold() == text.casefold(),
                 lambda r: len(text) == 4 and r.unique_id_text == text,
                 lambda r: bool(_INTEGER.match(text)) and r.unique_id == int(text)):
        found = [r for r in candidates if test(r)]
        if found:
            return found
    return []


def find(name_or_id, scan_if_empty=True):
    """The one usable plug-in with this name (exact, else ignoring case) or
    unique id (four characters, or an integer). When the catalogue holds no
    plug-in at all, the search path is scanned first (unless scan_if_empty is
    false). A file changed since it was catalogued is probed again first.
    Raises PluginNotFoundError or AmbiguousPluginError (listing the
    candidates and their paths), or CatalogueError when the file found now
    holds another plug-in."""
    if name_or_id is None or str(name_or_id).strip() == "":
        raise PluginNotFoundError("no plug-in name or unique id given")
    available = plugins()
    if not available and scan_if_empty:
        log.info("the plug-in catalogue is empty: scanning %s", os.pathsep.join(search_path()))
        scan()
        available = plugins()
    found = _matches(available, name_or_id)
    distinct = {(r.path, r.shell_uid): r for r in found}
    if len(distinct) == 1:
        return _current(found[0], name_or_id)
    if not distinct:
        close = closest(name_or_id, sorted({r.name for r in available if r.name}))
        raise PluginNotFoundError(
            'no plug-in named "%s" or with that unique id in the catalogue%s (%d plug-ins, %s): run '
            '"orvo-vst scan" to update it, or "orvo-vst scan DIR" for a folder outside the search '
            "path (VST_PATH / LXVST_PATH; now %s); \"orvo-vst list\" shows what is there"
            % (name_or_id, '; did you mean "%s"?' % close if close else "", len(available), cache_file(),
               os.pathsep.join(search_path())))
    candidates = sorted(distinct.values(), key=lambda r: (r.path, r.shell_uid or 0))
    raise AmbiguousPluginError(
        'plug-in "%s" is ambiguous: %d plug-ins match:\n%s\ngive "path" (and "shell_uid" for a '
        "shell) instead, or a unique id that only one of them has"
        % (name_or_id, len(candidates), "\n".join("  " + r.describe() for r in candidates)), candidates)


def _id_text(value):
    raw = (value & 0xFFFFFFFF).to_bytes(4, "big")
    return "'%s'" % raw.decode("ascii") if all(32 <= b < 127 for b in raw) else str(value)


def _current(record, wanted):
    """`record` when its file is as the catalogue found it; a file changed
    since (size or modification time) is probed again, and the record of
    what it holds now is returned if it is still the plug-in `wanted`.
    CatalogueError naming both when the file now holds another plug-in (or
    none, or is gone)."""
    try:
        st = os.stat(record.path)
    except OSError:
        raise PluginNotFoundError('plug-in "%s" was catalogued as %s, but that file no longer exists: run '
                                  '"orvo-vst scan" to update the catalogue' % (wanted, record.describe())) from None
    if st.st_size == record.size and st.st_mtime_ns == record.mtime_ns:
        return record
    log.info("%s changed since it was catalogued: probing it again", record.path)
    scan_folders([record.path])
    again = [r for r in _matches(plugins(), wanted) if r.path == record.path and r.shell_uid == record.shell_uid]
    if again:
        return again[0]
    now = [r for r in records() if r.path == record.path]
    holds = ('"%s" (unique id %s)' % (now[0].name, now[0].id_label) if now and now[0].ok else
             "no usable plug-in (%s%s)" % (now[0].status, ": " + now[0].message if now[0].message else "")
             if now else "nothing the scan could read")
    raise CatalogueError('plug-in "%s" was catalogued as %s, but that file was replaced and now holds %s: '
                         'give the name of the plug-in you want ("orvo-vst list" shows the catalogue), or '
                         '"path"' % (wanted, record.describe(), holds))


def entry_record(entry):
    """(record, shell_uid) of a job's chain entry that names its plug-in by
    "plugin" (see find()). shell_uid is the entry's own "shell_uid", else that
    of a shell's sub-plug-in found by name, else -1. A unit built from it is
    checked with record.check_unit(unit)."""
    if "plugin" not in entry:
        raise CatalogueError('a chain entry needs "path" (a plug-in file) or "plugin" (a name or '
                             "unique id from the catalogue); it has neither: %r" % (entry,))
    record = find(entry["plugin"])
    return record, entry.get("shell_uid", record.shell_uid if record.shell_uid is not None else -1)


def entry_plugin(entry):
    """(path, shell_uid) of a job's chain entry: its "path" when present
    (that wins), else the plug-in its "plugin" names (see entry_record())."""
    if "path" in entry:
        return entry["path"], entry.get("shell_uid", -1)
    record, uid = entry_record(entry)
    return record.path, uid


def entry_path(entry):
    """Path of the plug-in file of a job's chain entry (see entry_plugin())."""
    return entry_plugin(entry)[0]

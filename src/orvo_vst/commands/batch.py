"""orvo-vst batch JOB INPUT... --out-dir DIR: render many files, on every
core or on a Dask cluster, one crashing file never stopping the rest."""
import os
import textwrap

from .._common import UserError, number_type, positive_int

MANIFEST_EXTS = (".csv", ".jsonl")


def _audio_files(folder, skip=()):
    """Audio files libsndfile can read (and MIDI files) under `folder`, recursively,
    sorted; the folders in `skip` (real paths: the output folder) are left out."""
    from ..midi import MIDI_EXTENSIONS
    from .._sndfile import available_formats

    known = {"." + ext.lower() for ext in available_formats()}
    known.update({".oga", ".aif", ".opus", *MIDI_EXTENSIONS})
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if os.path.realpath(os.path.join(root, d)) not in skip)
        for name in sorted(files):
            if os.path.splitext(name)[1].lower() in known and not name.startswith("."):
                found.append(os.path.join(root, name))
    return found


def _out_name(pattern, path):
    stem, ext = os.path.splitext(os.path.basename(path))
    from ..midi import MIDI_EXTENSIONS

    if ext.lower() in MIDI_EXTENSIONS:
        ext = ".wav"   # a MIDI input renders to audio: {ext} is the output's
    try:
        return pattern.format(stem=stem, ext=ext, name=os.path.basename(path))
    except (KeyError, IndexError, ValueError) as exc:
        raise UserError("--name %r cannot be filled (%s): use {stem}, {ext} and {name}"
                        % (pattern, exc)) from None


def read_manifest(path, default_job, out_dir=None, strict=False):
    """[(input, output, job)] of a .csv or .jsonl manifest; UserError naming
    the row. Inputs and jobs are taken from the manifest's folder, relative
    outputs from `out_dir` (the manifest's folder when None). `strict`: a
    row's job with a warning (an unknown key in its params) is an error."""
    import csv
    import json

    base = os.path.dirname(os.path.abspath(path))
    rows = []
    # utf-8-sig: a byte-order mark (as spreadsheet programs write) is not part of the first column's name
    with open(path, newline="", encoding="utf-8-sig") as f:
        if path.lower().endswith(".csv"):
            reader = csv.DictReader(f)
            entries = [(reader.line_num, row) for row in reader]
        else:
            entries = []
            for n, line in enumerate(f, 1):
                if not line.strip():
                    continue
                try:
                    entries.append((n, json.loads(line)))
                except ValueError as exc:
                    raise UserError("manifest %s, row %d: not JSON (%s): give one JSON object "
                                    "per line" % (path, n, exc)) from None
    for n, row in entries:
        if not isinstance(row, dict) or not row.get("input") or not row.get("output"):
            raise UserError("manifest %s, row %d: needs \"input\" and \"output\" (and optionally "
                            "\"job\"), got %r" % (path, n, row))
        job = row.get("job") or default_job
        resolved = [p if os.path.isabs(p) else os.path.join(folder, p)
                    for p, folder in ((str(row["input"]), base),
                                      (str(row["output"]), base if out_dir is None else out_dir),
                                      (str(job), base))]
        if row.get("job") and not os.path.isfile(resolved[2]):
            raise UserError("manifest %s, row %d: job file not found: %s" % (path, n, resolved[2]))
        if not os.path.isfile(resolved[0]):
            raise UserError("manifest %s, row %d: input not found: %s" % (path, n, resolved[0]))
        job_path = job if job is default_job else resolved[2]
        if any(row.get(key) not in (None, "") for key in ROW_SETTINGS + (ROW_KEY,)):
            job_path = _row_job(path, n, row, os.path.abspath(job_path), strict)
        rows.append((resolved[0], os.path.normpath(resolved[1]), job_path))
    return rows


# Manifest columns that set the first plug-in entry's own state for that row
# (MIDI files x presets): they replace the entry's keys of the same names.
ROW_SETTINGS = ("preset", "state", "program", "params")
# Manifest column holding the row's sidechain key file (taken from the
# manifest's folder): the "file" of the job's one entry with a "sidechain".
ROW_KEY = "sidechain"


def _row_job(manifest, n, row, job_path, strict=False):
    """A job file for one manifest row whose first plug-in entry takes the row's
    preset, state, program or params, and whose sidechain entry the row's key
    file; written beside the manifest, in
    .orvo-row-jobs, where workers on other machines see it as they see the manifest.
    Its name holds a digest of its content, so that two batches over one
    manifest with other jobs never share (nor rewrite) a row job."""
    import hashlib
    import json

    from .. import jobfile
    from .._files import temporary_output

    base = os.path.dirname(os.path.abspath(manifest))
    job_folder = os.path.dirname(job_path)
    job = jobfile.load(job_path)
    entries = job.get("plugins_list") if isinstance(job, dict) else None
    if not entries:
        raise UserError("manifest %s, row %d: its job %s has no plugins_list entry to take the row's %s"
                        % (manifest, n, job_path, "/".join(ROW_SETTINGS)))
    for entry in entries.values():   # the job's own relative presets and keys start at its folder
        if isinstance(entry, dict) and isinstance(entry.get("preset"), str) and \
                not os.path.isabs(entry["preset"]):
            entry["preset"] = os.path.join(job_folder, entry["preset"])
        side = entry.get("sidechain") if isinstance(entry, dict) else None
        if isinstance(side, dict) and isinstance(side.get("file"), str) and side["file"] and \
                not os.path.isabs(side["file"]):
            side["file"] = os.path.join(job_folder, side["file"])
    key_file = row.get(ROW_KEY)
    if key_file not in (None, ""):
        keyed = [e["sidechain"] for e in entries.values() if isinstance(e, dict) and isinstance(e.get("sidechain"), dict)]
        if len(keyed) != 1:
            raise UserError("manifest %s, row %d: its job %s has %s entry with a \"sidechain\" to take the row's "
                            "key file: give exactly one entry \"sidechain\": {\"inputs\": [...]}"
                            % (manifest, n, job_path, "no" if not keyed else "more than one"))
        keyed[0]["file"] = str(key_file) if os.path.isabs(str(key_file)) else os.path.join(base, str(key_file))
    first = next(iter(entries.values()))
    for key in ROW_SETTINGS:
        value = row.get(key)
        if value in (None, ""):
            continue
        if key == "params" and isinstance(value, str):
            try:
                value = json.loads(value)
            except ValueError as exc:
                raise UserError("manifest %s, row %d: params is not JSON (%s): give an object such as "
                                "{\"Volume\": {\"value\": 0.5}}" % (manifest, n, exc)) from None
        if key == "program" and isinstance(value, str):
            try:
                value = int(value)
            except ValueError:
                raise UserError("manifest %s, row %d: program %r is not a whole number"
                                % (manifest, n, value)) from None
        if key == "preset" and not os.path.isabs(value):
            value = os.path.join(base, value)
        if key in ("preset", "state"):
            first.pop("preset", None)
            first.pop("state", None)
        first[key] = value
    try:
        jobfile.check(job, source="%s, row %d" % (manifest, n), required=True, strict=strict)
    except Exception as exc:
        raise UserError("manifest %s, row %d: %s" % (manifest, n, exc)) from None
    text = json.dumps(job, indent=1)
    digest = hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    folder = os.path.join(base, ".orvo-row-jobs")
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "%s-row%d-%s.json" % (os.path.splitext(os.path.basename(manifest))[0], n, digest))
    if not os.path.isfile(out):
        # Whole or not at all: a batch starting beside this one may be reading it.
        temp = temporary_output(out)
        with open(temp, "w") as f:
            f.write(text)
        os.replace(temp, out)
    return out


def _inside(path, folder):
    """Whether `path` (links followed as far as they exist) lies in `folder`."""
    real, top = os.path.realpath(path), os.path.realpath(folder)
    return real == top or real.startswith(top.rstrip(os.sep) + os.sep)


def collect(inputs, out_dir, name, job, allow_outside=False, strict=False):
    """[(input, output, job)] from files, folders (tree mirrored under
    out_dir, which is itself never searched for inputs) and manifests (their
    relative outputs under out_dir). An output that escapes out_dir ("../",
    an absolute path elsewhere) is refused unless `allow_outside`."""
    rows = []
    skip = {os.path.realpath(out_dir)}
    for given in inputs:
        if os.path.isdir(given):
            for path in _audio_files(given, skip):
                rel = os.path.relpath(os.path.dirname(path), given)
                rows.append((path, os.path.normpath(os.path.join(out_dir, rel, _out_name(name, path))),
                             job))
        elif given.lower().endswith(MANIFEST_EXTS) and os.path.isfile(given):
            for row in read_manifest(given, job, out_dir, strict):
                if not allow_outside and not _inside(row[1], out_dir):
                    raise UserError("manifest %s: output %s lies outside --out-dir %s: give a path "
                                    "inside it, or pass --allow-outside to write there"
                                    % (given, row[1], out_dir))
                rows.append(row)
        elif os.path.isfile(given):
            rows.append((given, os.path.join(out_dir, _out_name(name, given)), job))
        else:
            raise UserError("input not found: %s (give audio files, folders or a .csv/.jsonl "
                            "manifest)" % given)
    if not rows:
        raise UserError("no audio files found in %s" % " ".join(inputs))
    return rows


def _client(address):
    try:
        from dask.distributed import Client
    except ImportError:
        raise UserError("--scheduler needs Dask: pip install 'orvo_vst[cluster]' "
                        "(or pip install 'dask[distributed]')") from None
    return Client(address)


def _table(results, wall):
    from ..batch import summary

    s = summary(results, wall)
    lines = ["%-8s %d" % (status, count) for status, count in s["counts"].items() if count]
    lines.append("audio    %.1f s in %.1f s wall (%s)" % (
        s["audio_seconds"], wall, "%.1f x real time" % s["speed"] if s["speed"] else "-"))
    for r in results:
        if r.status in ("missed", "failed", "crashed", "timeout"):
            lines.append("%-8s %s: %s" % (r.status, r.input, r.error))
        elif r.note:
            lines.append("%-8s %s: %s" % (r.status, r.input, r.note))
    return "\n".join(lines)


def run(args):
    import time

    from ..batch import BatchError, render_batch
    from .render import output_options

    if not os.path.isfile(args.job):
        raise UserError("job file not found: %s" % args.job)
    rows = collect(args.inputs, args.out_dir, args.name, args.job, args.allow_outside, args.strict)
    client = _client(args.scheduler) if args.scheduler else None
    start = time.monotonic()
    try:
        results = render_batch(args.job, [(i, o) for i, o, _ in rows], jobs=[j for _, _, j in rows],
                               workers=args.jobs, retries=args.retries, timeout=args.timeout,
                               resume=args.resume, report=args.report, client=client,
                               progress=not args.no_progress, force=args.force, isolation=args.isolation,
                               exact=args.exact, options=output_options(args), strict=args.strict)
    except BatchError as exc:
        raise UserError(str(exc)) from None
    except KeyboardInterrupt as exc:
        print(_table(getattr(exc, "results", []), time.monotonic() - start))
        print("interrupted: the files in flight were stopped and reported")
        return 130
    finally:
        if client is not None:
            client.close()
    print(_table(results, time.monotonic() - start))
    if any(r.status not in ("ok", "skipped", "missed") for r in results):
        return 1
    return 3 if any(r.status == "missed" for r in results) else 0


_seconds = number_type(float, lambda v: v > 0, "must be a number of seconds above 0, not %r")
_count = number_type(int, lambda v: v >= 0, "must be a whole number of at least 0, not %r")


def register(sub):
    p = sub.add_parser(
        "batch", help="render many files through JOB on every core (or a Dask cluster)",
        description=textwrap.fill(
            "Render every INPUT through the chain of JOB into --out-dir, one file per worker "
            "process at a time: a file whose plug-in crashes or hangs fails alone and the batch "
            "goes on. Exit code 0 when every file is ok or skipped, 1 when any failed, 3 when the "
            "others are ok but some miss the job's loudness target or true-peak ceiling, 130 on "
            "Ctrl-C, 143 on SIGTERM (the files in flight are stopped; no partial output is left).", 78))
    p.add_argument("job", metavar="JOB", help="job file (JSON), as for `orvo-vst render`")
    p.add_argument("inputs", metavar="INPUT", nargs="+",
                   help="audio files, folders (searched recursively; the output tree mirrors "
                        "them) or a manifest (.csv or .jsonl with input, output and optional job)")
    p.add_argument("--out-dir", required=True, metavar="DIR",
                   help="folder for the outputs (a manifest's relative outputs too); never "
                        "searched for inputs")
    p.add_argument("--allow-outside", action="store_true",
                   help="let a manifest's outputs lie outside --out-dir (\"../\" or absolute paths)")
    p.add_argument("--force", action="store_true",
                   help="replace outputs that are read-only (refused otherwise)")
    p.add_argument("--name", default="{stem}{ext}", metavar="PATTERN",
                   help="output file name from {stem}, {ext} and {name} of the input "
                        "(default '{stem}{ext}'; the extension picks the format)")
    p.add_argument("-j", "--jobs", type=positive_int, default=None, metavar="N",
                   help="worker processes (default: the usable cores)")
    p.add_argument("--retries", type=_count, default=0, metavar="R",
                   help="render a failed, crashed or timed-out file up to R more times")
    p.add_argument("--timeout", type=_seconds, default=None, metavar="S",
                   help="stop a file that takes longer than S seconds (status timeout)")
    p.add_argument("--resume", action="store_true",
                   help="skip files the --report of an earlier run says are ok, rendered by the "
                        "same job and plug-in files from the same input, with the output unchanged")
    p.add_argument("--report", metavar="FILE",
                   help="append one JSON line per file as it finishes and a summary line")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="render on a Dask cluster (needs the extra: pip install 'orvo_vst[cluster]')")
    from .render import add_output_options

    add_output_options(p)
    p.add_argument("--no-progress", action="store_true", help="draw no progress bar")
    p.add_argument("--isolation", choices=("auto", "worker", "file"), default="auto",
                   help="worker: a worker renders file after file; file: every file in a fresh process; "
                        "auto (default): file for a job with a plug-in that `orvo-vst validate` did not "
                        "find instance-independent")
    p.add_argument("--exact", action="store_true",
                   help="with --isolation auto, also render every file in a fresh process when a "
                        "plug-in of the job was never validated")
    p.set_defaults(func=run)

"""orvo-vst scan [DIR...]: probe the plug-in files and update the catalogue."""
import json
import sys

from .._common import positive_int


def progress_callback(enabled):
    """A progress callable for catalogue.scan_folders drawing a tqdm bar on
    stderr (only on a terminal), and a function that closes it."""
    if not enabled or not sys.stderr.isatty():
        return None, lambda: None
    from tqdm import tqdm

    bars = []

    def update(todo):
        if todo is not None:
            if todo:
                bars.append(tqdm(total=todo, unit="file", desc="probing", file=sys.stderr, leave=False))
        elif bars:
            bars[0].update(1)

    return update, lambda: [bar.close() for bar in bars]


def summary(report, searched_path):
    """Lines telling what the scan found: counts by status, then every file
    that is not a usable plug-in, then the folders of the search path that
    do not exist (a folder named on the command line was warned about)."""
    counts = ", ".join("%d %s" % (n, status) for status, n in report.counts().items()) or "none"
    lines = ["%d plug-in files: %s (%d probed, %d from the cache) in %.1f s"
             % (len(report.records), counts, report.probed, len(report.records) - report.probed,
                report.seconds)]
    for record in report.records:
        if not record.ok:
            lines.append("  %-12s %s: %s" % (record.status, record.path, record.message))
    if report.missing and searched_path:
        lines.append("search-path folders not found (skipped): %s" % ", ".join(report.missing))
    return lines


def run(args):
    from .. import catalogue

    update, close = progress_callback(not args.json)
    try:
        report = catalogue.scan_folders(args.dirs or None, rescan=args.rescan, workers=args.jobs,
                                        timeout=args.timeout, progress=update)
    finally:
        close()
    if args.json:
        json.dump([r.to_dict() for r in report.records], sys.stdout, indent=1, ensure_ascii=False)
        sys.stdout.write("\n")
        out = sys.stderr
    else:
        out = sys.stdout
    for line in summary(report, not args.dirs):
        print(line, file=out)
    if args.validate:
        return validate_scanned(report, args, out)


def validate_scanned(report, args, out):
    """Validates the usable plug-ins the scan found (a shell's sub-plug-ins
    each); the validator's text report goes to `out`."""
    import time

    from .. import validate
    from .validate import lines

    chosen = [(r.path, r.shell_uid) for r in report.records if r.ok and not r.shell]
    chosen += [(s.path, s.shell_uid) for r in report.records if r.ok for s in r.sub_records()]
    if not chosen:
        print("no usable plug-in to validate", file=out)
        return None
    start = time.monotonic()
    reports = validate.validate(chosen, workers=args.jobs)
    for line in lines(reports, time.monotonic() - start):
        print(line, file=out)
    return 0 if all(r.passed for r in reports) else 1


def register(sub):
    p = sub.add_parser("scan", help="probe plug-in files (each in a child process) into the catalogue",
                       description="Probe every .so file under the folders (default: the search path, "
                                   "VST_PATH and LXVST_PATH or the usual Linux VST folders), each in a "
                                   "process of its own, and keep what is found in the catalogue cache. "
                                   "Files unchanged since their last probe are not probed again.")
    p.add_argument("dirs", nargs="*", metavar="DIR",
                   help="folders (searched recursively) or .so files to scan instead of the search path")
    p.add_argument("--rescan", action="store_true",
                   help="probe every file again, also those whose cached record is current")
    p.add_argument("-j", "--jobs", type=positive_int, default=None, metavar="N",
                   help="probes running at once (default: the number of usable CPU cores)")
    p.add_argument("--timeout", type=float, default=None, metavar="SECONDS",
                   help="seconds a probe may take before it is killed (default 20)")
    p.add_argument("--json", action="store_true",
                   help="print the records of the scanned files as JSON (the summary goes to stderr)")
    p.add_argument("--validate", action="store_true",
                   help="then validate every usable plug-in found, as `orvo-vst validate` does at the "
                        "default strictness, and keep the verdicts (exit code 1 when one fails)")
    p.set_defaults(func=run)

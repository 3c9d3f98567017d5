"""orvo-vst validate PLUGIN...: the validator's battery on plug-ins, each in
child processes of its own; the verdicts are kept in the catalogue."""
import json
import os
import sys

from .._common import UserError, number_type, positive_int


def targets(names, everything):
    """[(path, shell_uid)] of the plug-ins named (files, or names and ids from
    the catalogue); with `everything`, every usable plug-in of the catalogue."""
    from .. import catalogue

    out = []
    if everything:
        out += [(r.path, r.shell_uid) for r in catalogue.plugins() if not r.shell]
    for name in names:
        if os.path.isfile(name):
            out.append((os.path.realpath(name), None))
        else:
            record = catalogue.find(name)
            out.append((record.path, record.shell_uid))
    if not out:
        raise UserError("no plug-in to validate: name plug-in files, names or unique ids, or give --all "
                        "(every plug-in of the catalogue; `orvo-vst scan` fills it)")
    return list(dict.fromkeys(out))


def counts(reports):
    """{check: {"pass": n, "fail": n, "skip": n}} over the reports, in the checks' order."""
    from ..validate import CHECKS

    table = {name: {"pass": 0, "fail": 0, "skip": 0} for name, _, _ in CHECKS}
    for report in reports:
        for check in report.checks:
            table[check.name][check.status] += 1
    return table


def lines(reports, seconds):
    """The text report: one line per plug-in, its failures and findings, then
    the counts per check."""
    out = []
    for r in reports:
        out.append("%-4s %s (%s)" % ("ok" if r.passed else "FAIL", r.name or "?", r.path
                                      if r.shell_uid is None else "%s, shell_uid %d" % (r.path, r.shell_uid)))
        for c in r.checks:
            if c.status == "fail":
                out.append("     %-8s %s: %s" % ("fails" if c.fails_plugin else "finding", c.name,
                                                   c.evidence))
    out.append("%d plug-ins, %d pass, %d fail (strictness %d, seed %d) in %.1f s"
               % (len(reports), sum(r.passed for r in reports), sum(not r.passed for r in reports),
                  reports[0].strictness, reports[0].seed, seconds))
    out.append("%-22s %5s %5s %5s" % ("check", "pass", "fail", "skip"))
    for name, c in counts(reports).items():
        out.append("%-22s %5d %5d %5d" % (name, c["pass"], c["fail"], c["skip"]))
    return out


def run(args):
    import time

    from .. import validate

    chosen = targets(args.plugins, args.all)
    start = time.monotonic()
    reports = validate.validate(chosen, strictness=args.strictness, seed=args.seed, timeout=args.timeout,
                                workers=args.jobs)
    if args.json:
        json.dump(validate.report_document(reports), sys.stdout, indent=1, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        for line in lines(reports, time.monotonic() - start):
            print(line)
    return 0 if all(r.passed for r in reports) else 1


_strictness = number_type(int, lambda v: 1 <= v <= 10, "must be a whole number from 1 to 10, not %r")
_seconds = number_type(float, lambda v: v > 0, "must be a number of seconds above 0, not %r")


def register(sub):
    p = sub.add_parser("validate", help="run a battery of checks on plug-ins, each in child processes",
                       description="Run the validator's checks on each plug-in in child processes of its "
                                   "own (a crash or hang is a finding), several plug-ins at once. The "
                                   "verdict is kept in the catalogue (`orvo-vst list` shows it; batches "
                                   "isolate plug-ins that are not instance-independent). Exit code 0 when "
                                   "every plug-in passes at the strictness, 1 otherwise.")
    p.add_argument("plugins", nargs="*", metavar="PLUGIN",
                   help="a .so file, or a name or unique id from the catalogue")
    p.add_argument("--all", action="store_true", help="every usable plug-in of the catalogue")
    p.add_argument("--strictness", type=_strictness, default=5, metavar="1..10",
                   help="checks whose level is at most this fail the plug-in (default 5)")
    p.add_argument("--seed", type=int, default=0, metavar="N",
                   help="seed of the test signals and parameter values: a seed repeats a run (default 0)")
    p.add_argument("--timeout", type=_seconds, default=60.0, metavar="S",
                   help="seconds one check may take before its process is killed (default 60)")
    p.add_argument("--json", action="store_true", help="print the JSON report instead of the text")
    p.add_argument("-j", "--jobs", type=positive_int, default=None, metavar="N",
                   help="plug-ins validated at once (default: the usable CPU cores)")
    p.set_defaults(func=run)

"""orvo-vst sweep DESCRIPTION --out-dir DIR: render a dataset, item by item;
orvo-vst sweep --describe PLUGIN: write a starting description for a plug-in."""
import argparse
import json
import sys


def item_range(text):
    """argparse type of --items: "A:B" (items A to B-1; either side may be left out)."""
    low, sep, high = text.partition(":")
    try:
        if not sep:
            raise ValueError
        start = int(low) if low.strip() else 0
        stop = int(high) if high.strip() else None
    except ValueError:
        raise argparse.ArgumentTypeError('must be "A:B", items A to B-1 (for example 0:100), not %r' % text) from None
    if start < 0 or (stop is not None and stop <= start):
        raise argparse.ArgumentTypeError("must give 0 <= A < B, not %r" % text)
    return start, stop


def run(args):
    from .. import sweep
    from .._common import UserError
    from .info import resolve

    if args.describe is not None:
        if args.description is not None or args.out_dir is not None:
            raise UserError("--describe writes a starting description for a plug-in: give no DESCRIPTION "
                            "and no --out-dir with it")
        path, shell_uid = resolve(args.describe, args.shell_uid)
        json.dump(sweep.describe(path, shell_uid=shell_uid), sys.stdout, indent=1)
        sys.stdout.write("\n")
        return 0
    if args.description is None or args.out_dir is None:
        raise UserError("give a sweep DESCRIPTION and --out-dir DIR (or --describe PLUGIN for a starting "
                        "description)")
    description = sweep.read(args.description)
    items = None
    if args.items is not None:
        start, stop = args.items
        items = range(start, description.count if stop is None else stop)
    summary = sweep.run(description, args.out_dir, items=items, resume=args.resume)
    labels = ", ".join("%s %d" % (k, v) for k, v in summary["labels"].items())
    print("%d items in %s (%d rendered now, %d already there); labels: %s"
          % (summary["items"], args.out_dir, summary["rendered"], summary["skipped"], labels))
    return 0


def register(sub):
    p = sub.add_parser("sweep", help="render a dataset: a chain over a space of settings, notes and inputs",
                       description="Render the items of a sweep description (one file and one manifest row "
                                   "each), or write a starting description for a plug-in.")
    p.add_argument("description", metavar="DESCRIPTION", nargs="?", help="the sweep description (JSON)")
    p.add_argument("--out-dir", metavar="DIR", help="folder of the items' files, manifest.jsonl and summary.json")
    p.add_argument("--items", metavar="A:B", type=item_range, help="render items A to B-1 only")
    p.add_argument("--resume", action="store_true",
                   help="go on with the sweep in --out-dir: items whose file and manifest row exist are kept")
    p.add_argument("--describe", metavar="PLUGIN",
                   help="write a starting description for PLUGIN (a file, or a name or unique id from the "
                        "catalogue) to standard output")
    p.add_argument("--shell-uid", type=int, default=-1, help="plug-in to pick inside a shell plug-in (--describe)")
    p.set_defaults(func=run)

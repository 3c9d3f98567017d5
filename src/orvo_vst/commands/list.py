"""orvo-vst list [FILTER]: the plug-ins of the catalogue as a table or JSON."""
import json
import sys

from .._vst2 import CATEGORY_WORDS

COLUMNS = ("name", "vendor", "id", "channels", "params", "latency", "verdict", "path")


def select(records, text=None, category=None, has_editor=False, chunks=False):
    """The records that pass every given filter; text is looked for, ignoring
    case, in the name, vendor, product and path."""
    out = []
    needle = text.casefold() if text else None
    for r in records:
        if needle and not any(needle in (v or "").casefold() for v in (r.name, r.vendor, r.product, r.path)):
            continue
        if category and r.category != category:
            continue
        if has_editor and "editor" not in r.flags:
            continue
        if chunks and "chunks" not in r.flags:
            continue
        out.append(r)
    return out


def _cell(value):
    return "-" if value is None else str(value)


def verdict_text(r, known):
    """The validator's verdict on a record: "pass", "fail: check, ..." or "-"."""
    from .. import catalogue

    if not r.ok:
        return "-"
    found = catalogue.verdict(r.path, r.shell_uid, known)
    if found is None:
        return "-"
    if found.get("verdict") == "pass":
        return "pass"
    return "fail: %s" % ",".join(found.get("failed") or [])


def row(r, known=None):
    """The table's cells of one record (known: catalogue.verdicts())."""
    if not r.ok:
        channels, path = r.status, "%s (%s)" % (r.path, r.message)
    else:
        channels = "-" if r.inputs is None else "%d/%d" % (r.inputs, r.outputs)
        path = r.path if r.shell_uid is None else "%s (shell_uid %d)" % (r.path, r.shell_uid)
    params = None if r.shell_uid is not None else len(r.parameters)
    return (r.name, r.vendor, r.id_label, channels, _cell(params), _cell(r.latency),
            verdict_text(r, known or {}), path)


def table(records, known=None):
    """Lines of an aligned table (the last column is not padded). The verdict
    column is there only when a plug-in shown has been validated."""
    rows = [COLUMNS] + [row(r, known) for r in records]
    if all(cells[6] == "-" for cells in rows[1:]):
        rows = [cells[:6] + cells[7:] for cells in rows]
    widths = [max(len(cells[i]) for cells in rows) for i in range(len(rows[0]) - 1)]
    return ["  ".join([c.ljust(w) for c, w in zip(cells, widths)] + [cells[-1]]).rstrip() for cells in rows]


def run(args):
    from .. import catalogue

    everything = catalogue.records()
    if not everything:
        from .scan import progress_callback

        print("orvo-vst: the plug-in catalogue is empty: scanning the search path first (%s)"
              % ", ".join(catalogue.search_path()), file=sys.stderr)
        update, close = progress_callback(True)
        try:
            catalogue.scan_folders(progress=update)
        finally:
            close()
        everything = catalogue.records()
    if args.all:  # every file; a shell's sub-plug-ins follow it
        shown = [s for r in everything for s in [r] + (r.sub_records() if r.ok else [])]
    else:
        shown = catalogue.plugins(everything)
    shown = select(shown, args.filter, args.category, args.has_editor, args.chunks)
    if args.json:
        known = catalogue.verdicts()
        json.dump([dict(r.to_dict(),
                        validation=catalogue.verdict(r.path, r.shell_uid, known) if r.ok else None)
                   for r in shown], sys.stdout, indent=1, ensure_ascii=False)
        sys.stdout.write("\n")
        return
    for line in table(shown, catalogue.verdicts()):
        print(line)


def register(sub):
    p = sub.add_parser("list", help="list the plug-ins of the catalogue",
                       description="List the catalogued plug-ins (run 'orvo-vst scan' to update the "
                                   "catalogue; an empty catalogue is filled from the search path first). "
                                   "A shell plug-in is followed by its sub-plug-ins.")
    p.add_argument("filter", nargs="?", metavar="FILTER",
                   help="show only plug-ins whose name, vendor, product or path contains this text "
                        "(ignoring case)")
    p.add_argument("--json", action="store_true", help="print the records as JSON instead of a table")
    p.add_argument("--category", choices=CATEGORY_WORDS, metavar="C",
                   help="show only this category: %s" % ", ".join(CATEGORY_WORDS))
    p.add_argument("--has-editor", action="store_true", help="show only plug-ins with an editor")
    p.add_argument("--chunks", action="store_true",
                   help="show only plug-ins that keep their state as chunks")
    p.add_argument("--all", action="store_true",
                   help="also show the files that are not usable plug-ins, with their status")
    p.set_defaults(func=run)

"""The validator's child side:
``python -m orvo_vst.validate._child FD PLUGIN SHELL_UID SEED STRICTNESS BROKEN INDEPENDENT CHECK...``

Runs the named checks of one plug-in in order and writes one JSON line per
event to file descriptor FD (never to standard output, which the plug-in
may write to): {"start": name} before a check, {"done": name, "status",
"evidence", "measured", "seconds"} after it. When the process dies or hangs
inside a check, the parent knows which from the last "start" line.
BROKEN is a comma-separated list of the checks that crashed or hung in an
earlier process; INDEPENDENT is "1", "0" or "-" (instance independence
passed, failed, unknown).
"""
import json
import os
import sys
import time


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    fd, path, shell_uid, seed, strictness, broken, independent = argv[:7]
    names = argv[7:]
    out = os.fdopen(int(fd), "w", buffering=1, encoding="utf-8")
    from . import _checks

    shell = int(shell_uid)
    ctx = _checks.Context(path, None if shell == -1 else shell, int(seed), int(strictness),
                          [b for b in broken.split(",") if b], {"1": True, "0": False}.get(independent))
    sent_info = False
    for name in names:
        out.write(json.dumps({"start": name}) + "\n")
        start = time.perf_counter()
        try:
            if ctx.info is None and name != "load":
                _checks.load(ctx)
            status, evidence, measured = getattr(_checks, name)(ctx)
        except Exception as exc:   # the plug-in refused something: a finding, not the end
            status, evidence, measured = "fail", "%s: %s" % (type(exc).__name__, exc), {}
        out.write(json.dumps({"done": name, "status": status, "evidence": evidence, "measured": measured,
                              "seconds": time.perf_counter() - start}) + "\n")
        if ctx.info is not None and not sent_info:
            out.write(json.dumps({"info": ctx.info}) + "\n")
            sent_info = True
        if name == "load" and status != "pass":
            break   # nothing else can run
        if name == "instance_independence":   # a skip leaves it unknown
            ctx.independent = {"pass": True, "fail": False}.get(status)
    out.close()
    # Whatever the plug-in does at exit (its threads, its destructors) is not the battery's concern.
    os._exit(0)


if __name__ == "__main__":
    main()

"""Timing of real instruments from MIDI: where a note sent at deltaFrames 0, 100
and 511 starts sounding, and whether an instrument's output depends on the block size.

    python3 bench/instruments.py                 # amsynth and ZynAddSubFX, if installed
    python3 bench/instruments.py --json out.json
    python3 bench/instruments.py /path/to/instrument.so

Each instrument is measured in a child process of its own (with a timeout) and a
temporary HOME: amsynth writes its settings under HOME, ZynAddSubFX opens a UDP
port when loaded. The host's part is exact (the tests show every event on its
sample with the test instrument); these figures are the instruments' own.

Onset: the first sample after the note's whose level passes -120 dBFS (the first
sound at all) and -60 dBFS, as offsets from the note's sample; the output before
the note must be silent (its peak is shown). Block sizes: the same eight notes
(at positions that fall anywhere in a block) rendered with blocks of 64, 512 and
4096 frames, compared sample by sample.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

INSTRUMENTS = {
    "amsynth": "/usr/lib/vst/amsynth_vst.so",
    "zynaddsubfx": "/usr/lib/vst/ZynAddSubFX.so",
}
RATE = 48000
DELTAS = (0, 100, 511)
ONSET_BLOCKS = (512, 4096)
BLOCK_SIZES = (64, 512, 4096)

MEASURE = textwrap.dedent("""
    import json, os, pathlib, sys
    path, home = sys.argv[1], pathlib.Path(sys.argv[2])
    for sub in (".local/share", ".config", ".cache"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    os.environ["HOME"] = str(home)
    import numpy as np
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    RATE, DELTAS, ONSET_BLOCKS, BLOCK_SIZES = %r, %r, %r, %r

    def unit(block):
        return EffectUnit(EffectRack(RATE, block), path, RATE, block)

    def first(x, level):
        loud = np.flatnonzero(np.abs(x) > level)
        return int(loud[0]) if loud.size else None

    out = {"path": path, "onsets": {}}
    for block in ONSET_BLOCKS:
        rows = []
        for d in DELTAS:
            at = 4 * block + d          # deltaFrames d of the fifth block
            audio, _, _ = unit(block).play([(at, b"\\x90\\x45\\x64")], at + 8192, block_size=block)
            mono = np.abs(audio).max(axis=0)
            quiet, loud = first(mono[at:], 1e-6), first(mono[at:], 1e-3)
            rows.append({"delta": d, "first_sound": quiet, "above_60dB": loud,
                         "peak_before": float(mono[:at].max()) if at else 0.0})
        out["onsets"][str(block)] = rows
    notes = [(int(i * 0.25 * RATE) + 37 * i, bytes((0x90, 57 + 3 * i, 100))) for i in range(8)]
    notes += [(p + 6000 + 11 * i, bytes((0x80, d[1], 0))) for i, (p, d) in enumerate(notes)]
    renders = [unit(max(BLOCK_SIZES)).play(notes, 3 * RATE, block_size=b)[0] for b in BLOCK_SIZES]
    again = unit(max(BLOCK_SIZES)).play(notes, 3 * RATE, block_size=BLOCK_SIZES[0])[0]
    out["repeatable"] = bool(np.array_equal(renders[0], again))
    out["identical"] = {str(b): bool(np.array_equal(renders[0], x)) for b, x in zip(BLOCK_SIZES[1:], renders[1:])}
    out["max_difference"] = {str(b): float(np.abs(renders[0] - x).max()) for b, x in zip(BLOCK_SIZES[1:], renders[1:])}
    out["peak"] = float(np.abs(renders[0]).max())
    print("@@RESULT@@" + json.dumps(out))
""") % (RATE, DELTAS, ONSET_BLOCKS, BLOCK_SIZES)


def measure(path, timeout=600):
    """The figures of one instrument, or {"error": ...}."""
    with tempfile.TemporaryDirectory() as home:
        try:
            done = subprocess.run([sys.executable, "-c", MEASURE, path, home], capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return {"path": path, "error": "no answer within %d s" % timeout}
    for line in done.stdout.splitlines():
        if line.startswith("@@RESULT@@"):
            return json.loads(line[len("@@RESULT@@"):])
    return {"path": path, "error": "exit code %d: %s" % (done.returncode, done.stderr.strip()[-1500:])}


def describe(name, out):
    if "error" in out:
        return "%s (%s): %s" % (name, out["path"], out["error"])
    lines = ["%s (%s)" % (name, out["path"])]
    for block, rows in out["onsets"].items():
        cells = []
        for row in rows:
            cells.append("deltaFrames %3d: first sound %s, above -60 dBFS %s%s" % (
                row["delta"], fmt(row["first_sound"]), fmt(row["above_60dB"]),
                "" if row["peak_before"] == 0 else " (peak %.2g before the note)" % row["peak_before"]))
        lines.append("  onsets, blocks of %s frames (samples after the note):" % block)
        lines += ["    " + c for c in cells]
    same = ", ".join("%s: %s" % (b, "identical" if ok else "differs by up to %.3g" % out["max_difference"][b])
                     for b, ok in out["identical"].items())
    lines.append("  eight notes, blocks of %d frames vs %s (peak %.3g); the same render twice: %s"
                 % (BLOCK_SIZES[0], same, out["peak"], "identical" if out["repeatable"] else "differs"))
    return "\n".join(lines)


def fmt(offset):
    return "never" if offset is None else "+%d" % offset


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*", help="instrument plug-ins (default: amsynth and ZynAddSubFX)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    chosen = {os.path.basename(p): p for p in args.paths} or INSTRUMENTS
    results = {}
    for name, path in chosen.items():
        if not os.path.isfile(path):
            print("%s: %s is not installed (Debian: amsynth, zynaddsubfx-vst)" % (name, path))
            continue
        results[name] = measure(path)
        print(describe(name, results[name]), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()

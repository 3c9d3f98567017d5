"""Benchmark suite of orvo_vst: render throughput beside the I/O floor, sox and
pedalboard; host overhead; memory; parallelism. See bench/README.md.

    python3 bench/run.py               # full run: 5 repetitions, 60-minute memory file
    python3 bench/run.py --quick       # 2 repetitions, 10-minute file for the memory case
    python3 bench/run.py --repeat 9    # more repetitions
    python3 bench/run.py --only floor ours_pass1 --repeat 3
    python3 bench/run.py --only ours_pass1 --baseline OLD_VENV/bin/python   # ratio to an earlier build

Each case runs in a process of its own (bench/cases.py); the cases are
interleaved (every round runs every case once, the order rotating from round
to round) and the table shows medians over the rounds. Ratios are computed
from medians of the same run: on a shared, noisy machine only ratios measured
together mean anything.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import prepare  # noqa: E402

# (name, group, label); the order of the table.
CASES = [
    ("bytes_rw", "render", "byte floor: read + write the file's bytes, one process"),
    ("bytes_cp", "render", "byte floor as a process: cp"),
    ("floor", "render", "I/O floor: sf.read + sf.write, whole file (float64)"),
    ("floor_f32", "render", "  the same with float32 samples"),
    ("floor_i16", "render", "  the same with int16 samples (no conversion)"),
    ("sf_loop", "render", "soundfile block loop, 1024 frames"),
    ("ours_pass1", "render", "ours: procces_file, 1 pass-through"),
    ("ours_pass4", "render", "ours: procces_file, 4 pass-throughs"),
    ("ours_pass1_nolat", "render", "  the same without latency compensation"),
    ("auto_ramp", "render", "  the same with its parameter ramping over the whole file (automation)"),
    ("ours_pass1_routed", "render", "  the same through an explicit output map (routed path)"),
    ("ours_noop1", "render", "ours: procces_file, 1 no-op plug-in (host cost alone)"),
    ("ours_noop4", "render", "ours: procces_file, 4 no-op plug-ins"),
    ("ours_proc", "render", "ours: python -c procces_file, 1 pass (whole process)"),
    ("ours_cli", "render", "ours: orvo-vst render, 1 pass (whole process)"),
    ("proc_floor", "render", "  python -c 'import numpy, soundfile' (whole process)"),
    ("py_start", "render", "  python -c pass: the interpreter's start alone (whole process)"),
    ("ours_zam", "render", "ours: procces_file, ZamCompX2 (VST 2)"),
    ("auto_ramp_zam", "render", "  the same with its makeup gain ramping over the whole file (automation)"),
    ("sox", "render", "sox -D in out gain -3"),
    ("sox_copy", "render", "sox in out (a plain copy, whole process)"),
    ("pedalboard_zam", "render", "pedalboard: ZamCompX2 (VST 3), 1024-frame chunks"),
    ("pedalboard_io", "render", "  pedalboard AudioFile loop alone, no plug-in"),
    ("src_48k", "conversion", "ours: procces_file, 1 pass-through, output converted to 48 kHz"),
    ("src_48k_hq", "conversion", "  the same at quality \"hq\""),
    ("src_48k_proc", "conversion", "ours: python -c procces_file, output at 48 kHz (whole process)"),
    ("sox_rate", "conversion", "  sox in.wav -r 48000 out.wav (whole process)"),
    ("src_mem_short", "conversion", "peak RSS, 1-minute file converted to 48 kHz"),
    ("src_mem_long", "conversion", "peak RSS, long file converted to 48 kHz"),
    ("import_job", "host", "import orvo_vst.render_job after numpy + soundfile"),
    ("process_64", "host", "process_replacing, no-op plug-in, 64 frames"),
    ("process_1024", "host", "process_replacing, no-op plug-in, 1024 frames"),
    ("callback", "host", "callback round trip (audioMasterAutomate)"),
    ("display_gain", "host", "display-value write, test gain \"Gain\" (by name)"),
    ("display_lsp", "host", "display-value write, LSP Limiter \"g_in\" (by name)"),
    ("mem_short", "memory", "peak RSS, render of the 1-minute file"),
    ("mem_long", "memory", "peak RSS, render of the long file"),
    ("par_1", "parallel", "one render (one thread)"),
    ("par_2", "parallel", "two renders in two threads, one process"),
    ("par_2proc", "parallel", "  control: two renders in two processes"),
    ("par10_1", "parallel", "one render of the 10-minute file, probe plug-in (host requests)"),
    ("par10_2", "parallel", "two such renders in two threads, one process"),
    ("scan_first", "catalogue", "orvo-vst scan, whole search path, empty cache"),
    ("list_cached", "catalogue", "orvo-vst list, whole catalogue, from the cache"),
    ("loud_ours", "loudness", "ours: orvo-vst measure (I, LRA, true peak, RMS, job level)"),
    ("loud_ebur128", "loudness", "libebur128 via pyebur128 (integrated + true peak)"),
    ("loud_pyloudnorm", "loudness", "pyloudnorm (integrated)"),
    ("loud_api", "loudness", "  ours: measure() alone, in a warm process"),
    ("meter_lsp_off", "metering", "render through the LSP limiter, output not measured"),
    ("meter_lsp_on", "metering", "  the same, output measured while written"),
    ("meter_pass_off", "metering", "render through 1 pass-through, output not measured"),
    ("meter_pass_on", "metering", "  the same, output measured while written"),
    ("batch_1", "batch", "ours: render_batch, 1 worker"),
    ("batch_file", "batch", "  1 worker, each file in a fresh process (40 clips)"),
    ("batch_2", "batch", "ours: render_batch, 2 workers"),
    ("batch_dask", "batch", "ours: render_batch on a Dask LocalCluster, 2 workers"),
    ("batch_loop", "batch", "  in-process loop of procces_file"),
    ("batch_loop2", "batch", "  control: that loop split over two processes"),
    ("batch_shell", "batch", "  shell loop of orvo-vst render (20 clips)"),
    ("batch_shell_old", "batch", "  the same with numpy + soundfile imported first (as before)"),
    ("midi_events", "midi", "test instrument, 10 minutes, 20,000 notes (EffectUnit.play)"),
    ("midi_none", "midi", "  the same render with no events"),
    ("midi_read", "midi", "read + schedule a 100,000-event MIDI file"),
    ("midi_parse", "midi", "  read_midi_file of the same file alone"),
    ("midi_mido", "midi", "  mido parsing the same file alone"),
]
LABELS = {name: label for name, _, label in CASES}
GROUPS = {
    "render": "Render throughput: 10-minute stereo 44.1 kHz PCM_16 WAV, block 1024 (time per file;\n"
              "x floor: ratio to the I/O floor, x f32: ratio to the float32 floor, x bytes: ratio to\n"
              "the byte copy in one process, or to cp for whole processes)",
    "host": "Host overhead (time per call, from Python; includes the for loop)",
    "conversion": "Sample-rate conversion: the 10-minute 44.1 kHz file rendered with its output at 48 kHz",
    "memory": "Memory: peak RSS (VmHWM) while rendering through 1 pass-through, own process",
    "parallel": "Parallelism: 1-minute file through the CPU-heavy test plug-in",
    "catalogue": "Plug-in catalogue: the command as a user runs it (interpreter start included)",
    "loudness": "Loudness measurement of the 10-minute file, each a whole process (start-up and imports\n"
                "included) unless marked",
    "metering": "Measuring a render's output (loudness, true peak, levels) while writing it: the 10-minute\n"
                "file rendered into a temporary output, in one process",
    "midi": "MIDI: events into an instrument (44.1 kHz, block 1024) and MIDI files read into events",
    "batch": "Batch: 200 five-second stereo clips through ZamCompX2 + LSP limiter (time per batch;\n"
             "per_file_ms in the details)",
}
ONE_SHOT = ["zam_agreement"]  # checks run once, not timed
# Render cases timed as whole processes: compared with cp, not the in-process byte copy.
WHOLE_PROCESS = ("bytes_cp", "ours_proc", "ours_cli", "proc_floor", "py_start", "sox", "sox_copy")


def log(text):
    print(text, file=sys.stderr, flush=True)


def run_case(name, cfg, timeout=900, python=None):
    env = dict(os.environ)
    # numpy's BLAS threads are not used by any case; keep them from spinning
    # beside the measured work (it matters on small machines).
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    env.setdefault("OMP_NUM_THREADS", "1")
    done = subprocess.run([python or sys.executable, str(BENCH / "cases.py"), name, json.dumps(cfg)],
                          capture_output=True, text=True, timeout=timeout, env=env, cwd=str(BENCH.parent))
    for line in reversed(done.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    tail = "\n".join((done.stderr or "").strip().splitlines()[-15:])
    return {"error": "exit code %d\n%s" % (done.returncode, tail)}


BASELINE = "@baseline"


def against_baseline(res, names):
    """One line per case run under both builds: the ratio of the medians and its spread
    over the rounds (each round ran the two side by side)."""
    rows = []
    for name in names:
        ours, base = res.median(name), res.median(name + BASELINE)
        if ours is None or base is None:
            rows.append("  %-18s %s" % (name, res.problem(name if ours is None else name + BASELINE)))
            continue
        unit = res.unit(name)
        rows.append("  %-18s %6.3fx  (%s vs %s)%s" % (
            name, ours / base, fmt_value(ours, unit), fmt_value(base, unit),
            spread_text(res.paired(name, name + BASELINE, lambda a, b: a / b))))
    return "\n".join(rows)


def fmt_value(value, unit):
    if unit == "s":
        return "%.3f s" % value
    if unit == "us":
        return "%.3f us" % value
    if unit == "ms":
        return "%.1f ms" % value
    if unit == "MB":
        return "%.1f MB" % value
    return "%.4g" % value


class Results:
    def __init__(self):
        self.runs = {}  # name -> list of result dicts (one per round)

    def add(self, name, result):
        self.runs.setdefault(name, []).append(result)

    def values(self, name):
        return [r["value"] for r in self.runs.get(name, []) if "value" in r]

    def median(self, name):
        v = self.values(name)
        return statistics.median(v) if v else None

    def unit(self, name):
        for r in self.runs.get(name, []):
            if "unit" in r:
                return r["unit"]
        return ""

    def problem(self, name):
        """Skip reason or first error, when the case has no value."""
        for r in self.runs.get(name, []):
            if "skipped" in r:
                return "skipped: " + r["skipped"]
        for r in self.runs.get(name, []):
            if "error" in r:
                return "error: " + r["error"].strip().splitlines()[-1]
        return "not run"

    def extra_median(self, name, key):
        v = [r["extra"][key] for r in self.runs.get(name, [])
             if isinstance(r.get("extra", {}).get(key), (int, float))]
        return statistics.median(v) if v else None

    def paired(self, a, b, fn):
        """fn(a_k, b_k) for the rounds in which both cases have a value."""
        out = []
        for ra, rb in zip(self.runs.get(a, []), self.runs.get(b, [])):
            if "value" in ra and "value" in rb:
                out.append(fn(ra["value"], rb["value"]))
        return out


def ratio(a, b):
    return a / b if (a is not None and b) else None


def table(res, cfg, seconds_of_audio):
    floor = res.median("floor")
    floor32 = res.median("floor_f32")
    lines = []
    head = "%-56s %12s %21s %8s %8s %8s" % ("case", "median", "min .. max", "x floor", "x f32", "x bytes")
    for group in ("render", "conversion", "host", "memory", "parallel", "catalogue", "loudness", "metering", "batch"):
        lines.append("")
        lines.append(GROUPS[group])
        lines.append(head if group == "render" else "%-56s %12s %21s" % ("case", "median", "min .. max"))
        for name, g, label in CASES:
            if g != group or name not in res.runs:
                continue
            if group == "memory" and name == "mem_long":
                label = "peak RSS, render of the %s file" % cfg["long"].replace("min", "-minute")
            med = res.median(name)
            if med is None:
                lines.append("%-56s %s" % (label, res.problem(name)))
                continue
            unit = res.unit(name)
            vals = res.values(name)
            spread = "%s .. %s" % (fmt_value(min(vals), unit).split()[0], fmt_value(max(vals), unit))
            row = "%-56s %12s %21s" % (label, fmt_value(med, unit), spread)
            if group == "loudness":
                r1, r2 = ratio(med, res.median("loud_ebur128")), ratio(med, res.median("loud_pyloudnorm"))
                row += "   %s of ebur128, %s of pyloudnorm" % ("%.3fx" % r1 if r1 else "-", "%.3fx" % r2 if r2 else "-")
            if group == "render":
                r1, r2 = ratio(med, floor), ratio(med, floor32)
                r3 = ratio(med, res.median("bytes_cp" if name in WHOLE_PROCESS else "bytes_rw"))
                row += " %8s %8s %8s" % tuple("%.2f" % r if r else "-" for r in (r1, r2, r3))
                row += "   %4.0fx realtime" % (seconds_of_audio / med)
            lines.append(row)
    return "\n".join(lines)


def verdict(ok):
    return "[ met   ]" if ok else "[NOT met]"


def spread_text(values, fmt="%.2f"):
    if not values:
        return ""
    return " (per round: %s .. %s)" % (fmt % min(values), fmt % max(values))


def targets(res, cfg):
    out = []

    def line(ok, text):
        out.append("%s %s" % (verdict(ok) if ok is not None else "[  n/a  ]", text))

    ours_zam, pb = res.median("ours_zam"), res.median("pedalboard_zam")
    if ours_zam and pb:
        r = ours_zam / pb
        line(r <= 0.8, "ours through ZamCompX2 VST 2 <= 0.8x pedalboard through its VST 3: %.2fx "
                       "(%.3f s vs %.3f s)%s" % (r, ours_zam, pb,
                                                 spread_text(res.paired("ours_zam", "pedalboard_zam",
                                                                        lambda a, b: a / b))))
    else:
        line(None, "ours vs pedalboard through ZamCompX2: %s / %s" % (
            res.problem("ours_zam") if not ours_zam else "ok", res.problem("pedalboard_zam") if not pb else "ok"))

    def against(name, base, limit, what):
        t, b = res.median(name), res.median(base)
        if t and b:
            r = t / b
            line(r <= limit, "%s <= %.2fx: %.2fx (%.3f s vs %.3f s)%s" % (
                what, limit, r, t, b, spread_text(res.paired(name, base, lambda x, y: x / y))))
        else:
            line(None, "%s: %s" % (what, res.problem(name if not t else base)))

    against("ours_pass1", "bytes_rw", 1.6, "1 pass-through, in one process, vs reading + writing the bytes")
    against("ours_proc", "bytes_cp", 2.5, "1 pass-through as a whole process vs cp")
    start, proc = res.median("proc_floor"), res.median("ours_proc")
    if start and proc:
        out.append("          of which interpreter start + numpy + soundfile imports: %.3f s (%.2fx cp alone); "
                   "the rest %.3f s" % (start, start / res.median("bytes_cp") if res.median("bytes_cp") else 0,
                                        proc - start))
    against("ours_pass4", "ours_pass1", 1.1, "4 pass-throughs vs 1")
    noop1, noop4 = res.median("ours_noop1"), res.median("ours_noop4")
    if noop1 and noop4:
        blocks = 3 * cfg["frames_10min"] / cfg["block"] if cfg.get("frames_10min") else None
        out.append("          host cost alone, 4 no-op plug-ins vs 1: %.2fx (%.3f s vs %.3f s%s)" % (
            noop4 / noop1, noop4, noop1,
            ", %.2f us per extra unit and block" % ((noop4 - noop1) / blocks * 1e6) if blocks else ""))
    against("ours_zam", "pedalboard_zam", 0.7, "ours through ZamCompX2 VST 2 vs pedalboard through its VST 3")
    against("ours_pass1", "ours_pass1_nolat", 1.02, "1 pass-through with latency compensation vs without")
    against("auto_ramp", "ours_pass1", 1.1, "1 pass-through with a parameter ramping over the whole file "
                                            "(a value every 32 frames) vs without automation")
    against("auto_ramp_zam", "ours_zam", 1.1, "ZamCompX2 with its makeup gain ramping over the whole file "
                                              "vs without automation")
    against("ours_pass1_routed", "ours_pass1", 1.05, "1 pass-through through an output map vs the default route")
    t = res.median("import_job")
    if t is not None:
        line(t <= 20.0, "importing orvo_vst.render_job adds <= 20 ms to numpy + soundfile: %.1f ms "
                        "(numpy + soundfile: %.1f ms)" % (t, res.extra_median("import_job", "numpy_soundfile_ms")))
    else:
        line(None, "import cost: %s" % res.problem("import_job"))

    floor, floor32 = res.median("floor"), res.median("floor_f32")
    for name, limit, what in (("ours_pass1", 1.15, "1 pass-through"), ("ours_pass4", 1.3, "4 pass-throughs")):
        t = res.median(name)
        if t and floor:
            r = t / floor
            extra = ""
            if floor32:
                extra = "; against the float32 floor (%.3f s): %.2fx" % (floor32, t / floor32)
            line(r <= limit, "%s <= %.2fx the I/O floor: %.2fx (%.3f s vs %.3f s)%s%s" % (
                what, limit, r, t, floor, spread_text(res.paired(name, "floor", lambda a, b: a / b)), extra))
        else:
            line(None, "%s vs the floor: %s" % (what, res.problem(name if not t else "floor")))

    t = res.median("process_64")
    if t is not None:
        line(t <= 0.5, "process_replacing <= 0.5 us at 64 frames: %.3f us (1024 frames: %s)" % (
            t, "%.3f us" % res.median("process_1024") if res.median("process_1024") else "-"))
    else:
        line(None, "process_replacing: %s" % res.problem("process_64"))

    t = res.median("callback")
    if t is not None:
        line(t <= 2.0, "callback round trip <= 2 us: %.3f us (audioMasterGetSampleRate %.3f us, "
                       "audioMasterGetTime %.3f us)" % (t, res.extra_median("callback", "get_sample_rate_us"),
                                                         res.extra_median("callback", "get_time_us")))
    else:
        line(None, "callback round trip: %s" % res.problem("callback"))

    short, long_ = res.median("mem_short"), res.median("mem_long")
    if short and long_:
        d = long_ - short
        line(d <= 10.0, "%s-file peak RSS within 10 MB of the 1-minute one: %+.1f MB (%.1f MB vs %.1f MB)" % (
            cfg["long"].replace("min", "-minute"), d, long_, short))
        if cfg["long"] != "60min":
            out.append("          (--quick: the long file is %s, not 60 minutes)" % cfg["long"])
    else:
        line(None, "memory: %s" % res.problem("mem_long" if short else "mem_short"))

    ours = res.median("loud_ours")
    for name, limit, what in (("loud_ebur128", 1 / 3, "libebur128 (pyebur128)"),
                              ("loud_pyloudnorm", 1 / 10, "pyloudnorm")):
        theirs = res.median(name)
        if ours and theirs:
            r = ours / theirs
            line(r <= limit, "measuring the 10-minute file <= 1/%d of %s: %.3fx (%.3f s vs %.3f s)%s" % (
                round(1 / limit), what, r, ours, theirs,
                spread_text(res.paired("loud_ours", name, lambda a, b: a / b), "%.3f")))
            cpu_ours, cpu_theirs = res.extra_median("loud_ours", "cpu_s"), res.extra_median(name, "cpu_s")
            if cpu_ours and cpu_theirs:
                out.append("          CPU time (user + system): %.3fx (%.3f s vs %.3f s)" % (
                    cpu_ours / cpu_theirs, cpu_ours, cpu_theirs))
        else:
            line(None, "measuring vs %s: %s" % (what, res.problem(name if ours else "loud_ours")))

    against("meter_lsp_on", "meter_lsp_off", 1.10,
            "measuring the output of a render through the LSP limiter vs not measuring it")
    off, on = res.median("meter_pass_off"), res.median("meter_pass_on")
    if off and on:
        out.append("          through 1 pass-through (no plug-in work to overlap): %.2fx (%.3f s vs %.3f s)"
                   % (on / off, on, off))

    one, two = res.median("par_1"), res.median("par_2")
    if one and two:
        r = 2 * one / two
        text = "two threads >= 1.7x the throughput of one: %.2fx (one render %.3f s, two at once %.3f s)%s" % (
            r, one, two, spread_text(res.paired("par_1", "par_2", lambda a, b: 2 * a / b)))
        line(r >= 1.7, text)
        procs = res.median("par_2proc")
        cpu2 = res.extra_median("par_2", "cpu_s")
        if procs:
            out.append("          control, two processes: %.2fx; CPU time of the two-thread run %.2f s over "
                       "%.2f s wall (%.2f CPUs busy)" % (2 * one / procs, cpu2 or 0, two, (cpu2 or 0) / two))
    else:
        line(None, "parallelism: %s" % res.problem("par_1" if not one else "par_2"))
    one, two = res.median("par10_1"), res.median("par10_2")
    if one and two:
        r = 2 * one / two
        line(r >= 1.85, "two threads >= 1.85x the throughput of one, 10-minute file through a plug-in asking "
                        "its host on every block: %.2fx (one render %.3f s, two at once %.3f s)%s" % (
                            r, one, two, spread_text(res.paired("par10_1", "par10_2", lambda a, b: 2 * a / b))))

    conversion_targets(res, cfg, line, against)
    batch_targets(res, line, out)
    startup_targets(res, line, against)
    against("midi_events", "midi_none", 1.05, "10 minutes with 20,000 notes through the test instrument vs no events")
    t, read_t, mido_t = res.median("midi_read"), res.median("midi_parse"), res.median("midi_mido")
    if t is not None:
        line(t <= 0.05, "reading and scheduling a 100,000-event MIDI file <= 0.05 s: %.4f s (%s)" % (
            t, "read alone %s, mido's parse of the same file %.3f s: %.3fx mido's parse" % (
                "%.4f s" % read_t if read_t else "-", mido_t, t / mido_t) if mido_t else "mido: -"))
    else:
        line(None, "reading a MIDI file: %s" % res.problem("midi_read"))

    scan, listed = res.median("scan_first"), res.median("list_cached")
    if scan and listed:
        files = res.extra_median("scan_first", "files")
        line(listed <= 0.1 * scan, "cached list <= 0.1x the first scan: %.4fx (%.3f s vs %.3f s, %s files)%s" % (
            listed / scan, listed, scan, "%d" % files if files is not None else "?",
            spread_text(res.paired("list_cached", "scan_first", lambda a, b: a / b), "%.4f")))
    else:
        line(None, "catalogue: %s" % res.problem("scan_first" if not scan else "list_cached"))
    return "\n".join(out)


def conversion_targets(res, cfg, line, against):
    against("src_48k", "ours_pass1", 1.5, "rendering with the output converted to 48 kHz vs without")
    hq, plain = res.median("src_48k_hq"), res.median("ours_pass1")
    if hq and plain:
        line(None, "the same at quality \"hq\": %.2fx (%.3f s)" % (hq / plain, hq))
    against("src_48k_proc", "sox_rate", 1.2, "the same as a whole process vs sox in.wav -r 48000 out.wav")
    short, long_ = res.median("src_mem_short"), res.median("src_mem_long")
    if short and long_:
        d = long_ - short
        line(d <= 10.0, "converting the %s file: peak RSS within 10 MB of the 1-minute one: %+.1f MB "
                        "(%.1f MB vs %.1f MB)" % (cfg["long"].replace("min", "-minute"), d, long_, short))
    else:
        line(None, "conversion memory: %s" % res.problem("src_mem_long" if short else "src_mem_short"))


def startup_targets(res, line, against):
    """Commands that need neither NumPy nor soundfile, as whole processes."""
    against("ours_cli", "sox_copy", 0.7, "orvo-vst render, 1 pass-through, whole process, vs sox in out")
    start, render, sox = res.median("py_start"), res.median("ours_pass1"), res.median("sox_copy")
    if start and render and sox:
        # No command can beat the interpreter's start plus the render itself.
        line(None, "  bound: interpreter start + the render in one process = %.3f s + %.3f s = %.2fx sox"
                   % (start, render, (start + render) / sox))
    for base in ("loud_pyloudnorm", "loud_ebur128"):
        against("loud_ours", base, 0.06, "orvo-vst measure vs %s, whole processes" % base[5:])
    new, old = res.extra_median("batch_shell", "per_file_ms"), res.extra_median("batch_shell_old", "per_file_ms")
    if new and old:
        line(old / new >= 1.6, "shell loop of orvo-vst render >= 1.6x faster per clip than with numpy + "
                               "soundfile imported: %.2fx (%.1f ms vs %.1f ms)" % (old / new, new, old))
    else:
        line(None, "shell loop: %s" % res.problem("batch_shell" if not new else "batch_shell_old"))


def batch_targets(res, line, out):
    one, two = res.median("batch_1"), res.median("batch_2")
    if one and two:
        r = one / two
        text = "batch: 2 workers >= 1.8x the throughput of 1: %.2fx (%.3f s vs %.3f s)%s" % (
            r, one, two, spread_text(res.paired("batch_1", "batch_2", lambda a, b: a / b)))
        loop, loop2 = res.median("batch_loop"), res.median("batch_loop2")
        if loop and loop2:
            text += "; control, the procces_file loop in two processes: %.2fx" % (loop / loop2)
        par_1, procs = res.median("par_1"), res.median("par_2proc")
        if par_1 and procs:
            text += "; heavy test plug-in in two processes: %.2fx" % (2 * par_1 / procs)
        line(r >= 1.8, text)
    else:
        line(None, "batch, 2 workers vs 1: %s" % res.problem("batch_1" if not one else "batch_2"))

    per_file = res.extra_median("batch_1", "per_file_ms")
    loop = res.extra_median("batch_loop", "per_file_ms")
    if per_file is not None and loop is not None:
        d = per_file - loop
        line(d <= 10.0, "batch: per-file overhead over an in-process loop of procces_file <= 10 ms: "
                        "%+.1f ms (1 worker %.1f ms per file, loop %.1f ms)" % (d, per_file, loop))
    else:
        line(None, "batch overhead: %s" % res.problem("batch_1" if per_file is None else "batch_loop"))

    isolated = res.extra_median("batch_file", "per_file_ms")
    if per_file and isolated:
        line(None, "batch: per-file isolation costs %.1f ms per file (%.1f ms vs %.1f ms per file with 1 worker, "
                   "%.2fx)" % (isolated - per_file, isolated, per_file, isolated / per_file))
    else:
        line(None, "per-file isolation: %s" % res.problem("batch_1" if not per_file else "batch_file"))
    per_file2, shell = res.extra_median("batch_2", "per_file_ms"), res.extra_median("batch_shell", "per_file_ms")
    if per_file2 and shell:
        r = shell / per_file2
        line(r >= 5.0, "batch (2 workers) >= 5x faster than a shell loop of orvo-vst render, per clip: "
                       "%.1fx (%.1f ms vs %.1f ms)" % (r, per_file2, shell))
    else:
        line(None, "batch vs shell loop: %s" % res.problem("batch_2" if not per_file2 else "batch_shell"))

    dask = res.median("batch_dask")
    if dask and two:
        r = dask / two
        line(r <= 1.15, "batch on a Dask LocalCluster (2 workers) within 1.15x of 2 local workers: %.2fx "
                       "(%.3f s vs %.3f s)%s" % (r, dask, two, spread_text(
                           res.paired("batch_dask", "batch_2", lambda a, b: a / b))))
        noop = res.extra_median("batch_dask", "noop_task_ms")
        if noop is not None:
            out.append("          Dask's own cost: %.1f ms per task that does nothing, on the same cluster "
                       "(clip: %.1f ms per file with 2 local workers)" % (noop, res.extra_median("batch_2",
                                                                                                  "per_file_ms")))
    else:
        line(None, "batch on Dask: %s" % res.problem("batch_dask" if not dask else "batch_2"))


def details(res):
    out = []
    for name in ("import_job", "process_64", "callback", "display_gain", "display_lsp", "mem_short", "mem_long",
                 "par_1", "par_2", "par_2proc", "scan_first", "loud_ours", "loud_ebur128", "loud_pyloudnorm",
                 "batch_1", "batch_file", "batch_2", "batch_dask", "batch_loop", "batch_shell"):
        runs = [r for r in res.runs.get(name, []) if "extra" in r]
        if not runs:
            continue
        keys = [k for k, v in runs[0]["extra"].items()
                if isinstance(v, (int, float)) and not isinstance(v, bool)]
        parts = []
        for k in keys:
            m = res.extra_median(name, k)
            parts.append("%s=%.3f" % (k, m) if isinstance(m, float) else "%s=%s" % (k, m))
        shown = runs[-1]["extra"].get("shown")
        if shown:
            parts.append("display after the write: " + ", ".join("%s -> %r" % kv for kv in shown.items()))
        out.append("  %-13s %s" % (name, "; ".join(parts)))
    return "\n".join(out)


def environment():
    import numpy
    import soundfile

    parts = ["python %s" % platform.python_version(), "numpy %s" % numpy.__version__,
             "soundfile %s (%s)" % (soundfile.__version__, soundfile.__libsndfile_version__)]
    try:
        import pedalboard

        parts.append("pedalboard %s" % pedalboard.__version__)
    except ImportError:
        parts.append("pedalboard: not installed")
    for name in ("pyebur128", "pyloudnorm"):
        try:
            module = __import__(name)
            parts.append("%s %s" % (name, getattr(module, "__version__", "")))
        except ImportError:
            parts.append("%s: not installed" % name)
    try:
        v = subprocess.run(["sox", "--version"], capture_output=True, text=True).stdout.strip()
        parts.append(v.replace("sox:", "").strip() or "sox")
    except OSError:
        parts.append("sox: not installed")
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return "%s; %d CPUs; %s" % (platform.platform(terse=True), cpus, ", ".join(parts))


def package_stamp():
    """Sizes and modification times of the installed extension modules: a
    rebuild during the run would mix two builds in one table."""
    import glob

    import orvo_vst

    folder = os.path.dirname(orvo_vst.__file__)
    return sorted((os.path.basename(p), os.path.getsize(p), os.path.getmtime(p))
                  for p in glob.glob(os.path.join(folder, "*.so")) + glob.glob(os.path.join(folder, "*.pyd")))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help="2 repetitions and the 10-minute file for the long memory case")
    ap.add_argument("--repeat", type=int, help="repetitions of every case (default 5, 2 with --quick)")
    ap.add_argument("--only", nargs="+", metavar="CASE", help="run only these cases")
    ap.add_argument("--json", metavar="PATH", help="also write every measurement to PATH")
    ap.add_argument("--baseline", metavar="PYTHON",
                    help="also run every case with this interpreter (one whose environment has an "
                         "earlier build of orvo_vst installed), beside the case itself in each round "
                         "(taking turns going first), and print each case's ratio to it")
    args = ap.parse_args(argv)
    repeat = args.repeat or (2 if args.quick else 5)
    names = [n for n, _, _ in CASES]
    if args.only:
        unknown = [n for n in args.only if n not in names + ONE_SHOT]
        if unknown:
            ap.error("unknown case(s) %s; cases: %s" % (", ".join(unknown), ", ".join(names + ONE_SHOT)))
        names = [n for n in names if n in args.only]
        one_shot = [n for n in ONE_SHOT if n in args.only]
    else:
        one_shot = ONE_SHOT

    started = time.time()
    cfg = prepare.prepare("10min" if args.quick else "60min")
    load_before = os.getloadavg()
    stamp = package_stamp()
    res = Results()
    total = repeat * len(names)
    k = 0
    for rnd in range(repeat):
        order = names[rnd % len(names):] + names[:rnd % len(names)]
        for name in order:
            k += 1
            t0 = time.time()
            # Against a baseline, the two builds take turns going first.
            if args.baseline and rnd % 2:
                res.add(name + BASELINE, run_case(name, cfg, python=args.baseline))
            r = run_case(name, cfg)
            res.add(name, r)
            shown = fmt_value(r["value"], r.get("unit", "")) if "value" in r else (
                "skipped" if "skipped" in r else "ERROR")
            log("[%3d/%d] round %d  %-15s %-14s (%.1f s)" % (k, total, rnd + 1, name, shown, time.time() - t0))
            if args.baseline and not rnd % 2:
                res.add(name + BASELINE, run_case(name, cfg, python=args.baseline))
    checks = {n: run_case(n, cfg) for n in one_shot}
    load_after = os.getloadavg()
    rebuilt = package_stamp() != stamp

    seconds_of_audio = prepare.AUDIO["10min"]
    print("orvo_vst benchmark: %d rounds, cases interleaved, each in its own process; medians" % repeat)
    print(environment())
    print("load average %.2f at the start, %.2f at the end; %.0f s in all" % (
        load_before[0], load_after[0], time.time() - started))
    if rebuilt:
        print("WARNING: the installed orvo_vst extension modules changed during the run; "
              "the figures mix two builds: run again")
    print(table(res, cfg, seconds_of_audio))
    print("")
    print("Targets")
    print(targets(res, cfg))
    if args.baseline:
        print("")
        print("Against the baseline build (%s): this build's median / the baseline's, per case" % args.baseline)
        print(against_baseline(res, names))
    d = details(res)
    if d:
        print("")
        print("Details (medians)")
        print(d)
    agree = checks.get("zam_agreement")
    if agree:
        print("")
        if "value" in agree:
            e = agree["extra"]
            print("Check: the 1-minute file through ZamCompX2 VST 2 (ours) and VST 3 (pedalboard): max |diff| "
                  "%.2e, RMS of the difference %.2e (output RMS %.4f vs %.4f)" % (
                      agree["value"], e["rms_difference"], e["rms_ours"], e["rms_pedalboard"]))
        else:
            print("Check ZamCompX2 VST 2 vs VST 3: %s" % (agree.get("skipped") or agree.get("error")))
    notes = [res.problem(n) for n in names if res.median(n) is None]
    if notes:
        print("")
        print("Notes")
        for n in names:
            if res.median(n) is None:
                print("  %s: %s" % (n, res.problem(n)))
    if args.json:
        Path(args.json).write_text(json.dumps({"config": cfg, "runs": res.runs, "checks": checks}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())

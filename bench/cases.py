"""One benchmark case per process: ``python3 bench/cases.py CASE CONFIG_JSON``.

bench/run.py starts this script once per case and repetition. The case does
its set-up, times only the operation it measures, and prints one line
``RESULT {json}`` on standard output: {"value": number, "unit": "s"|"us"|"MB",
"extra": {...}} or {"skipped": reason}.
"""
import json
import math
import os
import resource
import shutil
import subprocess
import sys
import threading
import time
from statistics import median

CASES = {}


def case(name):
    def register(fn):
        CASES[name] = fn
        return fn

    return register


def out_path(cfg, tag):
    return os.path.join(cfg["out"], "%s-%d.wav" % (tag, os.getpid()))


def remove(*paths):
    for p in paths:
        try:
            os.remove(p)
        except FileNotFoundError:
            pass


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def render(cfg, job, infile, tag):
    """Times RenderJob.procces_file (JSON job, chain building and rendering).
    NumPy and soundfile are imported first: importing orvo_vst.render_job no
    longer pulls them in, and their import is not the render's cost (the
    whole-process cases count it)."""
    import numpy  # noqa: F401
    import soundfile  # noqa: F401

    from orvo_vst.render_job import RenderJob

    out = out_path(cfg, tag)
    try:
        return seconds(lambda: RenderJob().procces_file(job, infile, out))
    finally:
        remove(out)


# ---------------------------------------------------------------- 1. render throughput

def floor_with(cfg, dtype):
    import soundfile as sf

    infile = cfg["audio"]["10min"]
    out = out_path(cfg, "floor")

    def run():
        data, rate = sf.read(infile, dtype=dtype)
        sf.write(out, data, rate, subtype="PCM_16")

    try:
        return {"value": seconds(run), "unit": "s"}
    finally:
        remove(out)


@case("bytes_rw")
def bytes_rw_case(cfg):
    """The byte-copy floor in one process: read the 10-minute file's bytes and
    write them to a new file (no decoding, no samples)."""
    infile = cfg["audio"]["10min"]
    out = out_path(cfg, "bytes")

    def run():
        with open(infile, "rb") as f:
            data = f.read()
        with open(out, "wb") as o:
            o.write(data)

    try:
        return {"value": seconds(run), "unit": "s"}
    finally:
        remove(out)


@case("bytes_cp")
def bytes_cp_case(cfg):
    """The byte-copy floor as a process: `cp` of the 10-minute file."""
    out = out_path(cfg, "cp")
    cmd = ["cp", cfg["audio"]["10min"], out]
    try:
        return {"value": seconds(lambda: subprocess.run(cmd, check=True)), "unit": "s"}
    finally:
        remove(out)


@case("sox_copy")
def sox_copy_case(cfg):
    """`sox in.wav out.wav`: sox copying the file (decode and encode, no effect)."""
    sox = shutil.which("sox")
    if not sox:
        return {"skipped": "sox not installed (apt-get install sox)"}
    out = out_path(cfg, "soxcopy")
    cmd = [sox, cfg["audio"]["10min"], out]
    try:
        return {"value": seconds(lambda: subprocess.run(cmd, check=True)), "unit": "s"}
    finally:
        remove(out)


def process_render(cfg, code_or_args, tag):
    """A render as a whole process (interpreter start and imports included)."""
    out = out_path(cfg, tag)
    cmd = [sys.executable] + code_or_args(out)
    try:
        return {"value": seconds(lambda: subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL,
                                                        stderr=subprocess.DEVNULL)), "unit": "s"}
    finally:
        remove(out)


@case("ours_proc")
def ours_proc(cfg):
    """`python3 -c` importing RenderJob and rendering the 10-minute file through 1 pass-through."""
    code = ("import sys; from orvo_vst.render_job import RenderJob; "
            "RenderJob().procces_file(sys.argv[1], sys.argv[2], sys.argv[3])")
    return process_render(cfg, lambda out: ["-c", code, cfg["jobs"]["pass1"], cfg["audio"]["10min"], out],
                          "proc")


@case("proc_floor")
def proc_floor(cfg):
    """`python3 -c "import numpy, soundfile"`: what any Python process that
    reads or writes audio through soundfile pays before its first sample."""
    return process_render(cfg, lambda out: ["-c", "import numpy, soundfile"], "floor")


@case("py_start")
def py_start(cfg):
    """`python3 -c pass`: the interpreter's own start on this machine (site and
    its .pth files included), what any Python command pays before its first line."""
    return process_render(cfg, lambda out: ["-c", "pass"], "pystart")


@case("ours_cli")
def ours_cli(cfg):
    """`python3 -m orvo_vst render JOB IN OUT`, 1 pass-through: the command a user runs."""
    return process_render(cfg, lambda out: ["-m", "orvo_vst", "--log-level", "WARNING", "render",
                                            cfg["jobs"]["pass1"], cfg["audio"]["10min"], out], "cli")


@case("import_job")
def import_job(cfg):
    """Milliseconds that importing orvo_vst.render_job adds to importing numpy
    and soundfile, in a fresh process (median of 5 processes)."""
    code = ("import time; t0 = time.perf_counter(); import numpy, soundfile; t1 = time.perf_counter(); "
            "import orvo_vst.render_job; t2 = time.perf_counter(); print(t1 - t0, t2 - t1)")
    base, extra = [], []
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
        a, b = (float(x) for x in done.stdout.split())
        base.append(a * 1e3)
        extra.append(b * 1e3)
    return {"value": median(extra), "unit": "ms", "extra": {"numpy_soundfile_ms": median(base)}}


@case("floor")
def floor_case(cfg):
    """Whole-file soundfile read + write (default float64 samples): the I/O floor."""
    return floor_with(cfg, "float64")


@case("floor_f32")
def floor_f32_case(cfg):
    """The same with float32 samples (the sample type the renderer writes)."""
    return floor_with(cfg, "float32")


@case("floor_i16")
def floor_i16_case(cfg):
    """The same with int16 samples: no sample conversion in libsndfile."""
    return floor_with(cfg, "int16")


@case("sf_loop")
def sf_loop_case(cfg):
    """Plain soundfile block loop, 1024 frames per read and write."""
    import soundfile as sf

    infile = cfg["audio"]["10min"]
    out = out_path(cfg, "sf_loop")

    def run():
        with sf.SoundFile(infile) as f, sf.SoundFile(out, "w", f.samplerate, f.channels, f.subtype) as o:
            for block in f.blocks(blocksize=cfg["block"], always_2d=True):
                o.write(block)

    try:
        return {"value": seconds(run), "unit": "s"}
    finally:
        remove(out)


@case("ours_pass1")
def ours_pass1(cfg):
    return {"value": render(cfg, cfg["jobs"]["pass1"], cfg["audio"]["10min"], "pass1"), "unit": "s"}


@case("ours_pass4")
def ours_pass4(cfg):
    return {"value": render(cfg, cfg["jobs"]["pass4"], cfg["audio"]["10min"], "pass4"), "unit": "s"}


@case("ours_noop1")
def ours_noop1(cfg):
    """1 plug-in that returns at once (its output is its own blocks' old samples)."""
    return {"value": render(cfg, cfg["jobs"]["noop1"], cfg["audio"]["10min"], "noop1"), "unit": "s"}


@case("ours_noop4")
def ours_noop4(cfg):
    """4 of them: with ours_noop1, the host's own cost of 3 more units per block."""
    return {"value": render(cfg, cfg["jobs"]["noop4"], cfg["audio"]["10min"], "noop4"), "unit": "s"}


@case("auto_ramp")
def auto_ramp(cfg):
    """ours_pass1 with the pass-through's parameter ramping over the whole file."""
    return {"value": render(cfg, cfg["jobs"]["pass1_ramp"], cfg["audio"]["10min"], "ramp"), "unit": "s"}


@case("ours_pass1_nolat")
def ours_pass1_nolat(cfg):
    """ours_pass1 with "compensate_latency": false."""
    return {"value": render(cfg, cfg["jobs"]["pass1_nolat"], cfg["audio"]["10min"], "nolat"), "unit": "s"}


@case("ours_pass1_routed")
def ours_pass1_routed(cfg):
    """ours_pass1 with "outputs": [0, 1]: the renderer's routed path."""
    return {"value": render(cfg, cfg["jobs"]["pass1_routed"], cfg["audio"]["10min"], "routed"), "unit": "s"}


@case("auto_ramp_zam")
def auto_ramp_zam(cfg):
    """ours_zam with ZamCompX2's makeup gain ramping over the whole file."""
    if not os.path.isfile(cfg["zam_vst2"]):
        return {"skipped": "%s missing (Debian package zam-plugins)" % cfg["zam_vst2"]}
    return {"value": render(cfg, cfg["jobs"]["zam_ramp"], cfg["audio"]["10min"], "zam_ramp"), "unit": "s"}


@case("ours_zam")
def ours_zam(cfg):
    if not os.path.isfile(cfg["zam_vst2"]):
        return {"skipped": "%s missing (Debian package zam-plugins)" % cfg["zam_vst2"]}
    return {"value": render(cfg, cfg["jobs"]["zam_vst2"], cfg["audio"]["10min"], "zam"), "unit": "s"}


@case("sox")
def sox_case(cfg):
    """sox applying a gain of -3 dB (no dither, so it writes what it computes)."""
    sox = shutil.which("sox")
    if not sox:
        return {"skipped": "sox not installed (apt-get install sox)"}
    out = out_path(cfg, "sox")
    cmd = [sox, "-D", cfg["audio"]["10min"], out, "gain", "-3"]
    try:
        return {"value": seconds(lambda: subprocess.run(cmd, check=True)), "unit": "s"}
    finally:
        remove(out)


def pedalboard_stream(cfg, with_plugin):
    try:
        import pedalboard
        from pedalboard.io import AudioFile
    except ImportError:
        return {"skipped": "pedalboard not installed (pip install pedalboard)"}
    if with_plugin and not os.path.exists(cfg["zam_vst3"]):
        return {"skipped": "%s missing (Debian package zam-plugins)" % cfg["zam_vst3"]}
    infile = cfg["audio"]["10min"]
    out = out_path(cfg, "pedalboard")
    block = cfg["block"]

    def run():
        plugin = pedalboard.load_plugin(cfg["zam_vst3"]) if with_plugin else None
        with AudioFile(infile) as f, AudioFile(out, "w", f.samplerate, f.num_channels, bit_depth=16) as o:
            rate = f.samplerate
            while f.tell() < f.frames:
                chunk = f.read(block)
                o.write(plugin.process(chunk, rate, reset=False) if with_plugin else chunk)

    try:
        return {"value": seconds(run), "unit": "s"}
    except Exception as exc:  # a plug-in pedalboard cannot load or run
        return {"skipped": "pedalboard could not run %s: %s" % (cfg["zam_vst3"], exc)}
    finally:
        remove(out)


@case("pedalboard_zam")
def pedalboard_zam(cfg):
    """pedalboard streaming the file through the VST 3 build, 1024-frame
    chunks, reset=False, its own AudioFile for reading and writing."""
    return pedalboard_stream(cfg, True)


@case("pedalboard_io")
def pedalboard_io(cfg):
    """The same pedalboard loop without the plug-in: its I/O and loop cost."""
    return pedalboard_stream(cfg, False)


# ---------------------------------------------------------------- 2. host overhead

def unit_of(path, host=None, block=1024):
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    host = host or EffectRack(44100, block, log_level="ERROR")
    return host, EffectUnit(host, path, 44100, block, 8, True, log_level="ERROR")


def per_call(fn, calls, batches=5):
    """Median over batches of the time of one call, in seconds."""
    fn()
    times = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - start) / calls)
    return median(times)


def process_loop(unit, frames, calls, batches=5):
    """Median per-call time of unit.process_replacing on its own buffers
    (a plain for loop; the loop itself is measured separately)."""
    pr, ins, outs = unit.process_replacing, unit.in_buffers, unit.out_buffers
    pr(ins, outs, frames)
    times = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(calls):
            pr(ins, outs, frames)
        times.append((time.perf_counter() - start) / calls)
    return median(times)


def empty_loop(calls, batches=5):
    times = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(calls):
            pass
        times.append((time.perf_counter() - start) / calls)
    return median(times)


def process_case(cfg, frames):
    _, unit = unit_of(cfg["plugins"]["noop"])
    t = process_loop(unit, frames, 200_000)
    return {"value": t * 1e6, "unit": "us", "extra": {"empty_loop_us": empty_loop(200_000) * 1e6}}


@case("process_64")
def process_64(cfg):
    """One process_replacing call on the no-op plug-in, 64 frames."""
    return process_case(cfg, 64)


@case("process_1024")
def process_1024(cfg):
    """One process_replacing call on the no-op plug-in, 1024 frames."""
    return process_case(cfg, 1024)


def set_param(unit, index, value):
    unit.parameter_value(index=index, value=value)


@case("callback")
def callback_case(cfg):
    """One plug-in -> host -> plug-in round trip, made by the bench plug-in from
    inside processReplacing: (time of a 64-frame process call making 1000
    audioMasterAutomate calls - the same call making none) / 1000."""
    calls = 1000
    _, unit = unit_of(cfg["plugins"]["callback"])
    results = {}
    for name, opcode in (("automate", 0), ("get_sample_rate", 16), ("get_time", 7)):
        set_param(unit, 1, opcode / 100)
        set_param(unit, 0, 0.0)
        base = process_loop(unit, 64, 20_000)
        set_param(unit, 0, calls / 1000)
        full = process_loop(unit, 64, 40, batches=7)
        results[name] = (full - base) / calls * 1e6
    # Cross-check with the test plug-ins: probe_automate makes the probe's 12
    # host requests plus one audioMasterAutomate per process call.
    host, probe = unit_of(cfg["plugins"]["probe"])
    _, automate = unit_of(cfg["plugins"]["probe_automate"], host)
    _, passthrough = unit_of(cfg["plugins"]["passthrough"], host)
    t_pass, t_probe, t_auto = [], [], []
    for _ in range(5):
        t_pass.append(process_loop(passthrough, 64, 5000, batches=1))
        t_probe.append(process_loop(probe, 64, 5000, batches=1))
        t_auto.append(process_loop(automate, 64, 5000, batches=1))
    extra = {
        "get_sample_rate_us": results["get_sample_rate"],
        "get_time_us": results["get_time"],
        "probe_12_requests_mean_us": (median(t_probe) - median(t_pass)) / 12 * 1e6,
        "probe_automate_minus_probe_us": (median(t_auto) - median(t_probe)) * 1e6,
    }
    return {"value": results["automate"], "unit": "us", "extra": extra}


def display_writes(unit, name, index, values, fullscale, writes):
    """Median time of one parameter_value(..., normalized=False) write; checks
    that every write reaches the wanted display."""
    state = {"k": 0}

    def by(use_name):
        def write():
            v = values[state["k"] % len(values)]
            state["k"] += 1
            if use_name:
                ok = unit.parameter_value(name=name, normalized=False, value=v, fullscale=fullscale)
            else:
                ok = unit.parameter_value(index=index, normalized=False, value=v, fullscale=fullscale)
            if ok is not True:
                raise RuntimeError("display write of %r to %s failed" % (v, name))
        return write

    by_name = per_call(by(True), writes)
    by_index = per_call(by(False), writes)
    shown = {}
    for v in values:
        unit.parameter_value(index=index, normalized=False, value=v, fullscale=fullscale)
        shown[str(v)] = unit.parameter_display(index)
    # Parts of one probe: a normalised write and a display request.
    probe_write = per_call(lambda: unit.parameter_value(index=index, value=0.3), writes)
    probe_read = per_call(lambda: unit.parameter_display(index), writes)
    return by_name, {"by_index_us": by_index * 1e6, "shown": shown,
                     "normalized_write_us": probe_write * 1e6, "display_read_us": probe_read * 1e6}


@case("display_gain")
def display_gain(cfg):
    """parameter_value(name="Gain", normalized=False, value=6 or 9, fullscale=30)
    on the gain test plug-in (display %.1f of 30*v: the first guess hits)."""
    _, unit = unit_of(cfg["plugins"]["gain"])
    t, extra = display_writes(unit, "Gain", 0, (6.0, 9.0), 30.0, 20_000)
    return {"value": t * 1e6, "unit": "us", "extra": extra}


@case("display_lsp")
def display_lsp(cfg):
    """parameter_value(name="g_in", normalized=False, value=6 or -3, fullscale=60)
    on LSP Limiter Stereo (input gain, -80..+60 dB on a log scale: bisection)."""
    if not os.path.isfile(cfg["lsp_limiter"]):
        return {"skipped": "%s missing (Debian package lsp-plugins-vst)" % cfg["lsp_limiter"]}
    _, unit = unit_of(cfg["lsp_limiter"])
    t, extra = display_writes(unit, "g_in", 1, (6.0, -3.0), 60.0, 2_000)
    extra["parameters"] = unit.parameters_num
    return {"value": t * 1e6, "unit": "us", "extra": extra}


# ---------------------------------------------------------------- sample-rate conversion

@case("src_48k")
def src_48k(cfg):
    """ours_pass1 with the output converted to 48 kHz ("output_rate", quality "vhq")."""
    return {"value": render(cfg, cfg["jobs"]["pass1_48k"], cfg["audio"]["10min"], "src48"), "unit": "s"}


@case("src_48k_hq")
def src_48k_hq(cfg):
    """src_48k at quality "hq"."""
    return {"value": render(cfg, cfg["jobs"]["pass1_48k_hq"], cfg["audio"]["10min"], "src48hq"), "unit": "s"}


@case("src_48k_proc")
def src_48k_proc(cfg):
    """ours_proc with the output converted to 48 kHz: the whole process."""
    code = ("import sys; from orvo_vst.render_job import RenderJob; "
            "RenderJob().procces_file(sys.argv[1], sys.argv[2], sys.argv[3])")
    return process_render(cfg, lambda out: ["-c", code, cfg["jobs"]["pass1_48k"], cfg["audio"]["10min"], out],
                          "src48proc")


@case("sox_rate")
def sox_rate(cfg):
    """`sox in.wav -r 48000 out.wav`: sox's default conversion (its rate effect, high quality)."""
    sox = shutil.which("sox")
    if not sox:
        return {"skipped": "sox not installed (apt-get install sox)"}
    out = out_path(cfg, "soxrate")
    cmd = [sox, cfg["audio"]["10min"], "-r", "48000", out]
    try:
        return {"value": seconds(lambda: subprocess.run(cmd, check=True)), "unit": "s"}
    finally:
        remove(out)


@case("src_mem_short")
def src_mem_short(cfg):
    """Peak RSS of a process converting the 1-minute file to 48 kHz through one pass-through."""
    return memory_case(cfg, "1min", "pass1_48k")


@case("src_mem_long")
def src_mem_long(cfg):
    """The same for the long file (60 minutes)."""
    return memory_case(cfg, cfg["long"], "pass1_48k")


# ---------------------------------------------------------------- 3. memory

def status_mb(field):
    """VmRSS / VmHWM of this process from /proc/self/status, in MiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("%s not in /proc/self/status" % field)


def reset_peak_rss():
    """Resets VmHWM to the current RSS (Linux >= 4.0); False when not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def memory_case(cfg, name, job="pass1"):
    """Peak RSS while rendering: VmHWM, reset to the current RSS just before the
    render (ru_maxrss of a child process starts from its parent's peak at exec,
    and the imports' own peak would hide the render's)."""
    import numpy  # noqa: F401  (imported before the baseline, as the render imports them)
    import soundfile  # noqa: F401
    from orvo_vst.render_job import RenderJob  # noqa: F401

    import_peak = status_mb("VmHWM")
    baseline = status_mb("VmRSS")
    was_reset = reset_peak_rss()
    t = render(cfg, cfg["jobs"][job], cfg["audio"][name], "mem")
    peak = status_mb("VmHWM")
    extra = {"baseline_mb": baseline, "growth_mb": peak - baseline, "render_s": t,
             "import_peak_mb": import_peak,
             "ru_maxrss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
             "peak_reset": was_reset, "file": name}
    return {"value": peak, "unit": "MB", "extra": extra}


@case("mem_short")
def mem_short(cfg):
    """Peak RSS of a process rendering the 1-minute file through one pass-through."""
    return memory_case(cfg, "1min")


@case("mem_long")
def mem_long(cfg):
    """Peak RSS of a process rendering the long file (60 minutes) through one pass-through."""
    return memory_case(cfg, cfg["long"])


# ---------------------------------------------------------------- 4. parallelism

def threaded_renders(cfg, count, job="heavy", audio="1min"):
    from orvo_vst.render_job import RenderJob

    outs = [out_path(cfg, "par%d" % k) for k in range(count)]
    errors = []

    def one(out):
        try:
            RenderJob().procces_file(cfg["jobs"][job], cfg["audio"][audio], out)
        except BaseException as exc:  # reported after the join
            errors.append(exc)

    threads = [threading.Thread(target=one, args=(o,)) for o in outs]
    try:
        cpu = cpu_seconds(resource.RUSAGE_SELF)
        start = time.perf_counter()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        elapsed = time.perf_counter() - start
        cpu = cpu_seconds(resource.RUSAGE_SELF) - cpu
    finally:
        remove(*outs)
    if errors:
        raise errors[0]
    return {"value": elapsed, "unit": "s", "extra": {"cpu_s": cpu}}


def cpu_seconds(who):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


@case("par_1")
def par_1(cfg):
    """One render of the 1-minute file through the CPU-heavy plug-in, in a thread."""
    return threaded_renders(cfg, 1)


@case("par_2")
def par_2(cfg):
    """Two such renders at once, in two threads of one process."""
    return threaded_renders(cfg, 2)


@case("par10_1")
def par10_1(cfg):
    """One render of the 10-minute file through the probe (12 host requests a block), in a thread."""
    return threaded_renders(cfg, 1, "probe", "10min")


@case("par10_2")
def par10_2(cfg):
    """Two such renders at once, in two threads of one process: the host's answers
    must not serialise them on the interpreter lock."""
    return threaded_renders(cfg, 2, "probe", "10min")


@case("par_2proc")
def par_2proc(cfg):
    """Control: two such renders at once in two forked processes, timed from a
    common start: what this machine gives two independent workers."""
    import multiprocessing as mp

    from orvo_vst.render_job import RenderJob  # noqa: F401  (imported before the fork)

    ctx = mp.get_context("fork")
    go = ctx.Event()
    outs = [out_path(cfg, "proc%d" % k) for k in range(2)]

    def one(out):
        go.wait()
        from orvo_vst.render_job import RenderJob

        RenderJob().procces_file(cfg["jobs"]["heavy"], cfg["audio"]["1min"], out)

    procs = [ctx.Process(target=one, args=(o,)) for o in outs]
    try:
        for p in procs:
            p.start()
        time.sleep(0.2)
        cpu = cpu_seconds(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        go.set()
        for p in procs:
            p.join()
        elapsed = time.perf_counter() - start
        cpu = cpu_seconds(resource.RUSAGE_CHILDREN) - cpu
    finally:
        remove(*outs)
    if any(p.exitcode != 0 for p in procs):
        raise RuntimeError("a render process failed")
    return {"value": elapsed, "unit": "s", "extra": {"cpu_s": cpu}}


# ---------------------------------------------------------------- 5. catalogue

def orvo_vst_command(args, cache_home):
    """Seconds of one `orvo-vst ARGS` process over the default search path,
    with its catalogue cache under cache_home."""
    env = dict(os.environ, XDG_CACHE_HOME=cache_home)
    env.pop("VST_PATH", None)
    env.pop("LXVST_PATH", None)
    cmd = [sys.executable, "-m", "orvo_vst", *args]
    return seconds(lambda: subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))


def catalogue_size(cache_home):
    from orvo_vst.catalogue._cache import FILE_NAME

    with open(os.path.join(cache_home, "orvo_vst", FILE_NAME)) as f:
        return len(json.load(f)["plugins"])


def no_plugins_installed():
    from orvo_vst.catalogue._files import plugin_files, search_path

    files, _ = plugin_files(search_path())
    return None if files else {"skipped": "no .so file on the search path (%s)" % ", ".join(search_path())}


@case("scan_first")
def scan_first(cfg):
    """`orvo-vst scan` of the whole search path into an empty cache: every
    file probed in a child process of its own, as many at once as there are
    cores."""
    import tempfile

    skipped = no_plugins_installed()
    if skipped:
        return skipped
    with tempfile.TemporaryDirectory(dir=cfg["out"]) as home:
        t = orvo_vst_command(["scan"], home)
        return {"value": t, "unit": "s", "extra": {"files": catalogue_size(home)}}


@case("list_cached")
def list_cached(cfg):
    """`orvo-vst list` of the whole catalogue from its cache (the command as a
    user runs it, interpreter start included; median of 5). The cache is
    filled by an untimed scan when it is missing."""
    skipped = no_plugins_installed()
    if skipped:
        return skipped
    home = cfg["catalogue_cache"]
    orvo_vst_command(["scan"], home)  # untimed: probes only what changed since the last run
    times = [orvo_vst_command(["list"], home) for _ in range(5)]
    return {"value": median(times), "unit": "s", "extra": {"files": catalogue_size(home)}}


# ---------------------------------------------------------------- 6. loudness measurement

# The measuring programs, each run as a process of its own on the 10-minute
# file; the figures go to stdout so that the case can check they agree.
LOUDNESS_PROGRAMS = {
    # orvo_vst: the command line itself (integrated, LRA, true peak, RMS, job level).
    "ours": None,
    # libebur128 through pyebur128: integrated loudness and true peak, fed
    # 16-bit samples (its cheapest input) in 65536-frame pieces.
    "pyebur128": """
import sys
import pyebur128 as e
import soundfile as sf
with sf.SoundFile(sys.argv[1]) as f:
    state = e.R128State(f.channels, f.samplerate, e.MeasurementMode.MODE_I | e.MeasurementMode.MODE_TRUE_PEAK)
    for block in f.blocks(65536, dtype="int16"):
        state.add_frames(block.ravel(), len(block))
    peak = max(e.get_true_peak(state, c) for c in range(f.channels))
print("integrated %.4f true_peak_linear %.6f" % (e.get_loudness_global(state), peak))
""",
    # pyloudnorm: integrated loudness (it reads whole files).
    "pyloudnorm": """
import sys
import pyloudnorm
import soundfile as sf
data, rate = sf.read(sys.argv[1])
print("integrated %.4f" % pyloudnorm.Meter(rate).integrated_loudness(data))
""",
}


def loudness_process(cfg, tool):
    """Wall time of one process measuring the 10-minute file, interpreter
    start-up and imports included."""
    module = {"pyebur128": "pyebur128", "pyloudnorm": "pyloudnorm"}.get(tool)
    if module:
        try:
            __import__(module)
        except ImportError:
            return {"skipped": "%s not installed (pip install .[bench])" % module}
    infile = cfg["audio"]["10min"]
    if tool == "ours":
        cmd = [sys.executable, "-m", "orvo_vst", "measure", "--json", infile]
    else:
        cmd = [sys.executable, "-c", LOUDNESS_PROGRAMS[tool], infile]
    out = {}

    def run():
        out["stdout"] = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout

    cpu = cpu_seconds(resource.RUSAGE_CHILDREN)
    t = seconds(run)
    cpu = cpu_seconds(resource.RUSAGE_CHILDREN) - cpu
    if tool == "ours":
        figures = json.loads(out["stdout"])
        extra = {"integrated": figures["integrated"], "true_peak_db": figures["true_peak"]}
    else:
        words = out["stdout"].split()
        extra = {"integrated": float(words[1])}
        if tool == "pyebur128":
            extra["true_peak_db"] = 20 * math.log10(float(words[3]))
    extra["cpu_s"] = cpu
    return {"value": t, "unit": "s", "extra": extra}


@case("loud_ours")
def loud_ours(cfg):
    """`python -m orvo_vst measure --json FILE`: the whole command."""
    return loudness_process(cfg, "ours")


@case("loud_ebur128")
def loud_ebur128(cfg):
    """libebur128 through pyebur128, integrated loudness and true peak."""
    return loudness_process(cfg, "pyebur128")


@case("loud_pyloudnorm")
def loud_pyloudnorm(cfg):
    """pyloudnorm, integrated loudness."""
    return loudness_process(cfg, "pyloudnorm")


@case("loud_api")
def loud_api(cfg):
    """orvo_vst.loudness.measure(FILE) inside a process that has imported it:
    the read and the meters alone."""
    import numpy  # noqa: F401
    import soundfile  # noqa: F401
    from orvo_vst.loudness import measure

    return {"value": seconds(lambda: measure(cfg["audio"]["10min"])), "unit": "s"}


def metered_render(cfg, chain, measure):
    """The part of a normalising render that writes the output: the 10-minute
    file through `chain` into a temporary file, with the output meters
    (loudness and level, fed from the chunk loop) or without."""
    import numpy  # noqa: F401
    import soundfile  # noqa: F401

    from orvo_vst.jobfile import parse
    from orvo_vst.render_job import RenderJob

    job = parse({"plugins_list": chain})
    renderer = RenderJob(cfg["block"], log_level="WARNING")
    out = out_path(cfg, "metered")
    made = []

    def run():
        made.append(renderer.job_render(job).render_to_temporary(cfg["audio"]["10min"], out, measure)[0])

    try:
        return {"value": seconds(run), "unit": "s"}
    finally:
        remove(*made)


def limiter_chain(cfg):
    return {"LSP Limiter": {"path": cfg["lsp_limiter"]}}


@case("meter_lsp_off")
def meter_lsp_off(cfg):
    """Through the LSP limiter (what normalisation renders through), output not measured."""
    if not os.path.exists(cfg["lsp_limiter"]):
        return {"skipped": "%s not installed (apt-get install lsp-plugins-vst)" % cfg["lsp_limiter"]}
    return metered_render(cfg, limiter_chain(cfg), False)


@case("meter_lsp_on")
def meter_lsp_on(cfg):
    """The same render with its output measured while written."""
    if not os.path.exists(cfg["lsp_limiter"]):
        return {"skipped": "%s not installed (apt-get install lsp-plugins-vst)" % cfg["lsp_limiter"]}
    return metered_render(cfg, limiter_chain(cfg), True)


@case("meter_pass_off")
def meter_pass_off(cfg):
    """Through 1 pass-through, output not measured."""
    return metered_render(cfg, json.loads(open(cfg["jobs"]["pass1"]).read())["plugins_list"], False)


@case("meter_pass_on")
def meter_pass_on(cfg):
    """The same with the output measured."""
    return metered_render(cfg, json.loads(open(cfg["jobs"]["pass1"]).read())["plugins_list"], True)


# ---------------------------------------------------------------- check (not timed)

@case("zam_agreement")
def zam_agreement(cfg):
    """Renders the 1-minute file through both ZAM builds and compares the outputs:
    the VST 2 and VST 3 builds should run the same DSP."""
    try:
        import pedalboard
        from pedalboard.io import AudioFile
    except ImportError:
        return {"skipped": "pedalboard not installed"}
    import numpy as np
    import soundfile as sf
    from orvo_vst.render_job import RenderJob

    if not (os.path.isfile(cfg["zam_vst2"]) and os.path.exists(cfg["zam_vst3"])):
        return {"skipped": "ZAM plug-ins missing"}
    infile = cfg["audio"]["1min"]
    ours, theirs = out_path(cfg, "agree-ours"), out_path(cfg, "agree-pb")
    try:
        RenderJob().procces_file(cfg["jobs"]["zam_vst2"], infile, ours)
        plugin = pedalboard.load_plugin(cfg["zam_vst3"])
        with AudioFile(infile) as f, AudioFile(theirs, "w", f.samplerate, f.num_channels, bit_depth=16) as o:
            while f.tell() < f.frames:
                o.write(plugin.process(f.read(cfg["block"]), f.samplerate, reset=False))
        a, _ = sf.read(ours)
        b, _ = sf.read(theirs)
        x, _ = sf.read(infile)
    finally:
        remove(ours, theirs)
    n = min(len(a), len(b))
    diff = a[:n] - b[:n]
    return {"value": float(np.max(np.abs(diff))), "unit": "",
            "extra": {"frames": [len(a), len(b)],
                      "rms_ours": float(np.sqrt(np.mean(a ** 2))),
                      "rms_pedalboard": float(np.sqrt(np.mean(b ** 2))),
                      "rms_input": float(np.sqrt(np.mean(x ** 2))),
                      "rms_difference": float(np.sqrt(np.mean(diff ** 2)))}}


def main():
    name, cfg = sys.argv[1], json.loads(sys.argv[2])
    if name not in CASES:
        raise SystemExit("unknown case %r; cases: %s" % (name, ", ".join(CASES)))
    result = CASES[name](cfg)
    sys.stdout.flush()
    print("RESULT " + json.dumps(result), flush=True)



# ---------------------------------------------------------------- 6. batch

BATCH_CLIPS, BATCH_SECONDS, SHELL_CLIPS = 200, 5, 20
ISOLATED_CLIPS = 40


def batch_setup(cfg):
    """(job through ZamCompX2 and the LSP limiter, clip paths, out folder), or a skip."""
    import numpy as np
    import soundfile as sf

    for key in ("zam_vst2", "lsp_limiter"):
        if not os.path.isfile(cfg[key]):
            return {"skipped": "%s is missing (zam-plugins / lsp-plugins-vst)" % cfg[key]}
    work = os.path.dirname(cfg["out"])
    clips = os.path.join(work, "clips")
    os.makedirs(clips, exist_ok=True)
    paths = []
    for n in range(BATCH_CLIPS):
        path = os.path.join(clips, "clip%03d.wav" % n)
        if not os.path.isfile(path):
            t = np.arange(44100 * BATCH_SECONDS) / 44100.0
            noise = np.random.default_rng(n).normal(0, 0.1, (t.size, 2))
            x = noise * (0.5 + 0.5 * np.sin(2 * np.pi * 0.5 * t))[:, None] \
                + 0.2 * np.sin(2 * np.pi * (220 + n) * t)[:, None]
            sf.write(path, np.clip(x, -1, 1), 44100, subtype="PCM_16")
        paths.append(path)
    job = os.path.join(work, "jobs", "batch_zam_lsp.json")
    with open(job, "w") as f:
        json.dump({"plugins_list": {"ZamCompX2": {"path": cfg["zam_vst2"]},
                                    "LSP Limiter": {"path": cfg["lsp_limiter"]}}}, f)
    out = os.path.join(cfg["out"], "batch-%d" % os.getpid())
    os.makedirs(out, exist_ok=True)
    return job, paths, out


def batch_result(elapsed, files, **extra):
    return {"value": elapsed, "unit": "s", "extra": dict(per_file_ms=1000.0 * elapsed / files,
                                                        files=files, **extra)}


def batch_workers(cfg, workers, client=None, isolation="auto", clips=None):
    setup = batch_setup(cfg)
    if isinstance(setup, dict):
        return setup
    job, paths, out = setup
    from orvo_vst.batch import render_batch

    items = [(p, os.path.join(out, os.path.basename(p))) for p in paths[:clips]]
    try:
        start = time.perf_counter()
        results = render_batch(job, items, workers=workers, client=client, progress=False,
                               isolation=isolation)
        elapsed = time.perf_counter() - start
    finally:
        shutil.rmtree(out, ignore_errors=True)
    bad = [r.error for r in results if r.status != "ok"]
    if bad:
        raise RuntimeError("batch files failed: %s" % bad[:3])
    return batch_result(elapsed, len(items))


@case("batch_1")
def batch_1(cfg):
    """200 five-second clips, ZamCompX2 + LSP limiter, render_batch with 1 worker
    (worker start-up included)."""
    return batch_workers(cfg, 1)


@case("batch_file")
def batch_file(cfg):
    """The first 40 clips of batch_1, 1 worker, each file in a fresh process
    (isolation "file"): per_file_ms beside batch_1's is the cost of per-file
    isolation."""
    return batch_workers(cfg, 1, isolation="file", clips=ISOLATED_CLIPS)


@case("batch_2")
def batch_2(cfg):
    """The same with 2 workers."""
    return batch_workers(cfg, 2)


@case("batch_dask")
def batch_dask(cfg):
    """The same on a Dask LocalCluster of 2 worker processes, 1 thread each
    (cluster start-up not timed; the workers' first chains are)."""
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        return {"skipped": "Dask is not installed (pip install 'dask[distributed]')"}
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        result = batch_workers(cfg, None, client=client)
        if "extra" in result:
            result["extra"]["noop_task_ms"] = dask_task_cost(client, BATCH_CLIPS)
        return result


def dask_task_cost(client, tasks):
    """Milliseconds per task of `tasks` tasks that do nothing, kept out one per
    worker thread as render_batch keeps its files: Dask's own cost per file here."""
    from dask.distributed import as_completed

    slots = sum(client.nthreads().values())
    start = time.perf_counter()
    queue = as_completed([client.submit(len, "x", pure=False) for _ in range(slots)])
    sent = slots
    for future in queue:
        if sent < tasks:
            queue.add(client.submit(len, "x", pure=False))
            sent += 1
        future.result()
        future.release()
    return 1000.0 * (time.perf_counter() - start) / tasks


@case("batch_loop")
def batch_loop(cfg):
    """The same clips through an in-process loop of procces_file (no levels, no report)."""
    setup = batch_setup(cfg)
    if isinstance(setup, dict):
        return setup
    job, paths, out = setup
    from orvo_vst.render_job import RenderJob

    runner = RenderJob(log_level="ERROR")
    try:
        start = time.perf_counter()
        for p in paths:
            runner.procces_file(job, p, os.path.join(out, os.path.basename(p)))
        elapsed = time.perf_counter() - start
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return batch_result(elapsed, len(paths))


@case("batch_loop2")
def batch_loop2(cfg):
    """Control for the batch: the loop of batch_loop split over two forked
    processes (half the clips each), timed from a common start: what this
    machine gives two independent workers for this very work."""
    import multiprocessing as mp

    setup = batch_setup(cfg)
    if isinstance(setup, dict):
        return setup
    job, paths, out = setup
    from orvo_vst.render_job import RenderJob  # noqa: F401  (imported before the fork)

    ctx = mp.get_context("fork")
    go = ctx.Event()

    def half(part):
        go.wait()
        runner = RenderJob(log_level="ERROR")
        for p in part:
            runner.procces_file(job, p, os.path.join(out, os.path.basename(p)))

    procs = [ctx.Process(target=half, args=(paths[k::2],)) for k in range(2)]
    try:
        for p in procs:
            p.start()
        time.sleep(0.2)
        start = time.perf_counter()
        go.set()
        for p in procs:
            p.join()
        elapsed = time.perf_counter() - start
    finally:
        shutil.rmtree(out, ignore_errors=True)
    if any(p.exitcode != 0 for p in procs):
        raise RuntimeError("a render process failed")
    return batch_result(elapsed, len(paths))


@case("batch_shell")
def batch_shell(cfg):
    """A shell loop of `orvo-vst render` over the first 20 clips (per file is what counts)."""
    setup = batch_setup(cfg)
    if isinstance(setup, dict):
        return setup
    job, paths, out = setup
    paths = paths[:SHELL_CLIPS]
    script = "".join('"%s" -m orvo_vst render --no-progress "%s" "%s" "%s" >/dev/null 2>&1 || exit 1\n'
                     % (sys.executable, job, p, os.path.join(out, os.path.basename(p))) for p in paths)
    try:
        elapsed = seconds(lambda: subprocess.run(["sh", "-c", script], check=True))
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return batch_result(elapsed, len(paths))


# `orvo-vst render` as it ran while file renders imported NumPy and soundfile:
# the same command with both imported first.
OLD_IMPORTS = ("import sys, runpy, numpy, soundfile; sys.argv = ['orvo-vst'] + sys.argv[1:]; "
               "runpy.run_module('orvo_vst', run_name='__main__', alter_sys=True)")


@case("batch_shell_old")
def batch_shell_old(cfg):
    """batch_shell with NumPy and soundfile imported by every command first:
    the start-up every clip paid before file renders went native."""
    setup = batch_setup(cfg)
    if isinstance(setup, dict):
        return setup
    job, paths, out = setup
    paths = paths[:SHELL_CLIPS]
    script = "".join('"%s" -c "%s" render --no-progress "%s" "%s" "%s" >/dev/null 2>&1 || exit 1\n'
                     % (sys.executable, OLD_IMPORTS, job, p, os.path.join(out, os.path.basename(p)))
                     for p in paths)
    try:
        elapsed = seconds(lambda: subprocess.run(["sh", "-c", script], check=True))
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return batch_result(elapsed, len(paths))


# ---------------------------------------------------------------- MIDI

MIDI_RATE = 44100


def midi_unit(cfg):
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    return EffectUnit(EffectRack(MIDI_RATE, cfg["block"]), cfg["plugins"]["instrument_quiet"], MIDI_RATE,
                      cfg["block"])


def midi_song(cfg, notes, seconds=600, seed=1):
    """A type 1 MIDI file of `seconds` with `notes` notes at random times and keys
    (each with its note-off up to 0.45 s later), 120 bpm, 480 ticks per quarter note."""
    import random

    import mido

    path = os.path.join(cfg["out"], "song-%d-%d.mid" % (notes, seconds))
    if os.path.exists(path):
        return path
    rng = random.Random(seed)
    ticks = seconds * 960
    timed = []
    for _ in range(notes):
        at, key = rng.randrange(ticks - 1), rng.randrange(128)
        timed.append((at, 1, mido.Message("note_on", note=key, velocity=rng.randrange(1, 128))))
        timed.append((min(ticks - 1, at + rng.randrange(1, 432)), 0, mido.Message("note_off", note=key)))
    timed.sort(key=lambda e: e[:2])
    track, now = mido.MidiTrack(), 0
    for at, _, msg in timed:
        track.append(msg.copy(time=at - now))
        now = at
    track.append(mido.MetaMessage("end_of_track", time=ticks - now))
    song = mido.MidiFile(type=1, ticks_per_beat=480)
    song.tracks.append(track)
    temp = path + ".%d" % os.getpid()
    song.save(temp)
    os.replace(temp, path)
    return path


def midi_render(cfg, notes):
    """EffectUnit.play through the test instrument: 10 minutes, with the events of a
    MIDI file (read before the timing: its timeline, as render_midi hands it over)
    or with no events."""
    import numpy  # noqa: F401

    from orvo_vst.midi import read_midi_file

    frames = 600 * MIDI_RATE
    events = read_midi_file(midi_song(cfg, notes), MIDI_RATE).events if notes else []
    unit = midi_unit(cfg)
    # A render of a few hundredths of a second: the fastest of 5 in the process,
    # so that one slow moment of a shared machine does not make the figure.
    runs = [seconds(lambda: unit.play(events, frames)) for _ in range(5)]
    return {"value": min(runs), "unit": "s", "extra": {"events": len(events), "runs": runs}}


@case("midi_events")
def midi_events(cfg):
    return midi_render(cfg, 20000)


@case("midi_none")
def midi_none(cfg):
    return midi_render(cfg, 0)


def midi_file(cfg, events=100000):
    """A type 1 file of `events` note events in 4 tracks with tempo changes."""
    import mido

    path = os.path.join(cfg["out"], "events-%d.mid" % events)
    if os.path.exists(path):
        return path
    song = mido.MidiFile(type=1, ticks_per_beat=480)
    song.tracks.append(mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=400000 + 1000 * i, time=4800)
                                       for i in range(100)]))
    per_track = events // 4
    for t in range(4):
        track = mido.MidiTrack()
        for i in range(per_track // 2):
            key = 30 + (i * 7 + t) % 60
            track.append(mido.Message("note_on", channel=t, note=key, velocity=90, time=60))
            track.append(mido.Message("note_off", channel=t, note=key, time=30))
        song.tracks.append(track)
    temp = path + ".%d" % os.getpid()
    song.save(temp)
    os.replace(temp, path)
    return path


@case("midi_read")
def midi_read(cfg):
    """Reading a 100,000-event MIDI file (the core's reader: events, tempo map, sample
    positions) and scheduling its events natively (EffectUnit.play of 0 frames:
    sorted, ended, handed over).
    NumPy is imported first: play makes its output array with it, and its import
    is not the schedule's cost."""
    import numpy  # noqa: F401

    from orvo_vst.midi import read_midi_file

    path = midi_file(cfg)
    unit = midi_unit(cfg)

    def run():
        timeline = read_midi_file(path, MIDI_RATE)
        unit.play(timeline.events, 0, end=timeline.end)

    return {"value": seconds(run), "unit": "s"}


@case("midi_parse")
def midi_parse(cfg):
    """read_midi_file of the same file alone: the file's bytes into events at their
    sample positions and the tempo map, without the schedule. The native module is
    loaded first, as midi_read's unit has it loaded: its load is not the read's cost."""
    import orvo_vst.effect_unit  # noqa: F401
    from orvo_vst.midi import read_midi_file

    path = midi_file(cfg)
    return {"value": seconds(lambda: read_midi_file(path, MIDI_RATE)), "unit": "s"}


@case("midi_mido")
def midi_mido(cfg):
    """Yardstick: mido parsing the same file, nothing else (the file's bytes read at
    once, parsed from memory), as the files were read before the core read them."""
    import io

    import mido

    path = midi_file(cfg)

    def parse():
        with open(path, "rb") as f:
            mido.MidiFile(file=io.BytesIO(f.read()))

    return {"value": seconds(parse), "unit": "s"}

if __name__ == "__main__":
    main()

"""Inputs of the benchmark suite, made once and reused from bench/_work/:

- the test plug-ins of tests/plugins (callback is there for the benchmarks),
  built with CMake (Release);
- generated stereo 44.1 kHz PCM_16 WAV files (1, 10 and 60 minutes), written
  chunk by chunk so that no whole-file array is ever held in memory;
- the JSON job files that the render cases hand to RenderJob.procces_file.
"""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
WORK = BENCH / "_work"

SAMPLE_RATE = 44100
CHANNELS = 2
SUBTYPE = "PCM_16"

# Test plug-in variants (tests/plugins) the cases load.
TEST_VARIANTS = ("passthrough", "noop", "heavy", "gain", "probe", "probe_automate", "callback", "instrument_quiet")

# Third-party plug-ins from Debian's zam-plugins and lsp-plugins-vst packages.
# ZamComp-vst.so has 2 inputs (main + side chain) and 1 output, so a stereo
# file cannot be rendered through it (every unit needs at least as many
# outputs as the file has channels); ZamCompX2 is the stereo build of the
# same compressor (3 inputs: left, right, side chain; 2 outputs), and its
# VST 3 build sits in /usr/lib/vst3 too.
ZAM_VST2 = Path("/usr/lib/vst/ZamCompX2-vst.so")
ZAM_VST3 = Path("/usr/lib/vst3/ZamCompX2.vst3")
LSP_LIMITER = Path("/usr/lib/vst/lsp-plugins/limiter-stereo.so")

AUDIO = {  # name -> length in seconds
    "1min": 60,
    "10min": 600,
    "60min": 3600,
}


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- plug-ins

def _cmake_build(source: Path, target: Path):
    target.mkdir(parents=True, exist_ok=True)
    configure = ["cmake", "-S", str(source), "-B", str(target), "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja") and not (target / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    for cmd in (configure, ["cmake", "--build", str(target), "-j", str(os.cpu_count() or 2)]):
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("building %s failed:\n%s\n%s" % (source, done.stdout, done.stderr))


def build_plugins(work: Path = WORK) -> dict:
    """Builds (when missing) and returns {variant: path} of the plug-ins the cases use."""
    target = work / "plugins" / "tests"
    source = REPO / "tests" / "plugins"
    if not all((target / ("%s.so" % v)).is_file() for v in TEST_VARIANTS):
        log("building plug-ins: %s -> %s" % (source.relative_to(REPO), target))
        _cmake_build(source, target)
    return {v: str(target / ("%s.so" % v)) for v in TEST_VARIANTS}


# ---------------------------------------------------------------- audio

def _matches(path: Path, seconds: int) -> bool:
    import soundfile as sf

    try:
        info = sf.info(str(path))
    except Exception:
        return False
    return (info.samplerate == SAMPLE_RATE and info.channels == CHANNELS and info.subtype == SUBTYPE
            and info.frames == seconds * SAMPLE_RATE)


def generate_wav(path: Path, seconds: int, seed: int = 7, chunk: int = 1 << 20):
    """Writes `seconds` of stereo test signal (noise under a slow envelope plus a
    220 Hz tone, peaks below -1 dBFS) as PCM_16, chunk by chunk."""
    import numpy as np
    import soundfile as sf

    rng = np.random.default_rng(seed)
    total = seconds * SAMPLE_RATE
    partial = path.with_name(path.name + ".partial")
    with sf.SoundFile(str(partial), "w", SAMPLE_RATE, CHANNELS, SUBTYPE, format="WAV") as out:
        done = 0
        while done < total:
            n = min(chunk, total - done)
            t = (np.arange(done, done + n, dtype=np.float64) / SAMPLE_RATE)[:, None]
            envelope = 0.05 + 0.25 * (0.5 + 0.5 * np.sin(2 * np.pi * 0.25 * t + np.array([0.0, 1.0])))
            block = rng.standard_normal((n, CHANNELS)) * envelope + 0.1 * np.sin(2 * np.pi * 220.0 * t)
            out.write(np.clip(block, -0.89, 0.89))
            done += n
    os.replace(partial, path)


def audio_files(names, work: Path = WORK) -> dict:
    """Generates the named files when missing; returns {name: path}."""
    folder = work / "audio"
    folder.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name in names:
        seconds = AUDIO[name]
        path = folder / ("stereo_%s.wav" % name)
        if not _matches(path, seconds):
            log("generating %s (%d s of stereo %d Hz %s)" % (path.relative_to(REPO), seconds,
                                                            SAMPLE_RATE, SUBTYPE))
            generate_wav(path, seconds)
        paths[name] = str(path)
    return paths


def warm(paths):
    """Reads each file once so that every case finds it in the page cache."""
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 24):
                pass


# ---------------------------------------------------------------- jobs

def write_jobs(plugins: dict, work: Path = WORK) -> dict:
    folder = work / "jobs"
    folder.mkdir(parents=True, exist_ok=True)
    jobs = {
        "pass1": {"pass-through": {"path": plugins["passthrough"]}},
        "pass4": {"pass-through %d" % i: {"path": plugins["passthrough"]} for i in range(1, 5)},
        # Plug-ins that return at once: the host's own cost per unit and block.
        "noop1": {"no-op": {"path": plugins["noop"]}},
        "noop4": {"no-op %d" % i: {"path": plugins["noop"]} for i in range(1, 5)},
        "heavy": {"heavy": {"path": plugins["heavy"]}},
        # A plug-in that asks its host 12 questions on every block.
        "probe": {"probe": {"path": plugins["probe"]}},
        "zam_vst2": {"ZamCompX2": {"path": str(ZAM_VST2)}},
    }
    # pass1 with its one parameter ramping over the whole 10-minute file (a value sent
    # every 32 frames: the blocks are split there).
    jobs["pass1_ramp"] = {"pass-through": {"path": plugins["passthrough"], "params": {
        "Level": {"automation": [[0.0, 0.0], [600.0, 1.0]]}}}}
    # ZamCompX2 with its makeup gain ramping the same way: the cost beside a real plug-in's work.
    jobs["zam_ramp"] = {"ZamCompX2": {"path": str(ZAM_VST2), "params": {
        "Makeup": {"automation": [[0.0, 0.0], [600.0, 0.5]]}}}}
    # The same chain as pass1, rendered without latency compensation.
    render_sections = {"pass1_nolat": ("pass1", {"compensate_latency": False}),
                       # ... and with its output converted to 48 kHz.
                       "pass1_48k": ("pass1", {"output_rate": 48000}),
                       "pass1_48k_hq": ("pass1", {"output_rate": 48000, "src_quality": "hq"})}
    # The same pass-through with an explicit output map: the routed path of the renderer.
    jobs["pass1_routed"] = {"pass-through": {"path": plugins["passthrough"], "outputs": [0, 1]}}
    paths = {}
    for name, (chain_of, section) in render_sections.items():
        jobs[name] = (jobs[chain_of], section)
    for name, chain in jobs.items():
        chain, section = chain if isinstance(chain, tuple) else (chain, None)
        job = {"plugins_list": chain}
        if section:
            job["render"] = section
        path = folder / ("%s.json" % name)
        path.write_text(json.dumps(job, indent=2))
        paths[name] = str(path)
    return paths


def prepare(long_name: str = "60min", work: Path = WORK) -> dict:
    """Everything the cases need, as one JSON-able configuration."""
    plugins = build_plugins(work)
    audio = audio_files(sorted({"1min", "10min", long_name}), work)
    warm([audio["10min"], audio["1min"]])
    out = work / "out"
    out.mkdir(parents=True, exist_ok=True)
    return {
        "plugins": plugins,
        "audio": audio,
        "long": long_name,
        "jobs": write_jobs(plugins, work),
        "out": str(out),
        "zam_vst2": str(ZAM_VST2),
        "zam_vst3": str(ZAM_VST3),
        "lsp_limiter": str(LSP_LIMITER),
        "block": 1024,
        "frames_10min": 10 * 60 * 44100,
        "catalogue_cache": str(work / "catalogue-cache"),
    }


if __name__ == "__main__":
    print(json.dumps(prepare(), indent=2))

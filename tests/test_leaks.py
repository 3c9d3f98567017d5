"""Leaks: units, hosts and renders made and dropped by the thousand leave the
process as big as it was.

Each measurement runs in a fresh interpreter, after a warm-up, and reads the
resident set size from /proc/self/statm; it also counts the interpreter's
allocated memory blocks (sys.getallocatedblocks), which catches Python
objects leaked by native code long before they add up to a megabyte.

Under the sanitizer run (tools/sanitize.sh) the same loops run with fewer
rounds and without the size assertions (ASan holds freed memory in its
quarantine); LeakSanitizer checks the child at its exit instead."""
import os
import textwrap

import pytest


SANITIZED = bool(os.environ.get("ORVO_SANITIZED"))
MB = 1 << 20
# Python memory blocks that may stay after a loop for reasons of the
# interpreter's own (free lists and caches that fill up over the first few
# hundred rounds and then stay put): far fewer than one per round of 10,000.
BLOCK_TOLERANCE = 200

MEASURE = """
import gc, os, sys
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
from orvo_vst.render_job import RenderJob

PAGE = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

def measure(step, rounds, warm_up):
    for _ in range(warm_up):
        step()
    gc.collect()
    rss_before, blocks_before = rss(), sys.getallocatedblocks()
    for _ in range(rounds):
        step()
    gc.collect()
    report({"rss": rss() - rss_before, "blocks": sys.getallocatedblocks() - blocks_before})

def so(name):
    return str(PLUGINS / (name + ".so"))
"""


def measured(run_isolated, code, rounds, warm_up):
    if SANITIZED:
        rounds, warm_up = max(1, rounds // 20), max(1, warm_up // 20)
    done, growth = run_isolated(MEASURE + textwrap.dedent(code) +
                                "\nmeasure(step, %d, %d)\n" % (rounds, warm_up))
    assert done.returncode == 0, done.stderr[-6000:]
    assert growth is not None, done.stdout[-2000:]
    return growth


def check(growth, blocks=BLOCK_TOLERANCE):
    if SANITIZED:
        return
    assert growth["rss"] < MB, "RSS grew by %d bytes" % growth["rss"]
    assert growth["blocks"] < blocks, "%d Python memory blocks more" % growth["blocks"]


UNIT_STEPS = {
    "passthrough": """
        host = EffectRack(44100, 512, log_level="CRITICAL")
        def step():
            unit = EffectUnit(host, so("passthrough"), 44100, 512, self_buffers=True)
            unit.process_replacing(unit.in_buffers, unit.out_buffers, 512)
            unit.name
    """,
    # calls its host at entry and in every block, through the trampoline
    "probe": """
        host = EffectRack(44100, 512, log_level="CRITICAL")
        def step():
            unit = EffectUnit(host, so("probe"), 44100, 512, self_buffers=True)
            unit.process_replacing(unit.in_buffers, unit.out_buffers, 512)
            unit.parameter_value(name="Probe", normalized=True, value=0.25)
    """,
    "refused at load": """
        host = EffectRack(44100, 512, log_level="CRITICAL")
        def step():
            for variant in ("null_entry", "bad_magic", "no_entry"):
                try:
                    EffectUnit(host, so(variant))
                except Exception:
                    pass
    """,
    "failed after the plug-in started": """
        host = EffectRack(44100, 512, log_level="CRITICAL")
        def step():
            try:
                EffectUnit(host, so("passthrough"), 44100, 512, max_channels=-1)
            except OverflowError:
                pass
    """,
}


@pytest.mark.parametrize("code", UNIT_STEPS.values(), ids=UNIT_STEPS.keys())
def test_ten_thousand_units(run_isolated, code):
    check(measured(run_isolated, code, rounds=10000, warm_up=1000))


def test_a_thousand_hosts(run_isolated):
    check(measured(run_isolated, """
        def step():
            host = EffectRack(44100, 512, log_level="CRITICAL")
            host.host_callback(0, 7, 0, 0, 0, 0.0)
    """, rounds=1000, warm_up=100))


def test_a_hundred_renders(run_isolated, tmp_path, monkeypatch):
    """A hundred normalising renders in one process (two plug-ins, limiter
    adjusted, measurement, output renamed into place). Tolerance: 1 MiB of RSS
    for the allocator's own bookkeeping (a leak of one input chunk per render
    would be tens of megabytes) and 500 Python memory blocks (the interpreter's
    caches settle at about 200 over the first few hundred renders; a leak of
    five objects per render goes past it)."""
    from orvo_vst.cli import bundled_limiter_path

    monkeypatch.chdir(tmp_path)
    growth = measured(run_isolated, """
        import json
        import numpy as np, soundfile as sf
        sf.write("in.wav", np.random.default_rng(2).uniform(-0.05, 0.05, (100000, 2)), 44100,
                 subtype="PCM_16")
        with open("job.json", "w") as f:
            json.dump({"normalize": {"enable": True, "target_rms": -14.0, "error_db": 0.5},
                       "plugins_list": {
                           "FabFilter Pro-L 2 (0)": {"path": %r, "max_channels": 2,
                                                     "params": {"Bypass": {"value": 1.0}}},
                           "gain": {"path": so("gain")}}}, f)
        job = RenderJob(1024, log_level="CRITICAL")
        def step():
            job.procces_file("job.json", "in.wav", "out.wav")
    """ % bundled_limiter_path(), rounds=100, warm_up=20)
    check(growth, blocks=500)


@pytest.mark.parametrize("arguments", [
    "max_channels=-1", "max_channels='x'", "block_size=-5, self_buffers=True",
    "sample_rate='x'", "block_size=2**31, self_buffers=True",
])
def test_failed_construction_closes_the_plugin_it_started(run_isolated, arguments):
    """A construction that fails must not leave a started plug-in behind: either
    it fails before the entry point is called, or it closes (effClose) the
    record the entry point returned. Otherwise every failure leaks an instance."""
    done, got = run_isolated("""
        import ctypes, gc
        from orvo_vst.effect_rack import EffectRack
        from orvo_vst.effect_unit import EffectUnit
        lib = ctypes.CDLL(str(PLUGINS / "probe.so"))
        lib.probe_events.restype = ctypes.c_char_p
        lib.probe_entry_result.restype = ctypes.c_int64
        host = EffectRack(44100, 512, log_level="CRITICAL")
        result = outcome(lambda: EffectUnit(host, str(PLUGINS / "probe.so"), %s))
        gc.collect()
        report([result[0], lib.probe_entry_result(2), lib.probe_events().decode()])
    """ % arguments)
    assert done.returncode == 0, done.stderr[-6000:]
    kind, entry_calls, events = got
    assert kind != "ok"
    if entry_calls:
        assert events.endswith("close;uid:%d;" % 0x4F507262), events

"""What the host refuses before a plug-in could see it, and the messages of
wrong use: each of these reached a plug-in once and crashed, hung or
corrupted its output."""
import gc
import re
import threading

import numpy as np
import pytest

from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit


@pytest.mark.parametrize("rate", [0, -44100, float("nan"), float("inf"), 1e300,
                                  1, 100, 999.5, 1536001, 2e6])
def test_sample_rates_outside_the_range_are_refused(plugin, probe_lib, rate):
    # A limiter created at 100 Hz (or 1 Hz) never returned from its first block.
    probe = probe_lib()
    probe.reset_events()
    words = r"sample_rate must be a finite number of Hz from 1000 to 1536000 .*not %s" % re.escape(repr(rate))
    with pytest.raises(ValueError, match=words):
        EffectRack(rate, 512)
    with pytest.raises(ValueError, match=words):
        EffectUnit(EffectRack(44100, 512), plugin("probe"), rate, 512)
    assert probe.events() == "", "the plug-in was never loaded"


@pytest.mark.parametrize("rate", [1000, 1536000])
def test_the_ends_of_the_sample_rate_range_are_taken(plugin, rate):
    EffectUnit(EffectRack(rate, 512), plugin("probe"), rate, 512)


def test_a_file_whose_rate_is_out_of_range_is_refused_before_loading(plugin, probe_lib, tmp_path):
    import json

    import soundfile as sf
    from orvo_vst.render_job import RenderJob

    sf.write(tmp_path / "in.wav", np.zeros((800, 2)), 800)
    (tmp_path / "job.json").write_text(json.dumps({"plugins_list": {"p": {"path": plugin("probe")}}}))
    probe = probe_lib()
    probe.reset_events()
    with pytest.raises(ValueError, match=r"in\.wav has a sample rate of 800 Hz, outside the 1000\.\.1536000 Hz"):
        RenderJob(512).procces_file(str(tmp_path / "job.json"), str(tmp_path / "in.wav"),
                                    str(tmp_path / "out.wav"))
    assert probe.events() == "", "the plug-in was never loaded"
    assert not (tmp_path / "out.wav").exists()


@pytest.mark.parametrize("block", [0, -1, 2 ** 31])
def test_block_sizes_below_one_are_refused(plugin, block):
    with pytest.raises(ValueError, match="block_size must lie in 1.."):
        EffectRack(44100, block)
    with pytest.raises(ValueError, match="block_size must lie in 1.."):
        EffectUnit(EffectRack(44100, 512), plugin("probe"), 44100, block)


def test_a_host_block_size_set_to_zero_later_stops_streaming_at_once(plugin, tmp_path):
    import soundfile as sf

    sf.write(tmp_path / "in.wav", np.zeros((100, 2)), 44100)
    host = EffectRack(44100, 512)
    host.block_size = 0
    with pytest.raises(ValueError, match="block size of at least 1"):
        host.process_chain_start(str(tmp_path / "in.wav"), 2, [], sf.blocks, lambda b: None)


class TestSuspended:
    def test_processing_after_suspend_asks_to_resume(self, plugin, rack):
        u = EffectUnit(rack, plugin("probe"), 44100, 64, max_channels=2, self_buffers=True)
        u.process_replacing(u.in_buffers, u.out_buffers, 64)       # never resumed: allowed
        u._dispatch_to_c_plugin(12, 0, 1, 0, 0.0)                  # effMainsChanged(1)
        u.process_replacing(u.in_buffers, u.out_buffers, 64)
        u._dispatch_to_c_plugin(12, 0, 0, 0, 0.0)                  # effMainsChanged(0)
        with pytest.raises(RuntimeError, match="resume it"):
            u.process_replacing(u.in_buffers, u.out_buffers, 64)
        with pytest.raises(RuntimeError, match="resume it"):
            u.process(np.zeros((2, 64), np.float32))
        u._dispatch_to_c_plugin(12, 0, 1, 0, 0.0)
        u.process_replacing(u.in_buffers, u.out_buffers, 64)


class TestThreadAffinity:
    def run_on_thread(self, func):
        box = {}

        def body():
            try:
                box["result"] = func()
            except BaseException as exc:  # noqa: BLE001 - handed back to the test
                box["error"] = exc

        t = threading.Thread(target=body)
        t.start()
        t.join(30)
        assert not t.is_alive(), "the call hung"
        return box

    @pytest.mark.parametrize("opcode", [13, 14, 15, 19, 1])
    def test_editor_and_close_opcodes_only_from_the_owner_thread(self, plugin, rack, with_display, opcode):
        u = EffectUnit(rack, plugin("editor"), 44100, 64)
        got = self.run_on_thread(lambda: u._dispatch_to_c_plugin(opcode, 0, 0, 0, 0.0))
        assert isinstance(got.get("error"), RuntimeError)
        assert "thread that created this EffectUnit" in str(got["error"])
        u.edit_get_rect()   # the owner thread may

    def test_rendering_and_parameters_from_any_thread(self, plugin, rack):
        u = EffectUnit(rack, plugin("gain"), 44100, 64, max_channels=2)
        got = self.run_on_thread(lambda: (u.parameter_value(index=0, value=0.25),
                                          u.process(np.ones((2, 64), np.float32))))
        assert "error" not in got

    def test_a_unit_dropped_on_a_foreign_thread_is_closed_by_its_owner(self, plugin, rack, probe_lib):
        probe = probe_lib()
        gc.collect()   # a probe unit of an earlier test collected later would close in between
        u = EffectUnit(rack, plugin("probe"), 44100, 64)
        probe.reset_events()
        holder = [u]
        del u
        self.run_on_thread(lambda: holder.clear())          # the last reference goes there
        assert "close;" not in probe.events(), "not closed on the foreign thread"
        EffectUnit(rack, plugin("probe"), 44100, 64)         # the owner's next call closes it
        assert probe.events().count("close;") >= 1

    def test_units_dropped_while_the_deferred_list_is_walked(self, run_isolated):
        # The walk over the units waiting for their owner asks Python which
        # threads run; Python code may let another thread drop more units
        # meanwhile, which grows the list under the walk: heap-use-after-free.
        # Here that other code runs inside the question itself. The strict
        # plug-in aborts on any close from a thread that did not create it.
        done, got = run_isolated("""
import threading
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
host = EffectRack(44100, 64)
path = str(PLUGINS / "strict.so")
made, ready, finish = [], threading.Event(), threading.Event()
def owner():
    made.extend(EffectUnit(host, path, 44100, 64) for _ in range(40))
    ready.set()
    finish.wait()
    EffectUnit(host, path, 44100, 64)     # its next call closes what was left to it
worker = threading.Thread(target=owner)
worker.start()
ready.wait()
del made[-1]                              # left to its owner, which still runs
listing = threading.enumerate
def enumerate_dropping_more():
    threading.enumerate = listing
    made.clear()                          # 39 more units left to their owner
    return listing()
threading.enumerate = enumerate_dropping_more
EffectUnit(host, path, 44100, 64)         # a construction walks the list first
finish.set()
worker.join()
report("done")
""", timeout=120)
        assert done.returncode == 0 and got == "done", done.stderr[-3000:]

    @pytest.mark.parametrize("threads", [2, 4, 8])
    def test_threads_construct_render_and_drop_units_after_an_editor_call(self, run_isolated, x_display,
                                                                          monkeypatch, threads):
        # JUCE builds bind their message loop to the first thread that touches
        # an editor; an effOpen from another thread then waits for that loop,
        # which the main thread, waiting in join(), never ran: a deadlock.
        # The test plug-in waits 10 s, then aborts with a contract breach.
        monkeypatch.setenv("DISPLAY", x_display)
        done, got = run_isolated("""
import threading
os.environ["ORVO_STRICT_BLOCK_SECONDS"] = "10"
import numpy as np
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
path = str(PLUGINS / "strict_loop.so")
host = EffectRack(44100, 64)
first = EffectUnit(host, path, 44100, 64, max_channels=2)
rect = first.edit_get_rect()
audio = np.random.default_rng(1).uniform(-1, 1, (2, 256)).astype(np.float32)
rendered = []
def work():
    for _ in range(3):
        unit = EffectUnit(host, path, 44100, 64, max_channels=2)
        rendered.append(bool(np.array_equal(unit.process(audio), audio)))
        del unit
workers = [threading.Thread(target=work) for _ in range(%d)]
for w in workers:
    w.start()
for w in workers:
    w.join()
first.edit_idle()
report([rect, rendered])
""" % threads, timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        rect, rendered = got
        assert rect == {"top": 0, "left": 0, "bottom": 300, "right": 400}
        assert rendered == [True] * (3 * threads)

    def test_a_unit_whose_owner_ended_is_closed_where_it_is_dropped(self, plugin, rack, probe_lib):
        probe = probe_lib()
        made = self.run_on_thread(lambda: EffectUnit(rack, plugin("probe"), 44100, 64))["result"]
        probe.reset_events()
        del made
        assert "close;" in probe.events()


def test_cpp_exceptions_from_plugin_code_name_the_plugin(plugin, rack):
    u = EffectUnit(rack, plugin("throws"), 44100, 64, max_channels=2, self_buffers=True)
    with pytest.raises(RuntimeError, match=r"plug-in \[Broken throws\] threw a C\+\+ exception.*bad_alloc"):
        u.parameter_value(index=0, value=0.5)
    with pytest.raises(RuntimeError, match="out of tune"):
        u.process_replacing(u.in_buffers, u.out_buffers, 64)
    assert u.name == "Broken throws"   # the unit stays usable


@pytest.mark.parametrize("call, error, words", [
    (lambda u: u.process_replacing(u.in_buffers, None, 64), TypeError, "output_channels is None"),
    (lambda u: u.process_replacing(u.in_buffers, u.out_buffers[:1], 64), IndexError,
     "output_channels holds 1 block addresses but the plug-in needs 2"),
    (lambda u: u.process_replacing([], u.out_buffers, 64), IndexError, "input_channels is empty"),
])
def test_messages_name_the_argument(plugin, rack, call, error, words):
    u = EffectUnit(rack, plugin("gain"), 44100, 64, max_channels=2, self_buffers=True)
    with pytest.raises(error, match=words):
        call(u)


@pytest.mark.real
def test_real_plugins_that_crashed_on_these_calls(run_isolated, real_plugin):
    """LSP's limiter segfaulted on a negative frame count and its compressor
    aborted on a NaN sample rate; now both are refused before the call."""
    limiter, compressor = real_plugin("lsp_limiter"), real_plugin("lsp_compressor")
    done, got = run_isolated("""
from orvo_vst.effect_rack import EffectRack
from orvo_vst.effect_unit import EffectUnit
host = EffectRack(44100, 512)
lim = EffectUnit(host, %r, 44100, 512, max_channels=4, self_buffers=True)
report([outcome(lambda: lim.process_replacing(lim.in_buffers, lim.out_buffers, n))[0]
        for n in (-1, -1048576)] +
       [outcome(lambda: EffectUnit(host, %r, float("nan"), 512))[0]])
""" % (limiter, compressor), timeout=60)
    assert done.returncode == 0, done.stderr
    assert got == ["ValueError", "ValueError", "ValueError"]

"""A render's output measured while it is written (on a thread of its own, a
few chunks behind the writing, or in the render's thread for a short file):
the same figures as measuring the written file, and a render that stops
half-way ends its metering with it."""
import os

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.loudness import measure
from orvo_vst.render_job import RenderJob

FRAMES = 30 * 65536 + 777   # many chunks of the render, the last one short; as FLOAT
# more than the meter thread's slots hold at once


@pytest.fixture(scope="module")
def noise(tmp_path_factory):
    path = tmp_path_factory.mktemp("meters") / "in.wav"
    x = np.random.default_rng(21).normal(0, 0.2, (FRAMES, 2))
    x[FRAMES // 3] = 0.9   # a peak well inside
    sf.write(str(path), x, 44100, subtype="PCM_16")
    return str(path)


@pytest.mark.parametrize("subtype, frames", [("PCM_16", FRAMES), ("FLOAT", FRAMES),
                                              ("PCM_16", 44100)])  # short: measured in the render's thread
def test_measured_while_written_equals_measuring_the_file(plugin, noise, tmp_path, subtype, frames):
    job = {"plugins_list": {"pass": {"path": plugin("passthrough"), "max_channels": 2}}}
    source = noise
    if (subtype, frames) != ("PCM_16", FRAMES):
        source = str(tmp_path / "in-other.wav")
        sf.write(source, sf.read(noise, frames=frames)[0], 44100, subtype=subtype)
    temp, (loudness, levels) = RenderJob(1024, log_level="CRITICAL").job_render(job).render_to_temporary(
        source, str(tmp_path / "out.wav"), True)
    try:
        found, written = loudness.result(), measure(temp)
        for key in ("integrated", "loudness_range", "true_peak", "sample_peak", "momentary_max",
                    "short_term_max", "frames"):
            assert found[key] == pytest.approx(getattr(written, key), abs=1e-9), key
        assert found["frames"] == frames
        mean_block_rms, _, mean_square = levels.levels()
        assert 10 * np.log10(mean_square) == pytest.approx(written.rms_dbfs, abs=1e-9)
    finally:
        os.remove(temp)


def test_a_render_stopped_half_way_ends_its_metering(plugin, noise, tmp_path):
    job = {"plugins_list": {"pass": {"path": plugin("passthrough"), "max_channels": 2}}}
    calls = []

    def progress(done, total):
        calls.append(done)
        if done < FRAMES:   # the first report comes after the first chunk
            raise KeyboardInterrupt

    renderer = RenderJob(1024, log_level="CRITICAL", progress=progress)
    with pytest.raises(KeyboardInterrupt):
        renderer.job_render(job).render_to_temporary(noise, str(tmp_path / "out.wav"), True)
    assert os.listdir(tmp_path) == []

"""The output stage of a file render: the output's subtype, clipping counted
at the final conversion (and on_clip), and TPDF dither into integer outputs."""
import json
import logging
import math
import os

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.render._job import ClipError
from orvo_vst.render._output import OutputError
from orvo_vst.cli import main
from orvo_vst.jobfile import JobError
from orvo_vst.render_job import RenderJob


@pytest.fixture
def render(tmp_path, plugin):
    """render(data, render_section, ext=".wav", rate=48000) -> (RenderResult,
    output path): a pass-through render of `data` (a FLOAT input)."""
    def run(data, section=None, ext=".wav", rate=48000, name="out"):
        infile = tmp_path / "in.wav"
        sf.write(str(infile), np.asarray(data, dtype=np.float32), rate, subtype="FLOAT")
        job = tmp_path / "job.json"
        job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}},
                                   "render": section or {}}))
        out = tmp_path / (name + ext)
        return RenderJob().procces_file(str(job), str(infile), str(out)), out
    return run


def overs(frames=5000):
    data = np.full((frames, 2), 0.25, dtype=np.float32)
    data[1234, 1] = 1.0           # full scale: clipped in an integer file, kept in a float one
    data[2000, 0] = -1.0
    data[3000, 1] = 1.5           # beyond full scale in any file
    data[3001, 0] = 0.99999
    return data


@pytest.mark.parametrize("subtype, count, first, channel", [
    ("PCM_16", 3, 1234, 1),
    ("PCM_24", 3, 1234, 1),
    ("FLOAT", 1, 3000, 1),
])
def test_clipped_samples_are_counted_exactly(render, caplog, subtype, count, first, channel):
    with caplog.at_level(logging.WARNING):
        result, out = render(overs(), {"subtype": subtype})
    assert (result.clips, result.first_clip_frame, result.first_clip_channel) == (count, first, channel)
    assert result.peak == 1.5
    assert out.exists() and sf.info(str(out)).subtype == subtype
    warning = [r.getMessage() for r in caplog.records if "clipped" in r.getMessage()]
    assert len(warning) == 1 and "%d sample" % count in warning[0] and "1.5" in warning[0]
    assert any("clipped" in text for text in result.warnings)


def test_a_render_that_does_not_clip_says_so(render, caplog):
    with caplog.at_level(logging.WARNING):
        result, _ = render(np.full((100, 2), 0.5))
    assert (result.clips, result.first_clip_frame, result.peak) == (0, None, 0.5)
    assert not [r for r in caplog.records if "clipped" in r.getMessage()]


def test_on_clip_error_fails_and_leaves_no_output(render, tmp_path):
    (tmp_path / "out.wav").write_bytes(b"before")
    with pytest.raises(ClipError, match=r"3 samples.*frame 1234 \(channel 2\)"):
        render(overs(), {"on_clip": "error", "subtype": "PCM_16"})
    assert (tmp_path / "out.wav").read_bytes() == b"before"   # the old output stays
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "job.json", "out.wav"]   # no temporary left


def test_on_clip_error_on_the_command_line(tmp_path, plugin, capsys):
    infile, job = tmp_path / "in.wav", tmp_path / "job.json"
    sf.write(str(infile), overs(), 48000, subtype="FLOAT")
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}}}))
    out = tmp_path / "out.wav"
    assert main(["render", str(job), str(infile), str(out), "--no-progress", "--on-clip", "error",
                 "--subtype", "pcm_16"]) == 1
    assert "clipped" in capsys.readouterr().err and not out.exists()
    assert main(["render", str(job), str(infile), str(out), "--no-progress", "--subtype", "PCM_24"]) == 0
    assert sf.info(str(out)).subtype == "PCM_24"


def spectrum(path):
    x = sf.read(str(path), dtype="float64")[0][:, 0]
    return np.abs(np.fft.rfft(x))


def test_tpdf_dither_keeps_a_quiet_sine_without_truncation_harmonics(render):
    rate, frames, freq = 48000, 96000, 1000            # whole periods: one bin per tone
    t = np.arange(frames) / rate
    sine = 10 ** (-100 / 20) * np.sin(2 * np.pi * freq * t)   # a third of a 16-bit step
    data = np.stack([sine, sine], axis=1)
    bin_of = frames // rate
    harmonics = [k * freq * bin_of for k in (2, 3, 4, 5, 7)]
    _, plain = render(data, {"subtype": "PCM_16"}, name="plain")
    _, dithered = render(data, {"subtype": "PCM_16", "dither": "tpdf", "dither_seed": 7}, name="dithered")
    p, d = spectrum(plain), spectrum(dithered)
    floor = np.median(d)
    assert d[freq * bin_of] > 30 * floor                 # the sine is there, above the noise
    assert max(d[h] for h in harmonics) < 6 * floor      # no harmonic above the noise floor
    assert max(p[h] for h in harmonics) > 30 * floor     # truncation alone makes harmonics


@pytest.mark.parametrize("subtype", ["PCM_16", "PCM_24", "PCM_U8"])
def test_dither_is_seeded(render, subtype):
    data = np.random.default_rng(1).uniform(-0.5, 0.5, (20000, 2))
    _, a = render(data, {"subtype": subtype, "dither": "tpdf", "dither_seed": 3}, name="a")
    _, b = render(data, {"subtype": subtype, "dither": "tpdf", "dither_seed": 3}, name="b")
    _, c = render(data, {"subtype": subtype, "dither": "tpdf", "dither_seed": 4}, name="c")
    _, plain = render(data, {"subtype": subtype}, name="plain")
    assert a.read_bytes() == b.read_bytes() != c.read_bytes()
    step = 2.0 ** -(int(subtype[-2:]) - 1) if subtype != "PCM_U8" else 2.0 ** -7
    diff = sf.read(str(a))[0] - sf.read(str(plain))[0]
    assert 0 < np.abs(diff).max() <= 2 * step            # noise of about one step, no more


@pytest.mark.parametrize("subtype", ["FLOAT", "PCM_32"])
def test_dither_leaves_outputs_it_does_not_apply_to_unchanged(render, subtype):
    data = np.random.default_rng(1).uniform(-0.5, 0.5, (5000, 2))
    _, a = render(data, {"subtype": subtype, "dither": "tpdf"}, name="a")
    _, b = render(data, {"subtype": subtype}, name="b")
    assert sf.read(str(a))[0].tolist() == sf.read(str(b))[0].tolist()


@pytest.mark.parametrize("section, error, text", [
    ({"subtype": "PCM_17"}, JobError, "PCM_16"),
    ({"dither": "rect"}, JobError, "tpdf"),
    ({"on_clip": "ignore"}, JobError, "warn"),
    ({"dither_seed": -1}, JobError, "integer"),
])
def test_bad_output_settings_are_refused_naming_the_key(render, section, error, text):
    with pytest.raises(error, match=text) as caught:
        render(np.zeros((10, 2)), section)
    assert list(section)[0] in str(caught.value)


def test_a_subtype_the_container_cannot_hold_is_refused_with_what_it_holds(render, tmp_path):
    with pytest.raises(OutputError, match=r"FLAC files cannot hold FLOAT.*PCM_16") as caught:
        render(np.zeros((10, 2)), {"subtype": "FLOAT"}, ext=".flac")
    assert "out.flac" in str(caught.value)
    assert not list(tmp_path.glob("*.flac"))


def test_a_batch_reports_clips_and_takes_the_output_options(tmp_path, plugin):
    from orvo_vst.batch import render_batch

    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}}}))
    (tmp_path / "in").mkdir()
    items = []
    for n, data in enumerate((overs(), np.full((5000, 2), 0.5))):
        path = tmp_path / "in" / ("c%d.wav" % n)
        sf.write(str(path), data.astype(np.float32), 48000, subtype="FLOAT")
        items.append((str(path), str(tmp_path / ("out%d.wav" % n))))
    report = tmp_path / "report.jsonl"
    results = render_batch(str(job), items, workers=1, progress=False, report=str(report),
                           options={"subtype": "PCM_16", "dither": "tpdf"})
    assert [(r.status, r.clips) for r in results] == [("ok", 3), ("ok", 0)]
    assert [sf.info(out).subtype for _, out in items] == ["PCM_16", "PCM_16"]
    records = [json.loads(line) for line in report.read_text().splitlines()]
    assert [r.get("clips") for r in records if "input" in r] == [3, 0]
    with pytest.raises(JobError, match="subtype"):
        render_batch(str(job), items, workers=1, progress=False, options={"subtype": "PCM_99"})


def non_finite(frames=1000):
    """NaN and an infinity among ordinary samples, and one clip."""
    data = np.full((frames, 2), 0.25)
    data[10, 0] = np.nan
    data[20, 1] = -np.inf
    data[21, 0] = np.nan
    data[30, 0] = 1.5
    return data


@pytest.mark.parametrize("subtype, written_nan", [
    ("FLOAT", None),          # kept as NaN
    ("PCM_16", -1.0),         # libsndfile's conversion: the most negative sample
    ("PCM_24", -1.0),
])
def test_non_finite_samples_are_counted_apart_from_clips(render, caplog, subtype, written_nan):
    with caplog.at_level(logging.WARNING):
        result, out = render(non_finite(), {"subtype": subtype})
    assert (result.non_finite, result.first_non_finite_frame, result.first_non_finite_channel) == (3, 10, 0)
    assert (result.clips, result.first_clip_frame, result.first_clip_channel, result.peak) == (1, 30, 0, 1.5)
    warned = [r.getMessage() for r in caplog.records if "not a number or infinite" in r.getMessage()]
    assert len(warned) == 1 and "3 samples" in warned[0] and "frame 10 (channel 1)" in warned[0]
    assert any(text in warned[0] for text in result.warnings if "not a number" in text)
    written = sf.read(str(out), dtype="float64")[0]
    if written_nan is None:
        assert np.isnan(written[10, 0]) and written[20, 1] == -np.inf
    else:
        assert written[10, 0] == written_nan and written[20, 1] == -1.0


@pytest.mark.parametrize("ext, subtype", [(".wav", "FLOAT"), (".wav", "PCM_16"), (".flac", "PCM_16")])
def test_on_clip_error_fails_on_non_finite_samples_alone(render, tmp_path, plugin, ext, subtype):
    data = np.full((1000, 2), 0.25)
    data[500, 1] = np.nan
    with pytest.raises(ClipError, match=r"1 sample .*not a number or infinite.*frame 500 \(channel 2\)"):
        render(data, {"subtype": subtype, "on_clip": "error"}, ext=ext)
    assert not list(tmp_path.glob("out*"))
    infile, job = tmp_path / "in.wav", tmp_path / "job.json"
    assert main(["render", str(job), str(infile), str(tmp_path / ("cli" + ext)), "--no-progress",
                 "--on-clip", "error"]) != 0
    assert not list(tmp_path.glob("cli*"))


@pytest.mark.parametrize("subtype", ["FLOAT", "PCM_16"])
@pytest.mark.parametrize("frames", [1000, 2 ** 21 + 1001], ids=["short", "native conversion"])
def test_soundfile_outputs_count_non_finite_samples(plugin, tmp_path, caplog, subtype, frames):
    """effect_unit_chain_process_file into a soundfile object the caller
    opened: the same count, said as a warning."""
    data = non_finite(frames)
    data[frames - 1, 1] = np.inf
    sf.write(str(tmp_path / "in.wav"), data.astype(np.float32), 44100, subtype="FLOAT")
    job = RenderJob(1024)
    chain = job._effect_unit_chain_create_list({"plugins_list": {"p": {"path": plugin("passthrough")}}}, 44100)
    with caplog.at_level(logging.WARNING), sf.SoundFile(str(tmp_path / "in.wav")) as fin, \
            sf.SoundFile(str(tmp_path / "out.wav"), "w", 44100, 2, subtype) as fout:
        job.effect_unit_chain_process_file(chain, fin, fout)
    warned = [r.getMessage() for r in caplog.records if "not a number or infinite" in r.getMessage()]
    assert len(warned) == 1 and "4 samples" in warned[0] and "frame 10 (channel 1)" in warned[0]


LONG_FRAMES = 2 ** 21 + 1001


@pytest.mark.parametrize("overs, expected", [
    # dropped with the latency (neither counted nor the peak); the first kept
    # frame; in the first block, where the dropped frames end; later in the
    # first chunk; the last frame
    ({10: (0, 3.0), 64: (0, 1.5), 900: (1, -1.0), 5000: (0, 2.0), LONG_FRAMES - 1: (1, 1.0)}, (4, 0, 0, 2.0)),
    # only after the first chunks, where blocks are converted without keeping their float rows
    ({1_000_067: (1, -1.25), 1_000_068: (0, 1.0), 1_500_000: (1, 1.75)}, (3, 1_000_003, 1, 1.75)),
    # NaN and infinities: counted apart, the first kept one reported (NaN in the dropped frames is not)
    ({10: (1, math.nan), 900: (0, math.inf), 1_000_067: (1, math.nan), 1_500_000: (1, 1.75)},
     (1, 1_499_936, 1, 1.75, 2, 836, 0)),
], ids=["from the start", "later chunks", "non-finite"])
def test_clips_are_counted_from_the_first_kept_frame_in_a_long_render(tmp_path, plugin, overs, expected):
    """A render long enough for the native conversion (its blocks are measured
    and converted as they are stored) through a pass-through that reports 64
    frames of latency, which are dropped: the clips and peak are those of the
    kept frames only, the samples those soundfile writes for them."""
    frames = LONG_FRAMES
    data = np.full((frames, 2), 0.25, dtype=np.float32)
    for frame, (channel, value) in overs.items():
        data[frame, channel] = value
    infile, out, reference = tmp_path / "in.wav", tmp_path / "out.wav", tmp_path / "ref.wav"
    sf.write(str(infile), data, 44100, subtype="FLOAT")
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"d": {"path": plugin("described")}},
                               "render": {"subtype": "PCM_16"}}))
    result = RenderJob().procces_file(str(job), str(infile), str(out))
    found = (result.latency, result.clips, result.first_clip_frame, result.first_clip_channel, result.peak)
    if len(expected) > 4:
        found += (result.non_finite, result.first_non_finite_frame, result.first_non_finite_channel)
    assert found == (64,) + expected
    sf.write(str(reference), data[64:], 44100, subtype="PCM_16")
    kept = sf.read(str(out), dtype="int16")[0]
    assert np.array_equal(kept[:frames - 64], sf.read(str(reference), dtype="int16")[0])


def test_non_finite_samples_are_counted_by_the_sse2_loops(run_isolated):
    """The long render's measuring loops with AVX2 switched off (what other
    CPUs run), in an interpreter of its own: NaN in either channel of a stored
    block is found, the infinities' frames too."""
    done, found = run_isolated("""
        import os
        os.environ["ORVO_NO_AVX2"] = "1"
        import tempfile
        import numpy as np, soundfile as sf
        from orvo_vst.render_job import RenderJob
        folder = pathlib.Path(tempfile.mkdtemp())
        data = np.full((%d, 2), 0.25, np.float32)
        for frame, channel, value in ((1_000_067, 1, np.nan), (1_200_000, 0, np.nan), (1_300_001, 1, -np.inf)):
            data[frame, channel] = value
        sf.write(folder / "in.wav", data, 44100, subtype="FLOAT")
        (folder / "job.json").write_text(json.dumps({"plugins_list": {"d": {"path": str(PLUGINS / "described.so")}},
                                                      "render": {"subtype": "PCM_16"}}))
        result = RenderJob().procces_file(str(folder / "job.json"), str(folder / "in.wav"), str(folder / "out.wav"))
        report([result.non_finite, result.first_non_finite_frame, result.first_non_finite_channel, result.clips])
    """ % LONG_FRAMES, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert found == [3, 1_000_003, 1, 0]


@pytest.mark.parametrize("ext, subtype, full_scale", [
    (".wav", "ULAW", True),             # libsndfile indexes its table with the sample: read out of bounds
    (".wav", "ALAW", True),
    (".flac", "PCM_16", True),          # the encoder refuses NaN: the write failed
    (".mp3", "MPEG_LAYER_III", False),  # LAME aborts the process on NaN
])
def test_encoders_are_never_handed_samples_that_break_them(run_isolated, tmp_path, ext, subtype, full_scale):
    """NaN, infinities and samples far beyond full scale, as a plug-in may
    output them, written through each render path (files opened by the render,
    soundfile objects through the library) into codecs whose libsndfile
    encoders crash, abort or fail on them: the render succeeds, NaN is
    written as silence and the rest at full scale of its own sign (at +30 dBFS
    in a lossy float codec)."""
    if not sf.check_format(ext[1:].upper() if ext != ".mp3" else "MP3", subtype):
        pytest.skip("this libsndfile cannot write %s %s" % (ext, subtype))
    done, found = run_isolated("""
        import numpy as np, soundfile as sf
        from orvo_vst.render_job import RenderJob
        folder, ext, subtype = pathlib.Path(%r), %r, %r
        data = np.zeros((48000, 2), np.float32)
        bad = [np.nan, np.inf, -np.inf, 1e30, -1e30, 65536.0, 2.0, -2.0]
        for k, value in enumerate(bad):            # long runs, for the lossy codec
            data[2000 * (k + 1):2000 * (k + 1) + 1000] = value
        sf.write(folder / "in.wav", data, 48000, subtype="FLOAT")
        (folder / "job.json").write_text(json.dumps({"plugins_list": {"p": {"path": str(PLUGINS / "passthrough.so")}},
                                                      "render": {"subtype": subtype}}))
        found = {}
        result = RenderJob().procces_file(str(folder / "job.json"), str(folder / "in.wav"), str(folder / ("a" + ext)))
        found["clips"] = (result.clips, result.non_finite)
        job = RenderJob()
        chain = job._effect_unit_chain_create_list(
            {"plugins_list": {"p": {"path": str(PLUGINS / "passthrough.so")}}}, 48000)
        with sf.SoundFile(str(folder / "in.wav")) as fin, \\
                sf.SoundFile(str(folder / ("b" + ext)), "w", 48000, 2, subtype) as fout:
            job.effect_unit_chain_process_file(chain, fin, fout)
        for name in ("a", "b"):
            out = sf.read(str(folder / (name + ext)), dtype="float64")[0]
            middles = [float(out[2000 * (k + 1) + 500, 0]) for k in range(len(bad))]
            found[name] = [bool(np.isfinite(out).all()), float(np.abs(out).max()), middles]
        report(found)
    """ % (str(tmp_path), ext, subtype))
    assert done.returncode == 0, done.stderr[-3000:]
    assert found["clips"] == [5 * 2000, 3 * 2000]   # what the file could not hold was counted: NaN and
                                                     # infinities apart
    for name in ("a", "b"):
        finite, peak, middles = found[name]
        assert finite
        if full_scale:
            assert peak <= 1.0
            assert abs(middles[0]) < 0.01                                           # NaN: silence
            assert [m > 0.9 for m in middles[1:]] == [True, False, True, False, True, True, False]
            assert all(abs(m) > 0.9 for m in middles[1:])
        else:
            assert peak < 64.0   # held to +30 dBFS (the codec's own overshoot aside)

"""RenderJob.rms_peak_measurment: mean of the RMS of overlapping blocks
(10240 frames, 5120 apart), the +5.25 dB offset, the absolute peak, the log line."""
import logging
import math

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.render_job import RenderJob

HOP = 5120
BLOCK = 10240


def reference_blocks(frames):
    """(start, end) of every block: block k holds frames HOP*k up to the smaller of
    HOP*k + BLOCK and the file's length; the last is the first that ends at the end."""
    blocks, k = [], 0
    while frames:
        start, end = HOP * k, min(HOP * k + BLOCK, frames)
        blocks.append((start, end))
        if end == frames:
            break
        k += 1
    return blocks


def reference_measure(data):
    data = np.asarray(data, dtype=np.float64)
    values = [math.sqrt(np.mean(np.square(data[s:e]))) for s, e in reference_blocks(len(data))]
    rms = sum(values) / len(values)
    peak = float(np.max(np.abs(data)))
    return rms, 20 * math.log10(rms) + 5.25, peak, 20 * math.log10(peak)


def write(tmp_path, data, subtype="DOUBLE", name="x.wav"):
    path = tmp_path / name
    data = np.asarray(data, dtype=np.float64)
    sf.write(str(path), data, 44100, subtype=subtype)
    return str(path)


def measure(path, logger=None):
    job = RenderJob(logger=logger) if logger is not None else RenderJob()
    return job.rms_peak_measurment(path)


def column(values):
    return np.asarray(values, dtype=np.float64).reshape(-1, 1)


def alternating(frames, amplitude=1.0):
    return column(amplitude * np.where(np.arange(frames) % 2 == 0, 1.0, -1.0))


class TestFigures:
    def test_constant_half(self, tmp_path):
        rms, rms_db, peak, peak_db = measure(write(tmp_path, np.full((30000, 1), 0.5)))
        assert rms == pytest.approx(0.5, abs=1e-12)
        assert rms_db == pytest.approx(20 * math.log10(0.5) + 5.25, abs=1e-9)
        assert round(rms_db, 2) == -0.77
        assert peak == 0.5
        assert round(peak_db, 2) == -6.02

    def test_alternating_full_scale(self, tmp_path):
        rms, rms_db, peak, peak_db = measure(write(tmp_path, alternating(20000), subtype="FLOAT"))
        assert rms == pytest.approx(1.0, abs=1e-12)
        assert rms_db == pytest.approx(5.25, abs=1e-9)
        assert (peak, peak_db) == (1.0, 0.0)

    def test_most_negative_16_bit_sample(self, tmp_path):
        """-32768 squared twice over fills a 32-bit pair sum exactly: no wrap."""
        data = np.full((30001, 2), -1.0)
        data[5, 1] = 0.5
        rms, _, peak, _ = measure(write(tmp_path, data, subtype="PCM_16"))
        assert rms == pytest.approx(reference_measure(sf.read(str(tmp_path / "x.wav"))[0])[0], abs=1e-12)
        assert peak == 1.0

    def test_negative_peak_is_its_magnitude(self, tmp_path):
        rms, rms_db, peak, peak_db = measure(write(tmp_path, np.full((12000, 2), -0.5)))
        assert rms == pytest.approx(0.5, abs=1e-12)
        assert peak == 0.5
        assert peak_db == pytest.approx(20 * math.log10(0.5), abs=1e-12)

    def test_peak_takes_the_larger_magnitude_of_either_sign(self, tmp_path):
        data = np.full((20000, 1), 0.25)
        data[7000] = -0.75
        data[15000] = 0.5
        assert measure(write(tmp_path, data))[2] == 0.75

    def test_half_silent_file_gives_three_blocks(self, tmp_path):
        data = np.zeros((4 * HOP, 1))
        data[:2 * HOP] = 0.5
        rms = measure(write(tmp_path, data))[0]
        assert rms == pytest.approx((0.5 + math.sqrt(0.125) + 0.0) / 3, abs=1e-12)
        assert round(rms, 4) == 0.2845

    def test_three_hops_give_two_blocks(self, tmp_path):
        # last third loud: two blocks read 0 and sqrt(0.125); a third block would add 0.5
        data = np.zeros((3 * HOP, 1))
        data[2 * HOP:] = 0.5
        assert measure(write(tmp_path, data))[0] == pytest.approx(math.sqrt(0.125) / 2, abs=1e-12)

    def test_one_frame_more_gives_a_third_block_of_the_last_hop_plus_one(self, tmp_path):
        data = np.zeros((3 * HOP + 1, 1))
        data[-1] = 1.0
        # blocks [0, 10240), [5120, 15360), [10240, 15361): only the third sees the last frame
        expected = (0.0 + 0.0 + math.sqrt(1.0 / (HOP + 1))) / 3
        assert measure(write(tmp_path, data))[0] == pytest.approx(expected, rel=1e-12)

    def test_short_file_is_one_block_of_all_its_frames(self, tmp_path):
        data = np.zeros((3000, 1))
        data[:1000] = 0.5
        assert measure(write(tmp_path, data))[0] == pytest.approx(math.sqrt(1000 * 0.25 / 3000), rel=1e-12)

    @pytest.mark.parametrize("channels", [1, 2, 5])
    def test_same_samples_on_every_channel_give_the_same_result(self, tmp_path, channels):
        mono = np.random.default_rng(5).uniform(-0.9, 0.9, (25000, 1))
        expected = measure(write(tmp_path, mono, name="mono.wav"))
        got = measure(write(tmp_path, np.repeat(mono, channels, axis=1), name="many.wav"))
        assert got == pytest.approx(expected, rel=1e-12)

    def test_channels_are_pooled(self, tmp_path):
        data = np.zeros((8000, 2))
        data[:, 0] = 0.5                                 # right channel silent
        rms, _, peak, _ = measure(write(tmp_path, data))
        assert rms == pytest.approx(math.sqrt(0.125), rel=1e-12)
        assert peak == 0.5


class TestAgainstReference:
    @pytest.mark.parametrize("frames", [1, 2, HOP - 1, HOP, BLOCK - 1, BLOCK, BLOCK + 1, 3 * HOP,
                                        3 * HOP + 1, 4 * HOP - 1, 4 * HOP, 65536 + 7, 2 * 65536 + HOP + 3])
    def test_lengths(self, tmp_path, frames):
        data = np.random.default_rng(frames).uniform(-1, 1, (frames, 2))
        data *= np.linspace(0.1, 1.0, frames)[:, None]          # level changes along the file
        assert measure(write(tmp_path, data)) == pytest.approx(reference_measure(data), rel=1e-10)

    @pytest.mark.parametrize("subtype", ["PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"])
    def test_formats_measure_the_stored_samples(self, tmp_path, subtype):
        data = np.random.default_rng(2).uniform(-1, 1, (23456, 2))
        path = write(tmp_path, data, subtype=subtype)
        stored, _ = sf.read(path, dtype="float64", always_2d=True)
        assert measure(path) == pytest.approx(reference_measure(stored), rel=1e-10)


class TestSilence:
    @pytest.mark.parametrize("frames", [0, 1, 30000], ids=["empty", "one-frame", "silent"])
    def test_minus_infinity_without_exception(self, tmp_path, captured_log, frames):
        log = captured_log(logging.INFO)
        rms, rms_db, peak, peak_db = measure(write(tmp_path, np.zeros((frames, 2))), log.logger)
        assert rms_db == -math.inf and peak_db == -math.inf
        assert peak == 0.0
        if frames:
            assert rms == 0.0
        assert log.messages() == ["Measured for 'x.wav' - [ RMS: -inf dB, Peak: -inf dB ]"]


class TestLogLine:
    def test_exact_text(self, tmp_path, captured_log):
        folder = tmp_path / "sub"
        folder.mkdir()
        log = captured_log(logging.INFO)
        measure(write(folder, np.full((20000, 2), 0.5)), log.logger)
        assert log.messages() == ["Measured for 'x.wav' - [ RMS: -0.77 dB, Peak: -6.02 dB ]"]
        assert log.records[0].levelname == "INFO"

    def test_two_decimals(self, tmp_path, captured_log):
        log = captured_log(logging.INFO)
        measure(write(tmp_path, alternating(15000), subtype="FLOAT", name="a b.flac.wav"), log.logger)
        assert log.messages() == ["Measured for 'a b.flac.wav' - [ RMS: 5.25 dB, Peak: 0.00 dB ]"]

    def test_nothing_logged_above_info(self, tmp_path, captured_log):
        log = captured_log(logging.WARNING)
        measure(write(tmp_path, np.full((100, 1), 0.5)), log.logger)
        assert log.messages() == []


class TestFailures:
    def test_missing_file_raises_and_logs_nothing(self, tmp_path, captured_log):
        log = captured_log(logging.DEBUG)
        with pytest.raises(Exception) as caught:
            RenderJob(logger=log.logger).rms_peak_measurment(str(tmp_path / "missing.wav"))
        assert isinstance(caught.value, (sf.LibsndfileError, RuntimeError, OSError))
        assert not any(m.startswith("Measured") for m in log.messages())

    def test_not_an_audio_file(self, tmp_path):
        path = tmp_path / "job.json"
        path.write_text("{}")
        with pytest.raises(Exception):
            measure(str(path))

    def test_result_is_a_tuple_of_four_floats(self, tmp_path):
        result = measure(write(tmp_path, np.full((10, 1), 0.25)))
        assert isinstance(result, tuple) and len(result) == 4
        assert all(isinstance(v, float) for v in result)

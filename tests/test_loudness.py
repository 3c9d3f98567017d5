"""The loudness meter (ITU-R BS.1770 / EBU R 128), orvo_vst.loudness.measure and
`orvo-vst measure`.

The reference signals are generated here from the descriptions of the EBU test
cases (Tech 3341 "minimum requirements" 1-6, 9, 12, 15-19; Tech 3342 1-4):
1 kHz sines at stated levels in dBFS (peak), in both channels of a stereo file
unless said otherwise, 48 kHz.
"""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvo_vst.loudness import Loudness, measure
from orvo_vst.render_job import RenderJob, _LevelMeter, _LoudnessMeter

INF = float("-inf")
FIGURES = ("integrated", "loudness_range", "momentary_max", "short_term_max", "sample_peak", "true_peak")


def sine(seconds, dbfs, rate=48000, freq=1000.0, phase_deg=0.0, start=0):
    """Samples start .. start + seconds * rate of a sine of peak level `dbfs`."""
    n = np.arange(start, start + int(round(seconds * rate)))
    return 10 ** (dbfs / 20) * np.sin(2 * np.pi * freq * n / rate + np.deg2rad(phase_deg))


def levels(*parts, rate=48000, freq=1000.0):
    """One continuous sine through consecutive (seconds, dBFS) parts."""
    out, start = [], 0
    for seconds, dbfs in parts:
        out.append(sine(seconds, dbfs, rate, freq, start=start))
        start += len(out[-1])
    return np.concatenate(out)


def stereo(mono):
    return np.repeat(mono[:, None], 2, axis=1)


def meter(frames, rate=48000):
    frames = np.ascontiguousarray(frames)
    m = _LoudnessMeter(frames.shape[1], rate)
    m.feed(frames)
    return m


def result(frames, rate=48000):
    return meter(frames, rate).result()


# ---------------------------------------------------------------- EBU Tech 3341

class TestTech3341:
    @pytest.mark.parametrize("case, parts, expected", [
        (1, [(20, -23)], -23.0),
        (2, [(20, -33)], -33.0),
        (3, [(10, -36), (60, -23), (10, -36)], -23.0),
        (4, [(10, -72), (10, -36), (60, -23), (10, -36), (10, -72)], -23.0),
        (5, [(20, -26), (20.1, -20), (20, -26)], -23.0),
    ])
    def test_integrated(self, case, parts, expected):
        assert result(stereo(levels(*parts)))["integrated"] == pytest.approx(expected, abs=0.1)

    @pytest.mark.parametrize("rate", [44100, 48000, 96000])
    def test_case_1_at_every_rate(self, rate):
        r = result(stereo(sine(20, -23, rate)), rate)
        for key in ("integrated", "momentary_max", "short_term_max"):
            assert r[key] == pytest.approx(-23.0, abs=0.1), key
        assert r["loudness_range"] == pytest.approx(0.0, abs=0.1)

    @pytest.mark.parametrize("lfe", [False, True], ids=["5.0", "5.1"])
    def test_case_6_surround_weights(self, lfe):
        """L, R at -28 dBFS, C at -24, Ls, Rs at -30 (weighed 1.41); the LFE, loud
        here, is left out. WAV order: L R C [LFE] Ls Rs."""
        columns = [sine(20, -28), sine(20, -28), sine(20, -24)]
        if lfe:
            columns.append(sine(20, 0.0, freq=60.0))
        columns += [sine(20, -30), sine(20, -30)]
        assert result(np.stack(columns, axis=1))["integrated"] == pytest.approx(-23.0, abs=0.1)

    def test_case_9_short_term_is_steady(self):
        """20 x (1.34 s at -20 dBFS, 1.66 s at -30 dBFS): every 3 s window reads -23."""
        m = meter(stereo(levels(*[(1.34, -20), (1.66, -30)] * 20)))
        _, _, times, short_term = m.series()
        assert len(short_term) == 571 and times[0] == pytest.approx(3.0)
        assert min(short_term) == pytest.approx(-23.0, abs=0.1)
        assert m.result()["short_term_max"] == pytest.approx(-23.0, abs=0.1)

    def test_case_12_momentary_is_steady(self):
        """25 x (0.18 s at -20 dBFS, 0.22 s at -30 dBFS): every 400 ms window reads -23."""
        m = meter(stereo(levels(*[(0.18, -20), (0.22, -30)] * 25)))
        times, momentary, _, _ = m.series()
        assert len(momentary) == 97 and times[0] == pytest.approx(0.4)
        assert min(momentary) == pytest.approx(-23.0, abs=0.1)
        assert m.result()["momentary_max"] == pytest.approx(-23.0, abs=0.1)

    @pytest.mark.parametrize("case, fraction, amplitude, phase, expected", [
        (15, 1 / 4, 0.50, 0.0, -6.0),
        (16, 1 / 4, 0.50, 45.0, -6.0),
        (17, 1 / 6, 0.50, 60.0, -6.0),
        (18, 1 / 8, 0.50, 67.5, -6.0),
        (19, 1 / 4, 1.41, 45.0, 3.0),
    ])
    def test_true_peak(self, case, fraction, amplitude, phase, expected):
        """A sine at `fraction` of the sample rate whose samples fall `phase`
        degrees after its zero crossings, so that most of them miss the peak. It
        fades in over 10 ms: a step at the start would make any interpolator
        ring above the sine's peak."""
        rate = 48000
        x = amplitude * np.sin(2 * np.pi * fraction * np.arange(rate) + np.deg2rad(phase))
        ramp = int(0.01 * rate)
        x[:ramp] *= 0.5 - 0.5 * np.cos(np.pi * np.arange(ramp) / ramp)
        r = result(stereo(x), rate)
        assert expected - 0.4 <= r["true_peak"] <= expected + 0.2
        assert r["sample_peak"] == pytest.approx(20 * math.log10(np.max(np.abs(x))), abs=1e-9)

    def test_true_peak_at_96_khz_oversamples_twice(self):
        rate = 96000
        x = 1.41 * np.sin(2 * np.pi * np.arange(rate) / 4 + np.deg2rad(45))
        x[:960] *= 0.5 - 0.5 * np.cos(np.pi * np.arange(960) / 960)
        r = result(x[:, None], rate)
        assert r["sample_peak"] == pytest.approx(20 * math.log10(1.41 / math.sqrt(2)), abs=1e-6)
        assert 3.0 - 0.4 <= r["true_peak"] <= 3.0 + 0.2


# ---------------------------------------------------------------- EBU Tech 3342

@pytest.mark.parametrize("case, parts, expected", [
    (1, [(20, -20), (20, -30)], 10.0),
    (2, [(20, -20), (20, -15)], 5.0),
    (3, [(20, -40), (20, -20)], 20.0),
    (4, [(20, -50), (20, -35), (20, -20), (20, -35), (20, -50)], 15.0),
])
def test_tech_3342_loudness_range(case, parts, expected):
    assert result(stereo(levels(*parts)))["loudness_range"] == pytest.approx(expected, abs=1.0)


# ---------------------------------------------------------------- K-weighting for any rate

# The reference K-weighting at 48 kHz (pre-filter, RLB high-pass): b0 b1 b2, a1 a2.
REFERENCE_48K = [((1.53512485958697, -2.69169618940638, 1.19839281085285), (-1.69065929318241, 0.73248077421585)),
                 ((1.0, -2.0, 1.0), (-1.99004745483398, 0.99007225036621))]


def reference_gain_db(freq):
    z = np.exp(-2j * np.pi * freq / 48000)
    h = 1.0
    for b, a in REFERENCE_48K:
        h *= (b[0] + b[1] * z + b[2] * z * z) / (1 + a[0] * z + a[1] * z * z)
    return 20 * math.log10(abs(h))


@pytest.mark.parametrize("rate", [44100, 48000, 96000])
@pytest.mark.parametrize("freq", [100.0, 1000.0, 2000.0, 5000.0, 10000.0])
def test_k_weighting_matches_the_reference_response_at_any_rate(rate, freq):
    """A -6 dBFS mono sine reads its mean square, -9.03 dB, plus the reference
    filter's gain at its frequency, minus 0.691."""
    expected = 10 * math.log10(0.125) + reference_gain_db(freq) - 0.691
    assert result(sine(3, -6.0206, rate, freq)[:, None], rate)["integrated"] == pytest.approx(expected, abs=0.01)


# ---------------------------------------------------------------- streaming

def program(rate, channels, seconds, seed=3):
    """Noise and a tone under a level that moves over 30 dB, with a silent gap."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    t = np.arange(n) / rate
    level = 10 ** ((-15 * (1 + np.sin(2 * np.pi * t / 2.3))) / 20)
    x = (0.3 * rng.standard_normal((n, channels)) + 0.2 * np.sin(2 * np.pi * 440 * t)[:, None]) * level[:, None]
    x[n // 3: n // 3 + rate // 5] = 0.0
    return np.clip(x, -1, 1)


def fed_in(x, rate, chunk):
    m = _LoudnessMeter(x.shape[1], rate)
    for i in range(0, len(x), chunk):
        m.feed(x[i:i + chunk])
    return m.result(), m.series()


class TestStreaming:
    @pytest.mark.parametrize("rate, channels", [(44100, 2), (11025, 5)])
    def test_any_chunking_gives_the_same_results(self, rate, channels):
        """11025 Hz: the 100 ms segments alternate between 1102 and 1103 frames."""
        x = program(rate, channels, 3.6).astype(np.float32)
        whole = fed_in(x, rate, len(x))
        for chunk in (1, 127, 4096):
            assert fed_in(x, rate, chunk) == whole, chunk
        assert all(math.isfinite(whole[0][k]) for k in FIGURES)

    def test_peaks_in_a_second_thread_change_nothing(self):
        x = program(48000, 3, 6.0).astype(np.float32)
        results = []
        for parallel in (False, True):
            m = _LoudnessMeter(3, 48000, parallel=parallel)
            for size in (40000, 16384, 100, 70000, 20000, 10 ** 6):  # above and below the threshold
                m.feed(x[:size])
                x = x[size:]
            results.append((m.result(), m.series()))
            x = program(48000, 3, 6.0).astype(np.float32)
        assert results[0] == results[1]

    def test_sample_types_of_one_signal_agree(self):
        """16-bit samples fed as int16, as their float32 and float64 values, as
        int32 (k << 16), and as planar float32 rows: the same results."""
        k = (program(48000, 2, 3.5) * 32767).astype(np.int16)
        m = _LoudnessMeter(2, 48000)
        m.feed(k)
        expected = m.result()
        for frames in (k / 32768.0, (k / 32768.0).astype(np.float32), k.astype(np.int32) << 16):
            assert result(frames) == expected, frames.dtype
        planar = _LoudnessMeter(2, 48000)
        planar.feed_planar(np.ascontiguousarray((k / 32768.0).astype(np.float32).T))
        assert planar.result() == expected

    @settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(seed=st.integers(0, 2 ** 16), cuts=st.lists(st.integers(1, 5000), min_size=1, max_size=12))
    def test_random_pieces_same_results_and_true_peak_at_least_sample_peak(self, seed, cuts):
        x = program(8000, 2, 4.5, seed).astype(np.float32)
        whole = fed_in(x, 8000, len(x))
        m = _LoudnessMeter(2, 8000)
        start = 0
        for cut in cuts * (len(x) // sum(cuts) + 1):
            m.feed(x[start:start + cut])
            start += cut
        assert (m.result(), m.series()) == whole
        assert whole[0]["true_peak"] >= whole[0]["sample_peak"]

    def test_peak_positions(self):
        rate = 48000
        x = np.zeros((rate, 2))
        x[30000, 1] = -0.5  # the largest sample; the interpolator rings around it
        r = result(x, rate)
        assert r["sample_peak_frame"] == 30000
        assert r["sample_peak"] == pytest.approx(20 * math.log10(0.5))
        assert r["true_peak"] == pytest.approx(r["sample_peak"])  # an impulse peaks at its sample
        assert abs(r["true_peak_frame"] - 30000) <= 1

    def test_series_windows(self):
        m = meter(stereo(levels((2.0, -20), (4.0, -40))))
        times_m, momentary, times_s, short_term = m.series()
        assert len(times_m) == len(momentary) == 57 and len(times_s) == len(short_term) == 31
        assert np.allclose(np.diff(times_m), 0.1) and times_s[-1] == pytest.approx(6.0)
        assert momentary[0] == pytest.approx(-20, abs=0.1) and momentary[-1] == pytest.approx(-40, abs=0.1)
        assert max(momentary) == pytest.approx(m.result()["momentary_max"])


# ---------------------------------------------------------------- against pyloudnorm

def envelope(n, rate):
    t = np.arange(n) / rate
    return 10 ** ((6 * np.sin(2 * np.pi * t / 17.0) + 4 * np.sin(2 * np.pi * t / 5.3 + 1)) / 20)


def noise_signal(n, channels, rate, rng):
    return 0.05 * rng.standard_normal((n, channels)) * envelope(n, rate)[:, None]


def tones_signal(n, channels, rate, rng):
    t = np.arange(n) / rate
    x = np.zeros((n, channels))
    for c in range(channels):
        for freq, amplitude in ((110 * (c + 1), 0.2), (997, 0.1), (4000 + 500 * c, 0.05), (12000, 0.02)):
            x[:, c] += amplitude * np.sin(2 * np.pi * freq * t + rng.uniform(0, 2 * np.pi))
    return x * envelope(n, rate)[:, None]


@pytest.mark.parametrize("rate", [44100, 48000])
@pytest.mark.parametrize("channels", [1, 2, 5])
@pytest.mark.parametrize("make", [noise_signal, tones_signal], ids=["noise", "tones"])
def test_agrees_with_pyloudnorm(rate, channels, make):
    """pyloudnorm's "DeMan" filter class is the BS.1770 K-weighting; its default
    class approximates it with textbook shelving and high-pass filters
    (1500 Hz +4 dB, 38 Hz Q 0.5), which reads about 0.04 LU lower on noise."""
    pyln = pytest.importorskip("pyloudnorm", reason="pyloudnorm (the test extra) is not installed")
    x = make(int(20 * rate), channels, rate, np.random.default_rng(channels * rate))
    ours = result(x, rate)
    reference = pyln.Meter(rate, filter_class="DeMan")
    assert ours["integrated"] == pytest.approx(reference.integrated_loudness(x), abs=0.05)
    assert ours["loudness_range"] == pytest.approx(reference.loudness_range(x), abs=0.5)


# ---------------------------------------------------------------- nothing to measure

class TestNothingQualifies:
    @pytest.mark.parametrize("seconds, finite", [
        (0.0, ()),
        (0.3, ("sample_peak", "true_peak")),
        (1.0, ("sample_peak", "true_peak", "integrated", "momentary_max")),
        (3.5, FIGURES),
    ])
    def test_too_short_gives_minus_infinity(self, seconds, finite):
        r = result(stereo(sine(seconds, -20)).reshape(-1, 2))
        for key in FIGURES:
            assert math.isfinite(r[key]) == (key in finite), key
            assert not math.isnan(r[key])

    def test_silence_and_quiet(self):
        assert all(v == INF for k, v in result(np.zeros((48000 * 4, 2))).items() if k in FIGURES)
        quiet = result(stereo(sine(4, -80)))  # about -80 LUFS: below the absolute gate
        assert quiet["integrated"] == INF and quiet["loudness_range"] == INF
        assert quiet["momentary_max"] == pytest.approx(-80, abs=0.1)

    def test_lfe_alone_is_not_loud(self):
        x = np.zeros((48000 * 2, 6))
        x[:, 3] = sine(2, 0.0, freq=60.0)
        r = result(x)
        assert r["integrated"] == INF and r["true_peak"] > -0.1


class TestMeterArguments:
    @pytest.mark.parametrize("channels, rate", [(0, 48000), (2, 1000), (2, float("nan"))])
    def test_bad_construction(self, channels, rate):
        with pytest.raises(ValueError, match="channel|sample rate"):
            _LoudnessMeter(channels, rate)

    def test_bad_arrays(self):
        m = _LoudnessMeter(2, 48000)
        with pytest.raises(ValueError, match="3 channels .* made for 2"):
            m.feed(np.zeros((10, 3), np.float32))
        for bad in (np.zeros((10, 2), np.int64), np.zeros((2, 10), np.float32).T, np.zeros(20, np.float32)):
            with pytest.raises(TypeError):
                m.feed(bad)
        with pytest.raises(ValueError, match="rows"):
            m.feed_planar(np.zeros((3, 10), np.float32))


# ---------------------------------------------------------------- measure(path)

def write(tmp_path, frames, rate=48000, subtype="PCM_16", name="x.wav"):
    path = tmp_path / name
    sf.write(str(path), frames, rate, subtype=subtype)
    return str(path)


class TestMeasure:
    @pytest.mark.parametrize("subtype", ["PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"])
    def test_one_read_gives_every_scale(self, tmp_path, subtype):
        x = program(44100, 2, 4.0) * 0.9
        path = write(tmp_path, x, 44100, subtype)
        stored, _ = sf.read(path)
        m = measure(path)
        assert isinstance(m, Loudness) and (m.sample_rate, m.channels, m.frames) == (44100, 2, len(x))
        assert m.job_level == RenderJob().rms_peak_measurment(path)[1]  # exactly
        assert m.rms_dbfs == pytest.approx(10 * math.log10(np.mean(stored ** 2)), abs=1e-9)
        assert m.sample_peak == pytest.approx(20 * math.log10(np.max(np.abs(stored))), abs=1e-9)
        assert m == measure(path) == measure(path, threads=False)
        fed = meter(stored.astype(np.float32), 44100).result()
        for key in FIGURES:
            assert getattr(m, key) == pytest.approx(fed[key], abs=1e-4), key

    def test_the_three_scales_of_a_full_scale_sine(self, tmp_path):
        """The numbers of the README: RMS -3.01 dBFS, job level +2.24 dB, 0 LUFS in stereo."""
        m = measure(write(tmp_path, stereo(sine(10, 0.0, 44100)), 44100, "FLOAT"))
        assert m.rms_dbfs == pytest.approx(-3.01, abs=0.01)
        assert m.job_level == pytest.approx(2.24, abs=0.01)
        assert m.integrated == pytest.approx(0.0, abs=0.05)
        assert -0.001 < m.sample_peak <= 0.0  # 1 kHz at 44.1 kHz: no sample hits the crest
        assert m.true_peak == pytest.approx(0.0, abs=0.02)

    def test_series_and_json_values(self, tmp_path):
        m = measure(write(tmp_path, stereo(sine(3.5, -20))), series=True)
        times, values = m.momentary
        assert len(times) == len(values) == 32
        assert m.short_term[0] == pytest.approx((3.0, 3.1, 3.2, 3.3, 3.4, 3.5))
        assert measure(write(tmp_path, stereo(sine(3.5, -20)))).momentary is None
        silent = measure(write(tmp_path, np.zeros((24000, 2)), name="silent.wav")).as_dict()
        assert silent["integrated"] is None and silent["job_level"] is None and silent["true_peak_seconds"] is None
        assert silent["frames"] == 24000 and silent["seconds"] == 0.5
        json.dumps(silent, allow_nan=False)

    def test_missing_file(self, tmp_path):
        with pytest.raises(FileNotFoundError, match="audio file not found"):
            measure(tmp_path / "nope.wav")

    def test_level_meter_matches_the_job_measurement_for_any_pieces(self, tmp_path):
        x = program(44100, 3, 2.0)
        path = write(tmp_path, x, 44100, "PCM_16")
        rms, _, peak, _ = RenderJob().rms_peak_measurment(path)
        k, _ = sf.read(path, dtype="int16")
        for pieces in (1000, len(k)):
            level = _LevelMeter(3)
            for i in range(0, len(k), pieces):
                level.feed(k[i:i + pieces])
            assert level.levels()[:2] == (rms, peak), pieces


# ---------------------------------------------------------------- orvo-vst measure

def run_cli(*args, code=None):
    prelude = code or ""
    script = "%s\nimport sys\nfrom orvo_vst.cli import main\nsys.exit(main(sys.argv[1:]))" % prelude
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=120)


class TestCommandLine:
    @pytest.fixture
    def files(self, tmp_path):
        return [write(tmp_path, stereo(sine(5, -20)), name="tone.wav"),
                write(tmp_path, np.zeros((4800, 1)), name="silent.wav")]

    def test_table_for_each_file(self, files):
        done = run_cli("measure", *files)
        assert done.returncode == 0, done.stderr
        out = done.stdout
        assert out.count("integrated loudness") == 2 and out.index(files[0]) < out.index(files[1])
        tone = out[:out.index(files[1])]
        for label, value, unit in (("integrated loudness", -20.0, "LUFS"), ("loudness range", 0.0, "LU"),
                                   ("true peak", -20.0, "dBTP"), ("sample peak", -20.0, "dBFS"),
                                   ("RMS", -23.01, "dBFS"), ("job level (RMS + 5.25 dB)", -17.76, "dB")):
            line = next(l for l in tone.splitlines() if l.strip().startswith(label))
            number, shown_unit = line[len(label) + 2:].split()
            assert float(number) == pytest.approx(value, abs=0.02) and shown_unit == unit, line
        silent = out[out.index(files[1]):]
        assert "-inf" in silent and "nan" not in silent

    def test_json_lines(self, files):
        done = run_cli("measure", "--json", *files)
        assert done.returncode == 0, done.stderr
        rows = [json.loads(line) for line in done.stdout.splitlines()]
        assert [r["path"] for r in rows] == files
        assert rows[0]["integrated"] == pytest.approx(-20.0, abs=0.1)
        assert set(rows[0]) >= {"integrated", "loudness_range", "true_peak", "sample_peak", "momentary_max",
                                "short_term_max", "rms_dbfs", "job_level"}
        assert rows[1]["integrated"] is None and rows[1]["job_level"] is None

    def test_plot(self, files, tmp_path):
        pytest.importorskip("matplotlib", reason="matplotlib (the plot extra) is not installed")
        png = tmp_path / "loudness.png"
        done = run_cli("measure", "--plot", str(png), *files)
        assert done.returncode == 0, done.stderr
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert "plot: %s" % png in done.stdout

    def test_plot_without_matplotlib(self, files, tmp_path):
        png = tmp_path / "loudness.png"
        done = run_cli("measure", "--plot", str(png), files[0], code="import sys; sys.modules['matplotlib'] = None")
        assert done.returncode == 1
        assert 'pip install "orvo_vst[plot]"' in done.stderr and "Traceback" not in done.stderr
        assert not png.exists()

    def test_missing_file_is_one_line(self, files, tmp_path):
        done = run_cli("measure", files[0], str(tmp_path / "nope.wav"))
        assert done.returncode == 1
        assert done.stderr.strip().splitlines() == ["orvo-vst: error: audio file not found: %s" % (tmp_path / "nope.wav")]

    def test_unreadable_files_are_reported_and_the_rest_measured(self, files, tmp_path):
        damaged = tmp_path / "damaged.wav"
        damaged.write_bytes(b"RIFF\x00\x00\x00\x00WAVE nonsense")
        done = run_cli("measure", "--json", str(damaged), files[0], str(tmp_path / "nope.wav"), files[1])
        assert done.returncode == 1
        assert [json.loads(line)["path"] for line in done.stdout.splitlines()] == files
        errors = done.stderr.strip().splitlines()
        assert len(errors) == 2 and errors[0].startswith("orvo-vst: error: %s cannot be measured: " % damaged)
        assert errors[1] == "orvo-vst: error: audio file not found: %s" % (tmp_path / "nope.wav")

    def test_help_describes_every_argument(self):
        done = run_cli("measure", "--help")
        assert done.returncode == 0
        for word in ("FILE", "--json", "--plot", "PNG", "LUFS", "5.25"):
            assert word in done.stdout, word

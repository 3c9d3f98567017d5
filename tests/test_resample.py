"""Sample-rate conversion of renders: "output_rate" converts the chain's
output, "process_rate" runs the plug-ins at another rate and converts back.
Outputs are exactly round(frames * out / in) long, carry no delay of the
conversion, and stay within -100 dB of the signal in the passband."""
import json

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.cli import main
from orvo_vst.jobfile import JobError
from orvo_vst.render_job import RenderJob

from test_midi_jobs import seconds_of, write_song

# Tests that convert: skipped, saying how to get libsoxr, in a build without it.
converts = pytest.mark.usefixtures("sample_rate_conversion")


def chirp(frames, rate, f0=20.0, f1=20000.0, seconds=None):
    """A faded exponential sweep f0 -> f1 Hz over `seconds` (default: the
    signal's length), sampled at `rate`: the same continuous signal at any rate."""
    seconds = seconds or frames / rate
    t = np.arange(frames) / rate
    k = np.log(f1 / f0)
    x = 0.5 * np.sin(2 * np.pi * f0 * seconds / k * (np.exp(t / seconds * k) - 1))
    fade = 0.01
    return x * np.clip(t / fade, 0, 1) * np.clip((seconds - t) / fade, 0, 1)


def write_job(path, plugin_path, **render):
    job = {"plugins_list": {"unit": {"path": plugin_path}}}
    if render:
        job["render"] = render
    path.write_text(json.dumps(job))
    return str(path)


def render(tmp_path, plugin_path, audio, rate, subtype="FLOAT", **options):
    """Renders `audio` (frames, or frames x channels) at `rate` through one
    plug-in with these render options; (output samples, output rate, result)."""
    audio = audio if audio.ndim == 2 else np.stack([audio, audio], axis=1)
    src = tmp_path / "in.wav"
    sf.write(str(src), audio, rate, subtype=subtype)
    out = tmp_path / "out.wav"
    result = RenderJob().procces_file(write_job(tmp_path / "job.json", plugin_path, **options), str(src), str(out))
    data, out_rate = sf.read(str(out), dtype="float64", always_2d=True)
    return data, out_rate, result


def passband_error_db(got, want, rate, top=20000.0, margin=0.1):
    """Power of got - want relative to want's, in 0..top Hz, away from the
    signal's first and last `margin` seconds."""
    cut = slice(int(margin * rate), len(want) - int(margin * rate))
    freqs = np.fft.rfftfreq(len(want[cut]), 1 / rate)
    band = freqs <= top
    error = np.abs(np.fft.rfft(got[cut] - want[cut]))[band]
    signal = np.abs(np.fft.rfft(want[cut]))[band]
    return 10 * np.log10(np.sum(error ** 2) / np.sum(signal ** 2))


def lag_of(got, want):
    """The lag at which `got` best matches `want` (cross-correlation peak)."""
    n = len(got) + len(want)
    spectrum = np.fft.rfft(got, n) * np.conj(np.fft.rfft(want, n))
    xc = np.fft.irfft(spectrum, n)
    lag = int(np.argmax(np.abs(xc)))
    return lag if lag < n // 2 else lag - n


# ---------------------------------------------------------------- quality and alignment

@converts
def test_a_sweep_through_48_khz_and_back_stays_within_minus_100_db(tmp_path, plugin):
    x = chirp(2 * 44100, 44100)
    out, rate, result = render(tmp_path, plugin("passthrough"), x, 44100, process_rate=48000)
    assert rate == 44100 and out.shape == (len(x), 2) and result.frames == len(x)
    for channel in out.T:
        assert passband_error_db(channel, x, 44100) < -100
        assert lag_of(channel, x) == 0


@converts
@pytest.mark.parametrize("quality", ["vhq", "hq", "mq", "lq", "qq"])
@pytest.mark.parametrize("rates", [(44100, 48000), (48000, 44100), (96000, 44100)])
def test_a_converted_output_has_no_lag(tmp_path, plugin, quality, rates):
    """The output is the same continuous sweep sampled at the new rate: the
    conversion's own delay is taken out, at every quality."""
    in_rate, out_rate = rates
    seconds = 1.0
    x = chirp(int(seconds * in_rate), in_rate, f1=15000.0, seconds=seconds)
    out, rate, _ = render(tmp_path, plugin("passthrough"), x, in_rate, output_rate=out_rate, src_quality=quality)
    want = chirp(int(seconds * out_rate), out_rate, f1=15000.0, seconds=seconds)
    assert rate == out_rate and len(out) == len(want)
    assert lag_of(out[:, 0], want) == 0
    if quality == "vhq":
        assert passband_error_db(out[:, 0], want, out_rate, top=15000.0) < -100


@converts
def test_a_plugin_that_works_only_at_48_khz_renders_a_44_1_khz_file_through_process_rate(tmp_path, plugin):
    x = chirp(44100, 44100)
    silent, _, _ = render(tmp_path, plugin("only48k"), x, 44100)
    assert not silent.any()   # the plug-in refuses 44.1 kHz
    out, rate, result = render(tmp_path, plugin("only48k"), x, 44100, process_rate=48000)
    assert rate == 44100 and out.shape == (len(x), 2) and result.frames == len(x)
    assert passband_error_db(out[:, 1], x, 44100) < -100
    assert lag_of(out[:, 1], x) == 0


# ---------------------------------------------------------------- lengths

@converts
@pytest.mark.parametrize("frames", [1, 2, 3, 1023, 44100, 44101])
@pytest.mark.parametrize("rates", [(44100, 48000), (48000, 44100), (44100, 22050), (8000, 44100)])
def test_output_lengths_are_exact(tmp_path, plugin, frames, rates):
    in_rate, out_rate = rates
    x = np.random.default_rng(frames).uniform(-0.5, 0.5, frames)
    out, rate, result = render(tmp_path, plugin("passthrough"), x, in_rate, output_rate=out_rate)
    expected = (frames * out_rate * 2 + in_rate) // (in_rate * 2)   # round half up
    assert rate == out_rate and len(out) == expected == result.frames
    # Through another rate and back: the input's own length, whatever the roundings on the way.
    out, rate, result = render(tmp_path, plugin("passthrough"), x, in_rate, process_rate=out_rate)
    assert rate == in_rate and len(out) == frames == result.frames


@converts
def test_a_ten_minute_output_has_its_exact_length(tmp_path, plugin):
    frames = 10 * 60 * 8000 + 7
    src = tmp_path / "in.wav"
    with sf.SoundFile(str(src), "w", 8000, 1, "PCM_16") as f:
        f.write(np.zeros(frames, dtype=np.int16))
    job = {"plugins_list": {}, "render": {"output_rate": 11025, "src_quality": "qq"}}
    (tmp_path / "job.json").write_text(json.dumps(job))
    out = tmp_path / "out.wav"
    result = RenderJob().procces_file(str(tmp_path / "job.json"), str(src), str(out))
    expected = (frames * 11025 * 2 + 8000) // 16000
    assert sf.info(str(out)).frames == expected == result.frames


# ---------------------------------------------------------------- with latency, tails, MIDI and formats

@converts
def test_latency_and_tail_count_at_the_process_rate(tmp_path, plugin):
    """The delay line reports its latency in frames of the rate it runs at:
    compensated there, the output lines up with the input; a tail of 0.5 s
    adds half a second at the output's rate."""
    x = chirp(44100, 44100, f1=15000.0)
    job = {"plugins_list": {"d": {"path": plugin("delay"), "params": {"Delay": {"value": 0.0371}}}},
           "render": {"process_rate": 48000, "output_rate": 32000, "tail": 0.5}}
    (tmp_path / "job.json").write_text(json.dumps(job))
    sf.write(str(tmp_path / "in.wav"), np.stack([x, x], 1), 44100, subtype="FLOAT")
    result = RenderJob().procces_file(str(tmp_path / "job.json"), str(tmp_path / "in.wav"),
                                      str(tmp_path / "out.wav"))
    out, rate = sf.read(str(tmp_path / "out.wav"), always_2d=True)
    assert rate == 32000 and result.latency == 371 and result.tail_frames == 24000
    assert len(out) == 32000 + 16000 == result.frames
    want = chirp(32000, 32000, f1=15000.0)
    assert lag_of(out[:32000, 0], want) == 0
    assert passband_error_db(out[:32000, 0], want, 32000, top=14000.0) < -100


@converts
@pytest.mark.parametrize("subtype", ["PCM_16", "PCM_24"])
def test_a_pcm_output_holds_what_libsndfile_makes_of_the_float_output(tmp_path, plugin, subtype):
    """A PCM output is converted to the new rate first and to integers after,
    as writing the float output would: the same input as FLOAT gives the
    float output, which libsndfile then writes as `subtype`."""
    x = chirp(44100, 44100, f1=15000.0)
    pcm, rate, _ = render(tmp_path, plugin("passthrough"), x, 44100, subtype=subtype, output_rate=48000)
    held = sf.read(str(tmp_path / "in.wav"), dtype="float32")[0]   # the input's samples, exactly
    as_float, _, _ = render(tmp_path, plugin("passthrough"), held, 44100, subtype="FLOAT", output_rate=48000)
    sf.write(str(tmp_path / "want.wav"), as_float.astype(np.float32), 48000, subtype=subtype)
    assert rate == 48000 and sf.info(str(tmp_path / "want.wav")).subtype == subtype
    np.testing.assert_array_equal(pcm, sf.read(str(tmp_path / "want.wav"), always_2d=True)[0])


@converts
@pytest.mark.parametrize("rates", [{"sample_rate": 48000, "output_rate": 44100},
                                   {"sample_rate": 44100, "process_rate": 48000}])
def test_a_midi_render_is_converted_to_the_output_rate(tmp_path, plugin, rates):
    """The instrument plays at the process rate (else "sample_rate"); the
    output is at "output_rate" (else "sample_rate")."""
    song = write_song(tmp_path / "song.mid", [(480, 60, 127, 480)])
    job = {"plugins_list": {"inst": {"path": plugin("instrument")}}, "render": dict(rates, tail=0.5)}
    (tmp_path / "job.json").write_text(json.dumps(job))
    out = tmp_path / "out.wav"
    result = RenderJob().procces_file(str(tmp_path / "job.json"), str(song), str(out))
    audio, rate = sf.read(str(out), always_2d=True)
    played = round(seconds_of(960) * 48000) + 1 + 24000   # the music and the tail, at 48 kHz
    assert rate == 44100 and len(audio) == (played * 44100 * 2 + 48000) // 96000 == result.frames
    # The note's impulse where it falls at 44.1 kHz.
    assert int(np.argmax(np.abs(audio[:, 0]))) == round(seconds_of(480) * 44100)


@converts
def test_the_command_line_converts_with_output_rate(tmp_path, plugin):
    x = chirp(4410, 44100)
    sf.write(str(tmp_path / "in.wav"), np.stack([x, x], 1), 44100, subtype="FLOAT")
    job = write_job(tmp_path / "job.json", plugin("passthrough"))
    out = tmp_path / "out.flac"
    assert main(["render", job, str(tmp_path / "in.wav"), str(out), "--output-rate", "96000",
                 "--no-progress"]) in (0, None)
    info = sf.info(str(out))
    assert info.samplerate == 96000 and info.frames == 9600


# ---------------------------------------------------------------- job keys

@pytest.mark.parametrize("render_section, error, key", [
    ({"output_rate": 44100.5}, JobError, "output_rate"),
    ({"output_rate": 0}, JobError, "output_rate"),
    ({"process_rate": "48k"}, JobError, "process_rate"),
    # rates out of the range plug-ins, the resampler and the files take: refused by the job check
    ({"process_rate": 100}, JobError, "process_rate must be a whole number of Hz from 1000 to 1536000"),
    ({"output_rate": 1}, JobError, r"render › output_rate must be a whole number of Hz from 1000 to 1536000, "
                                   r"or null, not 1$"),
    ({"output_rate": 2 ** 31}, JobError, "output_rate must be a whole number of Hz from 1000 to 1536000"),
    ({"src_quality": "best"}, JobError, "src_quality"),
])
def test_bad_conversion_keys_are_refused_naming_the_key(tmp_path, plugin, render_section, error, key):
    sf.write(str(tmp_path / "in.wav"), np.zeros((10, 2)), 44100)
    job = {"plugins_list": {"unit": {"path": plugin("passthrough")}}, "render": render_section}
    (tmp_path / "job.json").write_text(json.dumps(job))
    with pytest.raises(error, match=key):
        RenderJob().procces_file(str(tmp_path / "job.json"), str(tmp_path / "in.wav"), str(tmp_path / "out.wav"))
    assert not (tmp_path / "out.wav").exists()


@converts
def test_an_output_opened_by_the_caller_at_another_rate_is_converted_only_when_asked(tmp_path, plugin):
    """effect_unit_chain_process_file writes the chain's samples as they are
    into whatever output the caller opened, as it always did, unless the
    RenderJob asks for an output rate."""
    x = chirp(4410, 44100)
    sf.write(str(tmp_path / "in.wav"), np.stack([x, x], 1), 44100, subtype="FLOAT")
    parsed = json.loads(open(write_job(tmp_path / "job.json", plugin("passthrough"))).read())
    for options, frames in (({}, 4410), ({"output_rate": 48000}, 4800)):
        job = RenderJob(**options)
        chain = job._effect_unit_chain_create_list(parsed, 44100)
        out = tmp_path / "out.wav"
        with sf.SoundFile(str(tmp_path / "in.wav")) as fin, \
                sf.SoundFile(str(out), "w", 48000, 2, "FLOAT") as fout:
            job.effect_unit_chain_process_file(chain, fin, fout)
        got = sf.read(str(out), dtype="float32")[0]
        assert len(got) == frames
        if not options:
            np.testing.assert_array_equal(got[:, 0], x.astype(np.float32))


# ---------------------------------------------------------------- a build without libsoxr

BUILT_OUT = "sample-rate conversion needs libsoxr: apt-get install libsoxr-dev, then reinstall"


@pytest.fixture
def without_conversion(monkeypatch):
    """A build without libsoxr: this one when it was built so, else this one
    with its native module saying what such a build says."""
    from orvo_vst import _render_native as native

    if native.conversion_built_out() is None:
        monkeypatch.setattr(native, "conversion_built_out", lambda: BUILT_OUT)


@pytest.mark.parametrize("render_section, midi", [
    ({"process_rate": 48000}, False),
    ({"output_rate": 48000}, False),
    ({"sample_rate": 48000, "output_rate": 44100}, True),
    ({"sample_rate": 44100, "process_rate": 48000}, True),
])
def test_without_libsoxr_a_render_that_converts_says_how_to_get_it_before_loading(
        tmp_path, plugin, without_conversion, capsys, render_section, midi):
    """The job's plug-in cannot even be loaded: the refusal comes first, in
    one sentence, and no output is left."""
    if midi:
        source = write_song(tmp_path / "in.mid", [(480, 60, 127, 480)])
    else:
        source = tmp_path / "in.wav"
        sf.write(str(source), np.zeros((100, 2)), 44100)
    job = {"plugins_list": {"unit": {"path": plugin("null_entry")}}, "render": render_section}
    (tmp_path / "job.json").write_text(json.dumps(job))
    out = tmp_path / "out.wav"
    assert main(["render", str(tmp_path / "job.json"), str(source), str(out), "--no-progress"]) == 1
    assert capsys.readouterr().err.splitlines()[-1] == "orvo-vst: error: " + BUILT_OUT
    assert not out.exists()


def test_without_libsoxr_a_render_at_one_rate_still_renders(tmp_path, plugin, without_conversion):
    x = chirp(4410, 44100)
    out, rate, result = render(tmp_path, plugin("passthrough"), x, 44100, output_rate=44100)
    assert rate == 44100 and result.frames == len(x)
    np.testing.assert_array_equal(out[:, 0], x.astype(np.float32))

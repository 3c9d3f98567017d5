"""Audio files opened, read and written natively over libsndfile: the
library is the one soundfile loads, and a render writes the bytes that
soundfile writes for the same samples, in every container and subtype."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from orvo_vst import _sndfile
from orvo_vst.cli import main
from orvo_vst.render_job import RenderJob


def without_peak_time(data):
    """The file's bytes with the time stamp of a PEAK chunk (float WAV and
    AIFF files) zeroed: libsndfile writes the second the file was made."""
    at = data.find(b"PEAK")
    return data if at < 0 else data[:at + 12] + bytes(4) + data[at + 16:]


def test_the_library_is_the_one_soundfile_loads():
    code = ("import soundfile, numpy\n"
            "from orvo_vst import _sndfile\n"
            "_sndfile.available_formats()\n"
            "from orvo_vst._render_native import sndfile_loaded, sndfile_version\n"
            "maps = {l.split()[-1] for l in open('/proc/self/maps') if 'libsndfile' in l}\n"
            "print(repr((sorted(maps), sndfile_loaded(), sndfile_version(), soundfile.__libsndfile_version__)))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    maps, ours, version, theirs = eval(done.stdout)
    assert len(maps) == 1                       # one library in the process, shared
    assert maps[0].endswith(ours.rsplit("/", 1)[-1])
    assert version.endswith(theirs)


def test_formats_and_subtypes_are_named_as_soundfile_names_them():
    assert sorted(_sndfile.available_formats()) == sorted(sf.available_formats())
    for fmt in sf.available_formats():
        assert _sndfile.default_subtype(fmt) == sf.default_subtype(fmt)
        assert sorted(_sndfile.subtypes_of(fmt)) == sorted(s for s in sf.available_subtypes(fmt)
                                                          if sf.check_format(fmt, s))


def test_info_reads_the_header_as_soundfile_does(tmp_path):
    path = str(tmp_path / "x.aiff")
    sf.write(path, np.zeros((1234, 3)), 22050, subtype="PCM_24")
    ours, theirs = _sndfile.info(path), sf.info(path)
    assert (ours.samplerate, ours.channels, ours.frames, ours.format, ours.subtype, ours.endian) == \
        (theirs.samplerate, theirs.channels, theirs.frames, theirs.format, theirs.subtype, theirs.endian)


# (output extension, subtype): every container and subtype a render writes
# natively or through libsndfile's own conversion.
OUTPUTS = [
    (".wav", "PCM_16"), (".wav", "PCM_24"), (".wav", "PCM_32"), (".wav", "PCM_U8"), (".wav", "FLOAT"),
    (".wav", "DOUBLE"), (".wav", "ULAW"), (".aiff", "PCM_16"), (".aiff", "PCM_S8"), (".aiff", "FLOAT"),
    (".flac", "PCM_16"), (".flac", "PCM_24"), (".w64", "PCM_24"), (".caf", "PCM_32"), (".au", "ALAW"),
    (".rf64", "PCM_16"),
]


# Long enough for the native sample conversions (short files are converted
# by libsndfile itself: probing the native ones would cost more).
LONG = 2 ** 21 + 1001


@pytest.mark.parametrize("ext, subtype, frames", [(ext, subtype, 70001) for ext, subtype in OUTPUTS] + [
    (".wav", "PCM_16", LONG), (".wav", "PCM_24", LONG), (".aiff", "PCM_32", LONG), (".flac", "PCM_16", LONG),
])
def test_a_render_writes_the_bytes_soundfile_writes(tmp_path, plugin, ext, subtype, frames):
    """Pass-through of a float input with values at, between and beyond the
    integer steps (and beyond full scale): the output is what soundfile
    writes for the float32 samples. libsndfile's u-law and A-law encoders
    read past their tables beyond full scale, so the render clips for them
    first: their reference is soundfile writing the clipped samples."""
    rng = np.random.default_rng(len(ext) + len(subtype))
    data = rng.uniform(-1.3, 1.3, (frames, 2)).astype(np.float32)
    data[:6] = [[1.0, -1.0], [2.0 ** -15, -2.0 ** -15], [0.999969, -0.999969], [0.5, -0.5],
                [2.0 ** -24, 3.0 * 2.0 ** -9], [0.0, -0.0]]
    codec = subtype in ("ULAW", "ALAW") or ext == ".flac"
    if not codec:   # NaN, infinities and huge values, which PCM and float files take as they are
        data[6:10] = [[np.nan, np.inf], [-np.inf, 3.4e38], [1e-45, -1e-40], [65536.0, -2.0 ** 31]]
    data[-10:] = data[:10]   # and in the last frames, which the vector loops leave to the scalar ones
    infile, out, reference = tmp_path / "in.wav", tmp_path / ("out" + ext), tmp_path / ("ref" + ext)
    sf.write(str(infile), data, 44100, subtype="FLOAT")
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}},
                               "render": {"subtype": subtype}}))
    RenderJob().procces_file(str(job), str(infile), str(out))
    expected = sf.read(str(infile), dtype="float64")[0].astype(np.float32)
    sf.write(str(reference), np.clip(expected, -1.0, 1.0) if codec else expected, 44100, subtype=subtype)
    assert without_peak_time(out.read_bytes()) == without_peak_time(reference.read_bytes())


@pytest.mark.parametrize("subtype", ["PCM_16", "PCM_24"])
def test_the_sse2_conversions_write_the_same_bytes(tmp_path, plugin, subtype):
    """The long render above with the AVX2 loops switched off, in an interpreter
    of its own: the SSE2 loops that other CPUs run give the same file (and
    read the 16-bit input the same)."""
    data = np.random.default_rng(9).uniform(-1.3, 1.3, (LONG, 2)).astype(np.float32)
    data[:6] = [[np.nan, np.inf], [-np.inf, 3.4e38], [1e-45, -1e-40], [65536.0, -2.0 ** 31],
                [2.0 ** -15, -2.0 ** -15], [0.999969, -0.999969]]
    infile, reference = tmp_path / "in.wav", tmp_path / "ref.wav"
    sf.write(str(infile), data, 44100, subtype="FLOAT")
    sf.write(str(reference), data, 44100, subtype=subtype)
    job = tmp_path / "job.json"
    outputs = {}
    for name, source in (("float", infile), ("int16", reference)):
        job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}},
                                   "render": {"subtype": subtype}}))
        out = tmp_path / ("%s.wav" % name)
        done = subprocess.run(
            [sys.executable, "-c", "import sys; from orvo_vst.render_job import RenderJob; "
             "RenderJob().procces_file(*sys.argv[1:])", str(job), str(source), str(out)],
            env=dict(os.environ, ORVO_NO_AVX2="1"), capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        outputs[name] = out
    assert without_peak_time(outputs["float"].read_bytes()) == without_peak_time(reference.read_bytes())
    if subtype == "PCM_16":   # read natively as int16, written back unchanged
        assert sf.read(str(outputs["int16"]), dtype="int16")[0].tobytes() == \
            sf.read(str(reference), dtype="int16")[0].tobytes()


@pytest.mark.parametrize("subtype", ["PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE", "PCM_U8"])
@pytest.mark.parametrize("frames", [150000, LONG])
def test_measurements_and_renders_read_the_samples_soundfile_reads(tmp_path, plugin, subtype, frames):
    from orvo_vst._render_native import LevelMeter
    from orvo_vst.loudness import measure

    path = str(tmp_path / "x.wav")
    data = np.random.default_rng(2).uniform(-0.9, 0.9, (frames, 2))
    sf.write(path, data, 48000, subtype=subtype)
    meter = LevelMeter(2)
    for block in sf.blocks(path, blocksize=65536, dtype="float64", always_2d=True):   # as it always read
        meter.feed(np.ascontiguousarray(block))
    assert RenderJob().rms_peak_measurment(path)[0] == meter.levels()[0]
    assert measure(path).job_level == measure(path, threads=False).job_level
    # A render reads what soundfile reads as float64, narrowed to float32 (a FLOAT output keeps it).
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}},
                               "render": {"subtype": "FLOAT"}}))
    RenderJob().procces_file(str(job), path, str(tmp_path / "out.wav"))
    rendered = sf.read(str(tmp_path / "out.wav"), dtype="float32")[0]
    assert np.array_equal(rendered.view(np.uint32), sf.read(path)[0].astype(np.float32).view(np.uint32))


@pytest.mark.parametrize("content, expected", [
    (b"not audio at all" * 10, "Format not recognised"),
    (b"RIFF\x10\x00\x00\x00WAVEfmt ", "in.wav"),
])
def test_unreadable_inputs_are_named_with_libsndfile_s_reason(tmp_path, plugin, capsys, content, expected):
    infile = tmp_path / "in.wav"
    infile.write_bytes(content)
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}}}))
    assert main(["render", str(job), str(infile), str(tmp_path / "out.wav"), "--no-progress"]) == 1
    err = capsys.readouterr().err
    assert str(infile) in err and expected in err
    assert main(["measure", str(infile)]) == 1
    err = capsys.readouterr().err
    assert str(infile) in err and "cannot be measured" in err
    with pytest.raises(_sndfile.AudioFileError, match="Error opening"):
        _sndfile.open_read(str(infile))


def test_an_existing_file_is_not_replaced_by_an_exclusive_open(tmp_path):
    path = tmp_path / "x.wav"
    path.write_bytes(b"keep")
    with pytest.raises(_sndfile.AudioFileError, match="x.wav"):
        _sndfile.open_write(str(path), 44100, 2, "WAV", "PCM_16")
    assert path.read_bytes() == b"keep"


def test_a_file_closed_during_the_render_raises_instead_of_freeing_it_under_the_render(tmp_path, plugin):
    """The progress callback runs while the render reads and writes natively:
    closing either file there is refused and the render finishes (without
    the guard the render failed midway; a close from another thread would
    free the handle under the render)."""
    sf.write(str(tmp_path / "in.wav"), np.zeros((300_000, 2)), 44100, subtype="PCM_16")
    code = f"""
from orvo_vst import _sndfile
from orvo_vst.render_job import RenderJob
files = {{}}
def progress(done, total):
    for f in (files["fin"], files["fout"]):
        try:
            f.close()
        except RuntimeError as exc:
            files.setdefault("refused", str(exc))
job = RenderJob(1024, progress=progress)
chain = job._effect_unit_chain_create_list({{"plugins_list": {{"a": {{"path": {plugin("passthrough")!r}}}}}}}, 44100)
with _sndfile.open_read({str(tmp_path / "in.wav")!r}) as fin, \\
        _sndfile.open_write({str(tmp_path / "out.wav")!r}, 44100, 2, "WAV", "PCM_16") as fout:
    files.update(fin=fin, fout=fout)
    job.effect_unit_chain_process_file(chain, fin, fout)
    print(fin.tell(), fout.frames, "being read or written by a render" in files["refused"])
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["300000", "300000", "True"]

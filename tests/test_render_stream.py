"""The render loop reads and writes chunks through libsndfile directly when
orvo_vst._sndfile_bridge gives the file's handle, and through the file's own
methods otherwise: both give the same files, byte for byte, and leave the
SoundFile objects in the same state."""
import numpy as np
import pytest
import soundfile as sf

from orvo_vst import _sndfile_bridge
from orvo_vst.render_job import RenderJob

# (format, subtype, endian, read sample type): containers and subtypes of
# each native read and write type, and the float path.
FILES = [
    ("WAV", "PCM_16", "FILE"),
    ("WAV", "PCM_24", "FILE"),
    ("WAV", "FLOAT", "FILE"),
    ("AIFF", "PCM_32", "FILE"),
    ("FLAC", "PCM_16", "FILE"),
    ("RAW", "PCM_16", "BIG"),
    ("W64", "DOUBLE", "FILE"),
]


def write_input(path, fmt, subtype, endian, frames, channels=2):
    rng = np.random.default_rng(frames)
    data = np.clip(rng.standard_normal((frames, channels)) * 0.4, -1.0, 1.0)
    edges = np.array([[1.0, -1.0], [-1.0, 1.0], [0.5, -0.5], [2.0 ** -15, -2.0 ** -15], [0.0, 0.0],
                      [1.2, -1.2], [0.999969, -0.999969], [2.0 ** -31, 0.25], [-0.75, 0.125]])
    data[:9] = edges[:frames]
    with sf.SoundFile(str(path), "w", 44100, channels, subtype, endian, fmt) as f:
        f.write(data)


def without_peak_time(data):
    """The file's bytes with the time stamp of a PEAK chunk (float WAV and
    AIFF files) zeroed: libsndfile writes the second the file was made."""
    at = data.find(b"PEAK")
    if at < 0:
        return data
    return data[:at + 12] + bytes(4) + data[at + 16:]


def render(plugin, fmt, subtype, endian, src, dst, skip=0):
    job = RenderJob(1024)
    chain = job._effect_unit_chain_create_list({"plugins_list": {"a": {"path": plugin("passthrough")}}}, 44100)
    raw = dict(samplerate=44100, channels=2, format=fmt, subtype=subtype, endian=endian) if fmt == "RAW" else {}
    with sf.SoundFile(str(src), "r", **raw) as fin, \
            sf.SoundFile(str(dst), "w", 44100, 2, subtype, endian, fmt) as fout:
        fin.seek(skip)
        job.effect_unit_chain_process_file(chain, fin, fout)
        state = (fin.tell(), fout.frames)
    return state, without_peak_time(dst.read_bytes())


@pytest.mark.parametrize("fmt, subtype, endian", FILES)
@pytest.mark.parametrize("frames, skip", [(1, 0), (200_000, 0), (70_001, 5_000)])
def test_direct_and_method_calls_write_the_same_file(plugin, tmp_path, monkeypatch, fmt, subtype, endian,
                                                     frames, skip):
    src = tmp_path / "in.dat"
    write_input(src, fmt, subtype, endian, frames)
    direct = render(plugin, fmt, subtype, endian, src, tmp_path / "direct.dat", skip)
    monkeypatch.setattr(_sndfile_bridge, "direct_handle", lambda file: None)
    methods = render(plugin, fmt, subtype, endian, src, tmp_path / "methods.dat", skip)
    assert direct[0] == methods[0] == (frames, frames - skip)
    assert direct[1] == methods[1]


class Recording(sf.SoundFile):
    pass


def test_only_soundfiles_with_their_own_methods_go_direct(tmp_path, monkeypatch):
    path = str(tmp_path / "x.wav")
    sf.write(path, np.zeros((4, 2)), 44100)
    with sf.SoundFile(path) as f:
        assert _sndfile_bridge.direct_handle(f) is not None
    with Recording(path) as f:
        assert _sndfile_bridge.direct_handle(f) is None   # a subclass may read otherwise
    with sf.SoundFile(path) as f:
        f.read = lambda *args, **kwargs: None
        assert _sndfile_bridge.direct_handle(f) is None   # so may a method set on the file
    monkeypatch.setattr(sf.SoundFile, "write", lambda self, data: None)
    with sf.SoundFile(path) as f:
        assert _sndfile_bridge.direct_handle(f) is None   # or a patched class
    f = sf.SoundFile(path)
    f.close()
    assert _sndfile_bridge.direct_handle(f) is None


def test_a_file_closed_during_the_render_raises_instead_of_using_the_freed_handle(plugin, tmp_path):
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    write_input(src, "WAV", "PCM_16", "FILE", 300_000)
    opened = {}
    job = RenderJob(1024, progress=lambda done, total: opened["in"].close())
    chain = job._effect_unit_chain_create_list({"plugins_list": {"a": {"path": plugin("passthrough")}}}, 44100)
    with sf.SoundFile(str(src)) as fin, sf.SoundFile(str(dst), "w", 44100, 2, "PCM_16") as fout:
        opened["in"] = fin
        with pytest.raises((RuntimeError, ValueError), match="closed"):
            job.effect_unit_chain_process_file(chain, fin, fout)

"""Output checks made before rendering: format from the extension, the sample
subtype a container can hold, and the real path to write."""
import os

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.render._output import OutputError, output_format, resolve_output, writable_extensions


def needs(fmt):
    if fmt not in sf.available_formats():
        pytest.skip("this libsndfile cannot write %s" % fmt)


@pytest.mark.parametrize("name, in_subtype, fmt, subtype", [
    ("out.wav", "PCM_16", "WAV", "PCM_16"),
    ("out.wav", "FLOAT", "WAV", "FLOAT"),
    ("out.flac", "PCM_16", "FLAC", "PCM_16"),
    ("out.flac", "PCM_24", "FLAC", "PCM_24"),
    ("out.flac", "FLOAT", "FLAC", "PCM_24"),
    ("out.FLAC", "DOUBLE", "FLAC", "PCM_24"),
    ("out.flac", "PCM_32", "FLAC", "PCM_24"),
    ("out.ogg", "PCM_16", "OGG", "VORBIS"),
    ("out.ogg", "FLOAT", "OGG", "VORBIS"),
    ("out.ogg", "VORBIS", "OGG", "VORBIS"),
    ("out.mp3", "PCM_16", "MP3", "MPEG_LAYER_III"),
    ("out.mp3", "FLOAT", "MP3", "MPEG_LAYER_III"),
    ("out.wav", "VORBIS", "WAV", "PCM_16"),           # a codec is not carried into another container
    ("out.wav", "MPEG_LAYER_III", "WAV", "PCM_16"),
    ("out.aif", "FLOAT", "AIFF", "FLOAT"),
    ("out.ircam", "DOUBLE", "IRCAM", "FLOAT"),
])
def test_format_and_subtype_are_ones_this_libsndfile_writes(tmp_path, name, in_subtype, fmt, subtype):
    needs(fmt)
    got = output_format(tmp_path / name, in_subtype, channels=2, samplerate=44100)
    assert got[:2] == (fmt, subtype)
    if subtype == in_subtype:
        assert got[2] is None
    else:
        assert got[2] == "%s: %s files cannot hold %s samples: writing %s" % (name, fmt, in_subtype, subtype)
    path = tmp_path / name
    sf.write(path, np.zeros((4410, 2)), 44100, format=fmt, subtype=subtype)
    assert sf.info(path).subtype == subtype


@pytest.mark.parametrize("name, channels, samplerate, expected", [
    ("out.xyz", 2, 44100, '".xyz" is not an audio format this system writes'),
    ("out", 2, 44100, "the name has no extension to tell the format"),
    ("out.wav.partial", 2, 44100, '".partial" is not an audio format'),
    ("out.htk", 2, 44100, "HTK files cannot hold 2 channels at 44100 Hz as PCM_16"),
    ("out.mp3", 2, 96000, "MP3 files cannot hold 2 channels at 96000 Hz"),
])
def test_refused_before_any_file_is_made(tmp_path, name, channels, samplerate, expected):
    with pytest.raises(OutputError) as caught:
        output_format(tmp_path / name, "PCM_16", channels=channels, samplerate=samplerate)
    text = str(caught.value)
    assert text.startswith("cannot write %s: " % (tmp_path / name)) and expected in text
    if "extension" in text or "not an audio format" in text:
        assert ".wav" in text.split("one of: ")[1].split() and ".flac" in text.split("one of: ")[1].split()
    assert os.listdir(tmp_path) == []


def test_writable_extensions_are_writable_as_one_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)             # a check that leaves a file behind shows up here
    extensions = writable_extensions()
    assert {".wav", ".flac", ".aiff", ".aif"} <= set(extensions) and ".xyz" not in extensions
    for ext in extensions:
        fmt, subtype, _ = output_format("x" + ext, "PCM_16", channels=1, samplerate=8000)
        assert os.listdir(tmp_path) == []
        sf.write(tmp_path / "x", np.zeros((800, 1)), 8000, format=fmt, subtype=subtype)
        assert os.listdir(tmp_path) == ["x"], ext      # no second file beside it
        os.remove(tmp_path / "x")


class TestResolveOutput:
    @pytest.fixture
    def files(self, tmp_path):
        (tmp_path / "in.wav").write_bytes(b"input")
        (tmp_path / "other.wav").write_bytes(b"other")
        return tmp_path

    def test_a_plain_output_is_itself(self, files):
        assert resolve_output(files / "in.wav", files / "out.wav") == str(files / "out.wav")

    def test_a_link_is_followed_to_its_file(self, files):
        os.symlink("other.wav", files / "link.wav")
        assert resolve_output(files / "in.wav", files / "link.wav") == str(files / "other.wav")
        os.symlink("not-yet.wav", files / "dangling.wav")
        assert resolve_output(files / "in.wav", files / "dangling.wav") == str(files / "not-yet.wav")

    @pytest.mark.parametrize("how", ["same-name", "relative", "symlink", "hard-link"])
    def test_the_input_is_refused_unless_in_place(self, files, how, monkeypatch):
        out = files / "in.wav"
        if how == "relative":
            monkeypatch.chdir(files)
            out = "./in.wav"
        elif how == "symlink":
            os.symlink("in.wav", files / "link.wav")
            out = files / "link.wav"
        elif how == "hard-link":
            os.link(files / "in.wav", files / "hard.wav")
            out = files / "hard.wav"
        with pytest.raises(OutputError, match="is the input file.*--in-place"):
            resolve_output(files / "in.wav", out)
        assert resolve_output(files / "in.wav", out, in_place=True) == os.path.realpath(out)

    def test_folders(self, files):
        with pytest.raises(OutputError, match="is a folder: give a file name"):
            resolve_output(files / "in.wav", files)
        with pytest.raises(OutputError, match="output folder does not exist: %s" % (files / "no")):
            resolve_output(files / "in.wav", files / "no" / "out.wav")

"""The files a render leaves: the mode of a replaced or new output (and of a
saved preset), read-only outputs, output names near the file system's limit,
what a failed write says, and the temporary files of killed renders."""
import json
import os
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.cli import main


@pytest.fixture
def render_setup(tmp_path, plugin):
    """(job, input) of a pass-through render of a short stereo file."""
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough")}}}))
    infile = tmp_path / "in.wav"
    sf.write(str(infile), np.random.default_rng(3).uniform(-0.5, 0.5, (4000, 2)), 44100, subtype="PCM_16")
    return str(job), str(infile)


@pytest.fixture
def umask():
    """umask(value): set the process's umask for the test, put back after it."""
    before = os.umask(0o022)
    os.umask(before)
    yield os.umask
    os.umask(before)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("target, before, mask, after", [
    ("new", None, 0o027, 0o640),          # a new file: what the umask allows
    ("existing", 0o600, 0o022, 0o600),    # a private output stays private
    ("existing", 0o664, 0o077, 0o664),    # a shared one stays shared
    ("input", 0o640, 0o022, 0o640),       # --in-place
])
def test_a_replaced_output_keeps_its_mode(tmp_path, render_setup, umask, target, before, mask, after):
    job, infile = render_setup
    out = infile if target == "input" else str(tmp_path / "out.wav")
    if target == "existing":
        sf.write(out, np.zeros((10, 2)), 44100)
    if before is not None:
        os.chmod(out, before)
    umask(mask)
    extra = ["--in-place"] if target == "input" else []
    assert main(["render", job, infile, out, "--no-progress", *extra]) == 0
    assert mode(out) == after
    assert sf.info(out).frames == 4000


def test_a_read_only_output_is_refused_unless_forced(tmp_path, render_setup, capsys):
    job, infile = render_setup
    out = tmp_path / "out.wav"
    sf.write(str(out), np.zeros((10, 2)), 44100)
    os.chmod(out, 0o444)
    before = out.read_bytes()
    assert main(["render", job, infile, str(out), "--no-progress"]) == 1
    err = capsys.readouterr().err
    assert str(out) in err and "read-only" in err and "--force" in err
    assert out.read_bytes() == before
    assert main(["render", job, infile, str(out), "--no-progress", "--force"]) == 0
    assert sf.info(str(out)).frames == 4000 and mode(out) == 0o444


@pytest.mark.parametrize("existing", [None, 0o640])
def test_a_saved_preset_gets_the_umask_or_keeps_its_mode(tmp_path, plugin, umask, existing):
    out = tmp_path / "p.fxp"
    if existing is not None:
        out.write_bytes(b"old")
        os.chmod(out, existing)
    umask(0o022)
    assert main(["preset", "save", plugin("state_params"), str(out)]) == 0
    assert mode(out) == (existing if existing is not None else 0o644)


@pytest.mark.parametrize("stem", ["a" * 236, "\u00e9" * 118], ids=["ascii", "two-byte"])
def test_an_output_name_near_the_limit(tmp_path, render_setup, stem):
    """A 240-byte name is legal; its temporary name must be too, and the
    sweep of stale temporary files must still know it for this output's."""
    job, infile = render_setup
    out = tmp_path / (stem + ".wav")
    assert len(out.name.encode()) == 240
    ended = subprocess.Popen(["true"])
    ended.wait()
    from orvo_vst._files import temporary_stem, temporary_writer

    stale = temporary_stem(out.name) + ".partial-%d-%d-99999.wav" % (ended.pid, 2 ** 63 - 1)
    assert len(stale.encode()) <= 255 and temporary_writer(stale, str(out)) == ended.pid
    (tmp_path / stale).write_bytes(b"")
    assert main(["render", job, infile, str(out), "--no-progress"]) == 0
    assert sf.info(str(out)).frames == 4000
    assert sorted(os.listdir(tmp_path)) == sorted(["job.json", "in.wav", out.name])


def test_render_removes_only_its_own_stale_temporary_files(tmp_path, render_setup):
    """A killed render's temporary file (its writer is gone) is deleted by the
    next render of the same output; a running writer's, or another
    output's, stays."""
    job, infile = render_setup
    ended = subprocess.Popen(["true"])
    ended.wait()
    stale = ".out.wav.partial-%d-1-1.wav" % ended.pid
    keep = [".out.wav.partial-%d-1-1.wav" % os.getpid(),      # a running writer's
            ".other.wav.partial-%d-1-1.wav" % ended.pid,      # another output's
            ".out.wav.partial-x"]                             # not a temporary file's name
    for name in [stale] + keep:
        (tmp_path / name).write_bytes(b"")
    assert main(["render", job, infile, str(tmp_path / "out.wav"), "--no-progress"]) == 0
    assert sorted(n for n in os.listdir(tmp_path) if n.startswith(".")) == sorted(keep)


FAILING_WRITE = textwrap.dedent("""
    import resource, signal, sys
    from orvo_vst.cli import main

    # The file size limit makes the write fail as a full disk does (with EFBIG
    # instead of ENOSPC); libsndfile reports both as "System error.".
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
    sys.exit(main(["render"] + sys.argv[1:] + ["--no-progress"]))
""")


def test_a_failed_write_says_what_happened_to_which_output(tmp_path, render_setup):
    job, infile = render_setup
    sf.write(infile, np.zeros((200000, 2)), 44100, subtype="PCM_16")
    out = tmp_path / "out.wav"
    done = subprocess.run([sys.executable, "-c", FAILING_WRITE, job, infile, str(out)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    last = done.stderr.strip().splitlines()[-1]
    assert str(out) in last and "File too large" in last and "ulimit" in last, last
    assert ".partial" not in last
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "job.json"]


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0,
                    reason="root may write any folder, whatever its mode")
def test_a_read_only_folder_is_named_with_what_to_do(tmp_path, render_setup, capsys):
    job, infile = render_setup
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o555)
    try:
        assert main(["render", job, infile, str(folder / "out.wav"), "--no-progress"]) == 1
    finally:
        folder.chmod(0o755)
    err = capsys.readouterr().err
    assert str(folder / "out.wav") in err and "make the folder writable" in err and ".partial" not in err
    assert os.listdir(folder) == []


def peak_chunk(data, big_endian):
    """(version, time stamp) of the PEAK chunk of a WAV or AIFF file's bytes, walking its chunks; None without one."""
    order = ">" if big_endian else "<"
    import struct

    at = 12
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack(order + "I", data[at + 4:at + 8])[0]
        if name == b"PEAK":
            return struct.unpack(order + "II", data[at + 8:at + 16])
        if name in (b"data", b"SSND"):
            return None
        at += 8 + size + (size & 1)
    return None


@pytest.mark.parametrize("ext, subtype, big_endian", [
    (".wav", "FLOAT", False), (".wav", "DOUBLE", False), (".aiff", "FLOAT", True), (".aiff", "DOUBLE", True),
])
def test_float_outputs_are_byte_reproducible(tmp_path, render_setup, ext, subtype, big_endian):
    """The PEAK chunk of a float WAV or AIFF output is kept (its peaks are the
    output's), with the time stamp fixed at 0: the same render gives the same bytes."""
    job, infile = render_setup
    files = []
    for n in range(2):
        out = tmp_path / ("out%d%s" % (n, ext))
        assert main(["render", job, infile, str(out), "--no-progress", "--subtype", subtype]) == 0
        files.append(out.read_bytes())
    assert peak_chunk(files[0], big_endian) == (1, 0)
    assert files[0] == files[1]
    with sf.SoundFile(str(tmp_path / ("out0" + ext))) as f:
        assert f.subtype == subtype and f.frames == 4000

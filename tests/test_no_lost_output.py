"""No lost output: a render killed with SIGKILL half-way (after it has started
writing) leaves an existing output file byte-identical, and no partial file
under the output's name."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile as sf


FRAMES = 20 * 65536  # about 20 chunks of the renderer: the kill comes long before the end

CHILD = textwrap.dedent("""
    import sys, time
    from orvo_vst.render_job import RenderJob

    job, infile, outfile, mode = sys.argv[1:5]

    def progress(done, total):
        # Called after each chunk has been written to the output's temporary file.
        sys.stdout.write("written %d of %d\\n" % (done, total))
        sys.stdout.flush()
        if mode == "blocked":
            time.sleep(3600)  # stopped for good in the middle of the render

    RenderJob(1024, log_level="CRITICAL", progress=progress).procces_file(job, infile, outfile)
    sys.stdout.write("finished\\n")
""")


@pytest.fixture(scope="module")
def long_input(tmp_path_factory):
    path = tmp_path_factory.mktemp("long-input") / "in.wav"
    rng = np.random.default_rng(11)
    sf.write(str(path), rng.uniform(-0.5, 0.5, (FRAMES, 2)), 44100, subtype="PCM_16")
    return path


@pytest.mark.parametrize("mode", ["processing", "blocked"])
@pytest.mark.parametrize("existing", [True, False], ids=["output-exists", "no-output"])
def test_render_killed_half_way(tmp_path, plugin, long_input, mode, existing):
    """mode "processing": killed right after the first chunk was written, while
    the chain of slow plug-ins works on the next one (interpreter lock
    released); "blocked": killed while the render waits in its progress
    callback between two chunks."""
    job = tmp_path / "job.json"
    chain = {"heavy %d" % i: {"path": plugin("heavy"), "max_channels": 2} for i in range(4)}
    job.write_text(json.dumps({"plugins_list": chain}))
    out = tmp_path / "out.wav"
    previous = None
    if existing:
        sf.write(str(out), np.full((1000, 2), 0.25), 48000, subtype="PCM_24")
        previous = out.read_bytes()

    child = subprocess.Popen([sys.executable, "-c", CHILD, str(job), str(long_input), str(out), mode],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = child.stdout.readline()
        assert first.startswith("written "), (first, child.stderr.read() if child.poll() is not None else "")
        done, total = (int(n) for n in first.split()[1::2])
        assert 0 < done < total
        partial = [name for name in os.listdir(tmp_path) if ".partial" in name]
        assert partial, "the render writes somewhere else than beside the output"
        child.send_signal(signal.SIGKILL)
    finally:
        if child.poll() is None:
            child.kill()
        child.wait(timeout=120)
        child.stdout.close()
        child.stderr.close()
    assert child.returncode == -signal.SIGKILL, "the render ended before it was killed"

    if existing:
        assert out.read_bytes() == previous, "the killed render changed the existing output"
    else:
        assert not out.exists(), "the killed render left a file under the output's name"
    # What a killed render leaves behind is its hidden temporary file, never a
    # file that could be taken for the output.
    left = sorted(set(os.listdir(tmp_path)) - {"job.json", "out.wav"})
    assert all(name.startswith(".out.wav.partial") for name in left), left


def test_the_same_render_completes_when_left_alone(tmp_path, plugin):
    """The child program above is a working render (short input, no kill)."""
    data = np.random.default_rng(12).uniform(-0.5, 0.5, (70000, 2))
    sf.write(str(tmp_path / "in.wav"), data, 44100, subtype="PCM_16")
    (tmp_path / "job.json").write_text(json.dumps(
        {"plugins_list": {"heavy": {"path": plugin("heavy"), "max_channels": 2}}}))
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "job.json"),
                           str(tmp_path / "in.wav"), str(tmp_path / "out.wav"), "processing"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "finished"
    assert sf.info(str(tmp_path / "out.wav")).frames == 70000
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "job.json", "out.wav"]


@pytest.mark.parametrize("target", ["existing", "new", "input"])
def test_output_reaches_the_disk_before_it_replaces_a_file(tmp_path, plugin, monkeypatch, target):
    """A finished output that replaces a file (an earlier output, or the input
    rendered in place) is synced before the rename, so a machine that stops
    at that moment keeps one of the two; a new output is renamed unsynced."""
    from orvo_vst.render_job import RenderJob

    data = np.random.default_rng(13).uniform(-0.5, 0.5, (5000, 2))
    infile = tmp_path / "in.wav"
    sf.write(str(infile), data, 44100, subtype="PCM_16")
    out = infile if target == "input" else tmp_path / "out.wav"
    if target == "existing":
        sf.write(str(out), data[:100], 44100, subtype="PCM_16")
    (tmp_path / "job.json").write_text(json.dumps(
        {"plugins_list": {"heavy": {"path": plugin("heavy"), "max_channels": 2}}}))
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        events.append(("fsync", os.path.basename(os.readlink("/proc/self/fd/%d" % fd))))
        real_fsync(fd)

    def replace(source, dest):
        events.append(("replace", os.path.basename(source)))
        real_replace(source, dest)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    RenderJob(1024, log_level="CRITICAL").procces_file(str(tmp_path / "job.json"), str(infile), str(out))
    assert [kind for kind, _ in events] == (["replace"] if target == "new" else ["fsync", "replace"])
    assert len({name for _, name in events}) == 1  # the temporary file, synced then renamed
    assert sf.info(str(out)).frames == 5000


@pytest.mark.parametrize("existing", [True, False], ids=["output-exists", "no-output"])
def test_render_ended_by_sigterm_leaves_nothing(tmp_path, plugin, long_input, existing):
    """SIGTERM (what kill, timeout, systemd and CI runners send) in the middle
    of `orvo-vst render` ends it as Ctrl-C does: exit code 143, the temporary
    output removed, an existing output untouched."""
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"heavy %d" % i: {"path": plugin("heavy"), "max_channels": 2}
                                                for i in range(4)}}))
    out = tmp_path / "out.wav"
    previous = None
    if existing:
        sf.write(str(out), np.full((1000, 2), 0.25), 48000, subtype="PCM_24")
        previous = out.read_bytes()
    child = subprocess.Popen([sys.executable, "-m", "orvo_vst", "render", str(job), str(long_input), str(out),
                              "--no-progress"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while not [name for name in os.listdir(tmp_path) if ".partial" in name]:
            assert child.poll() is None, child.communicate()
        child.send_signal(signal.SIGTERM)
        _, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 143, err
    assert "terminated (SIGTERM)" in err and "Traceback" not in err
    assert sorted(os.listdir(tmp_path)) == (["job.json", "out.wav"] if existing else ["job.json"])
    if existing:
        assert out.read_bytes() == previous

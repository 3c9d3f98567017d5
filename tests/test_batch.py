"""Batch rendering: crash and hang isolation, retries, files identical alone
or in a batch, resume, manifests, the command line and Dask.

Every batch runs its plug-ins in spawned worker processes, so a test
plug-in that crashes or hangs never takes the test process down."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.batch import BatchError, render_batch

MARKER = np.float32(0.123456)


@pytest.fixture(autouse=True)
def plain_segfaults(monkeypatch):
    """Under AddressSanitizer a plug-in's deliberate SIGSEGV must end its
    worker as it does elsewhere, not in a sanitizer report."""
    if os.environ.get("ASAN_OPTIONS"):
        monkeypatch.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"] + ":handle_segv=0")


def write_inputs(folder, count, marked=(), frames=2205, rate=22050):
    """`count` short stereo FLOAT wav files in `folder`; those numbered in
    `marked` carry the marker sample."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for n in range(count):
        x = np.random.default_rng(n).uniform(-0.4, 0.4, (frames, 2)).astype("float32")
        if n in marked:
            x[50, 0] = MARKER
        path = folder / ("clip%02d.wav" % n)
        sf.write(str(path), x, rate, subtype="FLOAT")
        paths.append(str(path))
    return paths


def job_file(tmp_path, *plugin_paths, name="job.json"):
    path = tmp_path / name
    entries = {"p%d" % k: {"path": p} for k, p in enumerate(plugin_paths)}
    path.write_text(json.dumps({"plugins_list": entries}))
    return str(path)


def items_for(inputs, out_dir):
    return [(p, str(out_dir / os.path.basename(p))) for p in inputs]


def leftovers(folder):
    return [name for name in os.listdir(folder) if name.startswith(".")]


@pytest.fixture(scope="module")
def dask_client():
    """A client of a two-worker Dask LocalCluster (worker processes, one
    thread each), shared by the module's tests; the scheduler leaves retries
    to the batch."""
    distributed = pytest.importorskip("dask.distributed", reason="Dask is not installed: "
                                      "pip install 'dask[distributed]' (extra cluster)")
    import dask

    env = dict(os.environ)
    if env.get("ASAN_OPTIONS"):   # see plain_segfaults: the workers start with this environment
        os.environ["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + ":handle_segv=0"
    try:
        with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
                distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                         dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            yield client
    finally:
        os.environ.clear()
        os.environ.update(env)


@pytest.fixture(params=["local", "dask"])
def batch_on(request):
    """batch_on(workers) -> render_batch's arguments for that many local
    workers, or for the Dask cluster of dask_client."""
    if request.param == "local":
        return lambda workers: {"workers": workers}
    client = request.getfixturevalue("dask_client")
    return lambda workers: {"client": client}


def set_worker_env(kwargs, name, value, monkeypatch):
    """$name for the batch's workers (on Dask: in every Dask worker, whose
    worker processes start with its environment)."""
    monkeypatch.setenv(name, value)
    if "client" in kwargs:
        kwargs["client"].run(lambda: os.environ.__setitem__(name, value))


@pytest.mark.parametrize("where", ["local", "dask"])
def test_cli_segfault_fails_only_its_file(tmp_path, plugin, where, request):
    """20 inputs, one marked: 19 ok, one crashed naming SIGSEGV and its file;
    exit code 1, the folder tree mirrored, one report line per file + summary."""
    inputs = write_inputs(tmp_path / "in" / "sub", 20, marked={7})
    job = job_file(tmp_path, plugin("marker_crash"))
    report = tmp_path / "report.jsonl"
    on = (["-j", "2"] if where == "local" else
          ["--scheduler", request.getfixturevalue("dask_client").scheduler_info()["address"]])
    done = subprocess.run([sys.executable, "-m", "orvo_vst", "batch", job, str(tmp_path / "in"),
                           "--out-dir", str(tmp_path / "out"), "--report", str(report),
                           "--no-progress", *on], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    records = [json.loads(line) for line in report.read_text().splitlines()]
    files, final = records[:-1], records[-1]
    assert final["summary"] and final["counts"]["ok"] == 19 and final["counts"]["crashed"] == 1
    crashed = [r for r in files if r["status"] == "crashed"]
    assert len(files) == 20 and len(crashed) == 1
    assert crashed[0]["signal"] == "SIGSEGV" and crashed[0]["input"] == inputs[7]
    assert "SIGSEGV" in crashed[0]["error"] and inputs[7] in crashed[0]["error"]
    out = tmp_path / "out" / "sub"
    assert sorted(os.listdir(out)) == sorted(os.path.basename(p) for p in inputs if p != inputs[7])
    assert "crashed" in done.stdout and inputs[7] in done.stdout


@pytest.mark.parametrize("where", ["local", "dask"])
def test_hang_times_out_and_batch_goes_on(tmp_path, plugin, where, request):
    """(The batch in a process of its own: a timeout not applied would hang it.)"""
    inputs = write_inputs(tmp_path / "in", 3, marked={1})
    on = (["-j", "2"] if where == "local" else
          ["--scheduler", request.getfixturevalue("dask_client").scheduler_info()["address"]])
    done = subprocess.run([sys.executable, "-m", "orvo_vst", "batch", job_file(tmp_path, plugin("marker_hang")),
                           str(tmp_path / "in"), "--out-dir", str(tmp_path / "out"), "--timeout", "3",
                           "--report", str(tmp_path / "report.jsonl"), "--no-progress", *on],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stderr[-3000:]
    results = {r["input"]: r for r in map(json.loads, report_lines(tmp_path)[:-1])}
    assert [results[p]["status"] for p in inputs] == ["ok", "timeout", "ok"]
    assert inputs[1] in results[inputs[1]]["error"]
    assert not os.path.exists(results[inputs[1]]["output"]) and not leftovers(tmp_path / "out")


def test_retry_after_a_crash_on_the_first_attempt(tmp_path, plugin, monkeypatch, batch_on):
    on = batch_on(1)
    set_worker_env(on, "ORVO_TEST_MARKER_FILE", str(tmp_path / "crashed-once"), monkeypatch)
    inputs = write_inputs(tmp_path / "in", 3, marked={2})
    results = render_batch(job_file(tmp_path, plugin("marker_once")), items_for(inputs, tmp_path / "out"),
                           retries=1, progress=False, **on)
    assert [(r.status, r.attempts) for r in results] == [("ok", 1), ("ok", 1), ("ok", 2)]
    assert np.array_equal(sf.read(results[2].output)[0], sf.read(inputs[2])[0])


def test_render_options_reach_every_worker(tmp_path, plugin, batch_on):
    """--subtype and the other render options of a batch apply on local workers and on Dask alike."""
    inputs = write_inputs(tmp_path / "in", 2)
    results = render_batch(job_file(tmp_path, plugin("passthrough")), items_for(inputs, tmp_path / "out"),
                           progress=False, options={"subtype": "PCM_24", "dither": "tpdf"}, **batch_on(1))
    assert [(r.status, sf.info(r.output).subtype) for r in results] == [("ok", "PCM_24")] * 2


def test_the_batch_render_options_win_over_the_job(tmp_path, plugin):
    """--subtype of the command line over a job whose "render" says
    otherwise: the command line's applies."""
    from orvo_vst.cli import main

    write_inputs(tmp_path / "in", 2)
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"render": {"subtype": "PCM_24"},
                               "plugins_list": {"p": {"path": plugin("passthrough")}}}))
    code = main(["batch", str(job), str(tmp_path / "in"), "--out-dir", str(tmp_path / "out"), "-j", "1",
                 "--no-progress", "--subtype", "PCM_16"])
    assert code == 0
    assert [sf.info(str(tmp_path / "out" / name)).subtype for name in ("clip00.wav", "clip01.wav")] == ["PCM_16"] * 2


def _alone_and_tenth(tmp_path, job):
    inputs = write_inputs(tmp_path / "in", 10)
    batch = render_batch(job, items_for(inputs, tmp_path / "batch"), workers=1, progress=False)
    alone = render_batch(job, [(inputs[9], str(tmp_path / "alone.wav"))], workers=1, progress=False)
    assert [r.status for r in batch + alone] == ["ok"] * 11, [r.error for r in batch + alone]
    assert batch[9].frames == alone[0].frames > 0
    # Samples compared bit for bit (a float WAV's PEAK chunk holds a time stamp).
    a, b = (sf.read(path, dtype="float32")[0] for path in (batch[9].output, alone[0].output))
    assert a.tobytes() == b.tobytes()


def test_file_alone_or_tenth_is_identical(tmp_path, plugin):
    """The echo of `decay` keeps state across blocks: none may carry across files."""
    _alone_and_tenth(tmp_path, job_file(tmp_path, plugin("decay"), plugin("state_params")))


@pytest.mark.real
def test_file_alone_or_tenth_is_identical_real(tmp_path, real_plugin):
    _alone_and_tenth(tmp_path, job_file(tmp_path, real_plugin("zam_comp_x2"), real_plugin("lsp_limiter")))


def test_a_worker_reads_its_job_once_and_warns_once(tmp_path, plugin):
    """Every file of a worker renders from the job it read first: its warnings
    are logged once, not once per file, and a job file changed afterwards
    changes nothing in that worker."""
    import logging

    from orvo_vst.batch._worker import Renderer

    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("passthrough"), "colour": "red"}}}))
    renderer = Renderer(log_level="WARNING")
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    renderer.runner.logger.addHandler(handler)
    try:
        inputs = write_inputs(tmp_path / "in", 3)
        results = [renderer.render(str(job), src, str(tmp_path / ("out%d.wav" % n)))
                   for n, src in enumerate(inputs[:2])]
        job.write_text("not a job")
        results.append(renderer.render(str(job), inputs[2], str(tmp_path / "out2.wav")))
    finally:
        renderer.runner.logger.removeHandler(handler)
    assert [r["status"] for r in results] == ["ok"] * 3, results
    assert len([r for r in records if "colour" in r.getMessage()]) == 1


def test_resume_renders_only_the_rest(tmp_path, plugin):
    job = job_file(tmp_path, plugin("passthrough"))
    inputs = write_inputs(tmp_path / "in", 6)
    items = items_for(inputs, tmp_path / "out")
    report = str(tmp_path / "report.jsonl")
    first = render_batch(job, items[:3], workers=1, report=report, progress=False)
    assert [r.status for r in first] == ["ok"] * 3
    os.utime(inputs[2], (1, 1))   # a changed input is rendered again
    again = render_batch(job, items, workers=2, report=report, resume=True, progress=False)
    assert [r.status for r in again] == ["skipped", "skipped", "ok", "ok", "ok", "ok"]
    lines = [json.loads(line) for line in open(report)]
    second = lines[4:-1]   # the second run's file lines
    assert sorted(r["input"] for r in second) == sorted(inputs)
    assert all(r["status"] in ("ok", "skipped") for r in second)


def batch_command(tmp_path, job, *extra):
    return [sys.executable, "-m", "orvo_vst", "batch", job, str(tmp_path / "in"), "--out-dir",
            str(tmp_path / "out"), "-j", "2", "--report", str(tmp_path / "report.jsonl"),
            "--no-progress", *extra]


def report_lines(tmp_path):
    path = tmp_path / "report.jsonl"
    return path.read_text().splitlines() if path.exists() else []


def hang_in_flight(tmp_path, plugin):
    """A batch of 6 inputs over 2 workers whose last two hang in their
    plug-in: returns the batch process once 4 files are reported and the
    two hanging files have their temporary outputs open."""
    inputs = write_inputs(tmp_path / "in", 6, marked={4, 5})
    batch = subprocess.Popen(batch_command(tmp_path, job_file(tmp_path, plugin("marker_hang"))),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    deadline = time.monotonic() + 120   # a guard against waiting for ever, not a timing check
    while len(report_lines(tmp_path)) < 4 or len(leftovers(tmp_path / "out")) < 2:
        assert batch.poll() is None, batch.communicate()
        assert time.monotonic() < deadline, "the batch never reached its hanging files"
        time.sleep(0.05)
    return batch, inputs


def children(pid):
    """Process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if entry.isdigit() and int(fields[1]) == pid:
            found.append(int(entry))
    return found


def running(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def check_outputs(tmp_path, records, inputs):
    """Every output there is belongs to a file reported ok and is complete;
    no temporary file is left."""
    ok = {r["output"] for r in records if r["status"] in ("ok", "skipped")}
    out = tmp_path / "out"
    assert {str(out / name) for name in os.listdir(out) if not name.startswith(".")} == ok
    for path in ok:
        assert sf.info(path).frames == sf.info(inputs[0]).frames
    return leftovers(out)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_ctrl_c_ends_the_files_in_flight(tmp_path, plugin):
    """Ctrl-C: exit code 130; the two files in flight are stopped and
    reported; every finished file is reported once, then a summary line."""
    batch, inputs = hang_in_flight(tmp_path, plugin)
    os.killpg(batch.pid, signal.SIGINT)   # as a terminal does: the whole process group
    out, err = batch.communicate(timeout=60)
    assert batch.returncode == 130, err
    records = [json.loads(line) for line in report_lines(tmp_path)]
    files, final = records[:-1], records[-1]
    assert final["summary"] and final["counts"]["ok"] == 4 and final["counts"]["failed"] == 2
    assert sorted(r["input"] for r in files) == sorted(inputs)
    stopped = [r for r in files if r["status"] != "ok"]
    assert sorted(r["input"] for r in stopped) == inputs[4:]
    assert all("interrupted" in r["error"] for r in stopped)
    assert check_outputs(tmp_path, files, inputs) == []
    assert "interrupted" in out


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_sigterm_ends_the_batch_as_ctrl_c_does(tmp_path, plugin):
    """SIGTERM to the batch's process group (as timeout and systemd send it):
    exit code 143, the files in flight stopped and reported, no temporary
    file left, the report closed by its summary line."""
    batch, inputs = hang_in_flight(tmp_path, plugin)
    os.killpg(batch.pid, signal.SIGTERM)
    out, err = batch.communicate(timeout=60)
    assert batch.returncode == 143, err
    records = [json.loads(line) for line in report_lines(tmp_path)]
    files, final = records[:-1], records[-1]
    assert final["summary"] and final["interrupted"] and final["counts"]["ok"] == 4
    assert sorted(r["input"] for r in files) == sorted(inputs)
    assert sorted(r["input"] for r in files if r["status"] != "ok") == inputs[4:]
    assert check_outputs(tmp_path, files, inputs) == []


@pytest.mark.skipif(os.name != "posix", reason="POSIX signals")
def test_a_worker_ended_by_sigterm_removes_its_temporary_output(tmp_path, plugin):
    """A worker sent SIGTERM in the middle of a render (by itself: no batch
    around it to clean up) removes its temporary output and dies of SIGTERM."""
    import multiprocessing

    from orvo_vst.batch._worker import worker_main

    data = np.random.default_rng(4).uniform(-0.5, 0.5, (20 * 65536, 2)).astype("float32")
    sf.write(str(tmp_path / "in.wav"), data, 44100, subtype="FLOAT")
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"heavy %d" % i: {"path": plugin("heavy"), "max_channels": 2}
                                                for i in range(4)}}))
    ctx = multiprocessing.get_context("spawn")
    conn, child = ctx.Pipe()
    worker = ctx.Process(target=worker_main, args=(child, str(job), "ERROR"), daemon=True)
    worker.start()
    child.close()
    try:
        assert conn.poll(120) and conn.recv()[0] == "ready"
        conn.send((str(job), str(tmp_path / "in.wav"), str(tmp_path / "out.wav")))
        while not [name for name in os.listdir(tmp_path) if ".partial" in name]:
            assert worker.is_alive() and not conn.poll(), "the render ended before it was stopped"
        os.kill(worker.pid, signal.SIGTERM)
        worker.join(120)
    finally:
        if worker.is_alive():
            worker.kill()
            worker.join()
        conn.close()
    assert worker.exitcode == -signal.SIGTERM
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "job.json"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_killed_batch_leaves_no_orphans_and_resumes(tmp_path, plugin):
    """SIGKILL to the batch: its workers (hung in a plug-in) do not live on.
    --resume renders only what was not ok, clearing the killed workers'
    temporary files and nothing else."""
    batch, inputs = hang_in_flight(tmp_path, plugin)
    workers = children(batch.pid)
    try:
        batch.kill()
        batch.wait(timeout=60)
        deadline = time.monotonic() + 10
        while any(running(pid) for pid in workers) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not [pid for pid in workers if running(pid)], "workers outlived their batch"
    finally:
        for pid in workers:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
        batch.communicate(timeout=60)
    first = [json.loads(line) for line in report_lines(tmp_path)]
    assert [r["status"] for r in first] == ["ok"] * 4
    with open(tmp_path / "report.jsonl", "a") as f:
        f.write('{"input": "a record cut sh')   # as a kill in the middle of a write would
    out = tmp_path / "out"
    assert len(leftovers(out)) == 2   # the killed workers' temporary files
    ended = subprocess.Popen(["true"])
    ended.wait()
    keep = [".clip04.wav.partial-%d-1-1.wav" % os.getpid(),     # a running writer's
            ".other.wav.partial-%d-1-1.wav" % ended.pid,        # not an output of the batch
            ".clip05.wav.partial-%d-1-1.flac" % ended.pid,      # another output's extension
            ".clip05.wav.partial-x"]                            # not a temporary file's name
    for name in keep:
        (out / name).write_bytes(b"")
    for path in inputs[4:]:   # the hanging files mended; the job stays (another job renders all again)
        data, rate = sf.read(path, dtype="float32")
        data[data == MARKER] = 0.0
        sf.write(path, data, rate, subtype="FLOAT")
    done = subprocess.run(batch_command(tmp_path, job_file(tmp_path, plugin("marker_hang")), "--resume"),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    second = [json.loads(line) for line in report_lines(tmp_path)[len(first) + 1:]]
    files, final = second[:-1], second[-1]
    assert final["summary"] and final["counts"]["skipped"] == 4 and final["counts"]["ok"] == 2
    assert sorted((r["input"], r["status"]) for r in files) == sorted(
        [(r["input"], "skipped") for r in first] + [(p, "ok") for p in inputs[4:]])
    assert sorted(check_outputs(tmp_path, files, inputs)) == sorted(keep)


@pytest.mark.parametrize("items, message", [
    ([("a.wav", "o/x.wav"), ("b.wav", "o/x.wav")], "items 1 and 2 both write"),
    ([("a.wav", "a.wav")], "is its input"),
    ([("a.wav", "job.json/x.wav")], "cannot make the output folder .*job.json"),   # a file in the way
])
def test_bad_items_refused_before_anything_starts(tmp_path, plugin, items, message, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(BatchError, match=message):
        render_batch(job_file(tmp_path, plugin("passthrough")), items, progress=False)
    assert not (tmp_path / "o").exists()


def test_chain_that_cannot_load_fails_fast(tmp_path):
    inputs = write_inputs(tmp_path / "in", 2)
    with pytest.raises(BatchError, match="missing.so"):
        render_batch(job_file(tmp_path, str(tmp_path / "missing.so")), items_for(inputs, tmp_path / "out"),
                     workers=1, progress=False)


def test_corrupt_input_fails_alone(tmp_path, plugin):
    inputs = write_inputs(tmp_path / "in", 2)
    bad = tmp_path / "in" / "bad.wav"
    bad.write_bytes(b"RIFF nonsense")
    results = render_batch(job_file(tmp_path, plugin("passthrough")),
                           items_for(inputs + [str(bad)], tmp_path / "out"), workers=1, progress=False)
    assert [r.status for r in results] == ["ok", "ok", "failed"]
    assert str(bad) in results[2].error


@pytest.mark.parametrize("name, text, row", [
    ("m.csv", "input,output\n{a},x.wav\n{a},\n", 3),
    ("m.jsonl", '{{"input": "{a}", "output": "x.wav"}}\nnot json\n', 2),
    ("m.jsonl", '{{"input": "{a}", "output": "x.wav", "job": "nowhere.json"}}\n', 1),
])
def test_bad_manifest_row_is_named(tmp_path, plugin, name, text, row, capsys):
    from orvo_vst.cli import main

    inputs = write_inputs(tmp_path / "in", 1)
    manifest = tmp_path / name
    manifest.write_text(text.format(a=inputs[0]))
    code = main(["batch", job_file(tmp_path, plugin("passthrough")), str(manifest),
                 "--out-dir", str(tmp_path / "out"), "--no-progress"])
    assert code == 1
    assert ("row %d" % row) in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_dask_local_cluster(tmp_path, plugin, monkeypatch):
    distributed = pytest.importorskip("dask.distributed", reason="Dask is not installed: "
                                      "pip install 'dask[distributed]' (extra cluster)")
    import dask

    monkeypatch.setenv("ORVO_TEST_MARKER_FILE", str(tmp_path / "crashed-once"))
    inputs = write_inputs(tmp_path / "in", 5, marked={1})
    once = write_inputs(tmp_path / "in2", 2, marked={0})
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                     dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        crashed = render_batch(job_file(tmp_path, plugin("marker_crash")),
                               items_for(inputs, tmp_path / "out"), client=client, progress=False)
        retried = render_batch(job_file(tmp_path, plugin("marker_once"), name="once.json"),
                               items_for(once, tmp_path / "out2"), client=client, retries=1,
                               progress=False)
    assert [r.status for r in crashed] == ["ok", "crashed", "ok", "ok", "ok"]
    assert inputs[1] in crashed[1].error
    assert [(r.status, r.attempts) for r in retried] == [("ok", 2), ("ok", 1)]


def test_dask_tasks_carry_files_and_a_crash_ends_only_its_worker_process(tmp_path, plugin, dask_client):
    """20 files go out in fewer tasks than files; the marked file's SIGSEGV
    ends the worker process rendering it, not its Dask worker: only that
    file crashed, with its signal, and the Dask workers live on."""
    from distributed import get_task_stream

    before = dask_client.run(os.getpid)
    inputs = write_inputs(tmp_path / "in", 20, marked={7})
    with get_task_stream(dask_client) as stream:
        results = render_batch(job_file(tmp_path, plugin("marker_crash")), items_for(inputs, tmp_path / "out"),
                               client=dask_client, progress=False)
    assert [r.status for r in results] == ["ok"] * 7 + ["crashed"] + ["ok"] * 12
    assert results[7].signal == "SIGSEGV" and inputs[7] in results[7].error
    assert dask_client.run(os.getpid) == before
    assert 0 < len({t["key"] for t in stream.data if "orvo-batch" in str(t["key"])}) < 20


def test_a_lost_dask_worker_fails_only_the_file_it_rendered(tmp_path, plugin, dask_client):
    """The marked file's plug-in kills the Dask worker running its task: the
    task's other files are sent again, and only the marked file ends
    crashed, named in its error (the batch in a process of its own: a lost
    cluster would hang it)."""
    inputs = write_inputs(tmp_path / "in", 20, marked={3})
    done = subprocess.run(batch_command(tmp_path, job_file(tmp_path, plugin("marker_orphan")), "--scheduler",
                                        dask_client.scheduler_info()["address"]),
                          capture_output=True, text=True, timeout=300)
    dask_client.wait_for_workers(2, timeout=120)   # the module's other tests keep two workers
    assert done.returncode == 1, done.stderr[-3000:]
    files = [json.loads(line) for line in report_lines(tmp_path)][:-1]
    assert sorted((r["input"], r["status"]) for r in files) == [
        (p, "crashed" if p == inputs[3] else "ok") for p in inputs]
    crashed = [r for r in files if r["status"] == "crashed"][0]
    assert inputs[3] in crashed["error"] and crashed["attempts"] == 1


def worker_processes(dask_pid):
    """The batch's worker processes that the Dask worker `dask_pid` started."""
    found = []
    for pid in children(dask_pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"orvo_vst.batch._worker" in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def hanging(tmp_path):
    """Whether a file's temporary output is open in the out folder."""
    return (tmp_path / "out").is_dir() and bool(leftovers(tmp_path / "out"))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("ending", ["finished", "client killed"])
def test_no_worker_process_outlives_its_dask_batch_or_cluster(tmp_path, plugin, ending):
    """A Dask worker keeps its worker processes (plug-ins loaded) from one
    task to the next, never longer: they end with the batch, and when the
    batch's client is killed while a file hangs in its plug-in, they end at
    the latest with the cluster (the batch in a process of its own)."""
    distributed = pytest.importorskip("dask.distributed", reason="Dask is not installed: "
                                      "pip install 'dask[distributed]' (extra cluster)")
    inputs = write_inputs(tmp_path / "in", 12, marked={10} if ending == "client killed" else ())
    job = job_file(tmp_path, plugin("marker_hang"))
    deadline = time.monotonic() + 120   # a guard against waiting for ever, not a timing check
    seen = set()
    with distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        [dask_pid] = client.run(os.getpid).values()
        batch = subprocess.Popen(batch_command(tmp_path, job, "--scheduler", cluster.scheduler_address),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            while batch.poll() is None and not (ending == "client killed" and hanging(tmp_path)):
                seen.update(worker_processes(dask_pid))
                assert time.monotonic() < deadline, "the batch never reached its hanging file"
                time.sleep(0.02)
            if ending == "client killed":
                seen.update(worker_processes(dask_pid))
                batch.kill()
        finally:
            _, err = batch.communicate(timeout=120)
        assert seen, "no worker process was seen: %s" % err[-3000:]
        if ending == "finished":
            assert batch.returncode == 0, err[-3000:]
            while any(running(pid) for pid in seen) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert not [pid for pid in seen if running(pid)], "worker processes outlived their batch"
        else:
            assert [pid for pid in seen if running(pid)], "the hanging file's worker process ended early"
    while any(running(pid) for pid in seen) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not [pid for pid in seen if running(pid)], "worker processes outlived their cluster"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_dask_reports_each_file_as_it_ends_and_stops_on_ctrl_c(tmp_path, plugin, dask_client):
    """A task's files are reported as they end: the first file is in the
    report while the second, of the same task (the first of 16 files over
    two threads), hangs. Ctrl-C then ends the hanging files as interrupted
    (exit code 130); the tasks not started render nothing."""
    inputs = write_inputs(tmp_path / "in", 16, marked={1, 3})
    address = dask_client.scheduler_info()["address"]
    batch = subprocess.Popen(batch_command(tmp_path, job_file(tmp_path, plugin("marker_hang")),
                                           "--scheduler", address),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    deadline = time.monotonic() + 120   # a guard against waiting for ever, not a timing check

    def reported():
        return {json.loads(line)["input"] for line in report_lines(tmp_path)}

    def hanging():
        return {name.split(".")[1] for name in leftovers(tmp_path / "out")}

    while inputs[0] not in reported() or hanging() != {"clip01", "clip03"}:
        assert batch.poll() is None, batch.communicate()
        assert time.monotonic() < deadline, "the batch never reached its hanging files"
        time.sleep(0.05)
    os.killpg(batch.pid, signal.SIGINT)
    out, err = batch.communicate(timeout=60)
    assert batch.returncode == 130, err
    records = [json.loads(line) for line in report_lines(tmp_path)]
    files, final = records[:-1], records[-1]
    assert final["summary"] and final["interrupted"]
    stopped = sorted(r["input"] for r in files if r["status"] != "ok")
    assert stopped == [inputs[1], inputs[3]], ([(os.path.basename(r["input"]), r["status"]) for r in files], err[-3000:])
    assert all("interrupted" in r["error"] for r in files if r["status"] != "ok")
    assert check_outputs(tmp_path, files, inputs) == []


def _tone(path, rms_dbfs, seconds=1.0, noise=False, rate=48000):
    """A stereo 1 kHz sine (about rms_dbfs + 3 LUFS) or white noise at rms_dbfs."""
    t = np.arange(int(seconds * rate)) / rate
    if noise:
        x = np.random.default_rng(5).standard_normal(t.size)
        x *= 10 ** (rms_dbfs / 20) / np.sqrt(np.mean(x ** 2))
    else:
        x = 10 ** (rms_dbfs / 20) * np.sqrt(2) * np.sin(2 * np.pi * 1000 * t)
    sf.write(str(path), np.stack([x, x], axis=1), rate, subtype="FLOAT")
    return str(path)


def _normalising_job(tmp_path, limiter_path, target):
    # The limiter's output level at -10 dB holds back any gain beyond it.
    params = {"Bypass": {"value": 1.0}, "Gain": {"value": 0.0},
              "Output Level": {"value": -10.0, "normalized": False, "fullscale": -30.0}}
    path = tmp_path / "job.json"
    path.write_text(json.dumps({"normalize": dict({"enable": True, "error_db": 0.5,
                                                   "limiter": {"entry": "lim"}}, **target),
                                "plugins_list": {"lim": {"path": limiter_path, "params": params}}}))
    return str(path)


def test_a_missed_loudness_target_has_a_status_of_its_own(tmp_path, limiter_path):
    from orvo_vst.loudness import measure

    (tmp_path / "in").mkdir()
    quiet = _tone(tmp_path / "in" / "a_quiet.wav", -30.0, noise=True)   # needs more than the limiter gives
    right = _tone(tmp_path / "in" / "b_right.wav", -17.0)               # -14 LUFS already
    report = tmp_path / "report.jsonl"
    done = subprocess.run([sys.executable, "-m", "orvo_vst", "batch", _normalising_job(
        tmp_path, limiter_path, {"target_lufs": -14.0}), str(tmp_path / "in"), "--out-dir", str(tmp_path / "out"),
        "-j", "1", "--report", str(report), "--no-progress"], capture_output=True, text=True, timeout=180)
    assert done.returncode == 3, done.stderr
    records = [json.loads(line) for line in report.read_text().splitlines()]
    assert records[-1]["counts"]["missed"] == 1 and records[-1]["counts"]["ok"] == 1
    missed, ok = records[0], records[1]
    assert (missed["input"], missed["status"], ok["input"], ok["status"]) == (quiet, "missed", right, "ok")
    assert quiet in missed["error"] and "misses the target: -14.00 LUFS wanted" in missed["error"]
    for record in records[:2]:
        # Both levels on the target's own scale, each labelled with it.
        assert (record["input_scale"], record["output_scale"], record["level_unit"]) == ("LUFS",) * 3
        assert record["input_level"] == pytest.approx(measure(record["input"]).integrated, abs=0.01)
        assert record["output_level"] == pytest.approx(measure(record["output"]).integrated, abs=0.01)
    assert "missed" in done.stdout and quiet in done.stdout


def test_job_level_figures_are_labelled_as_the_job_level(tmp_path, limiter_path):
    from orvo_vst.render_job import RenderJob

    src = _tone(tmp_path / "in.wav", -20.0)
    [result] = render_batch(_normalising_job(tmp_path, limiter_path, {"target_rms": -12.0}),
                            [(src, str(tmp_path / "out.wav"))], workers=1, progress=False)
    assert result.status == "ok"
    assert (result.input_scale, result.output_scale, result.level_unit) == ("job level", "job level", "dB RMS")
    assert result.input_level == pytest.approx(RenderJob().rms_peak_measurment(src)[1])
    assert result.output_level == pytest.approx(RenderJob().rms_peak_measurment(str(tmp_path / "out.wav"))[1],
                                                abs=1e-6)
# A batch run in a child process whose spawned workers (which import this
# program as __mp_main__) are changed by $ORVO_TEST_HOOK:
#   kill / hang    the worker dies, or hangs, right after the output was renamed
#                  into place, before its levels are measured
#   replace-input  the input is rewritten once its render is done (as a user
#                  replacing it during the render would)
HOOKED_BATCH = textwrap.dedent("""
    import json, os, signal, sys, time

    import orvo_vst.batch._worker as worker
    import orvo_vst.render as job_runner

    hook = os.environ["ORVO_TEST_HOOK"]

    def stop_before_measuring(*args):
        if hook == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(3600)

    render = job_runner.run_parsed_job

    def render_then_replace_input(runner, job, parsed, infile, outfile, **options):
        done = render(runner, job, parsed, infile, outfile, **options)
        with open(infile, "r+b") as f:
            f.seek(-4, os.SEEK_END)
            f.write(b"\\1\\2\\3\\4")
        os.utime(infile, ns=(10 ** 18, 10 ** 18))
        return done

    if __name__ == "__mp_main__":
        if hook in ("kill", "hang"):
            worker._levels = stop_before_measuring
        else:
            job_runner.run_parsed_job = render_then_replace_input
    elif __name__ == "__main__":
        from orvo_vst.batch import render_batch

        job, report, timeout, *paths = sys.argv[1:]
        items = list(zip(paths[::2], paths[1::2]))
        results = render_batch(job, items, workers=1, timeout=float(timeout) or None, report=report,
                               progress=False)
        print(json.dumps([r.as_dict() for r in results]))
""")


def hooked_batch(tmp_path, hook, job, items, timeout=0):
    script = tmp_path / "hooked_batch.py"
    script.write_text(HOOKED_BATCH)
    args = [a for item in items for a in item]
    done = subprocess.run([sys.executable, str(script), job, str(tmp_path / "report.jsonl"), str(timeout),
                           *args], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, ORVO_TEST_HOOK=hook))
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("hook, existing", [("kill", False), ("kill", True), ("hang", True)])
def test_a_worker_stopped_after_the_rename_keeps_the_output(tmp_path, plugin, hook, existing):
    """The output is complete once renamed into place: a worker killed, or
    timed out, while measuring it leaves it there, reported ok without levels
    (earlier the batch deleted it, and with it the earlier good output)."""
    inputs = write_inputs(tmp_path / "in", 1)
    items = items_for(inputs, tmp_path / "out")
    if existing:
        (tmp_path / "out").mkdir()
        sf.write(items[0][1], np.zeros((10, 2)), 22050, subtype="FLOAT")
    [result] = hooked_batch(tmp_path, hook, job_file(tmp_path, plugin("passthrough")), items,
                            timeout=5 if hook == "hang" else 0)
    assert (result["status"], result["attempts"], result["output_level"]) == ("ok", 1, None)
    assert "not measured" in result["note"] and result["frames"] == 2205
    assert np.array_equal(sf.read(items[0][1])[0], sf.read(inputs[0])[0])
    assert leftovers(tmp_path / "out") == []


def run_statuses(job, items, report):
    return [r.status for r in render_batch(job, items, workers=1, report=report, resume=True,
                                           progress=False)]


def test_resume_skips_again_and_again(tmp_path, plugin):
    """A skipped file's record carries what the next resume checks: the
    third run skips as the second did (it rendered everything again)."""
    job = job_file(tmp_path, plugin("passthrough"))
    items = items_for(write_inputs(tmp_path / "in", 3), tmp_path / "out")
    report = str(tmp_path / "report.jsonl")
    assert run_statuses(job, items, report) == ["ok"] * 3
    for _ in range(2):
        assert run_statuses(job, items, report) == ["skipped"] * 3


@pytest.mark.parametrize("change", ["job", "plugin file", "preset file"])
def test_resume_renders_again_what_another_job_made(tmp_path, plugin, change):
    """Outputs of a job that changed since (its content, a plug-in file, a
    preset file it loads) are not kept by --resume."""
    import shutil

    from orvo_vst.presets import Preset, write_preset

    shell = tmp_path / "plug.so"
    shutil.copy(plugin("state_params"), shell)
    preset = tmp_path / "p.fxp"
    write_preset(preset, Preset("FxCk", fx_id=0x4F537450, fx_version=3, name="x", params=(0.5, 0.0)))
    job = tmp_path / "job.json"
    entry = {"path": str(shell), "preset": "p.fxp"}
    job.write_text(json.dumps({"plugins_list": {"p": entry}}))
    items = items_for(write_inputs(tmp_path / "in", 2), tmp_path / "out")
    report = str(tmp_path / "report.jsonl")
    assert run_statuses(str(job), items, report) == ["ok"] * 2
    if change == "job":
        job.write_text(json.dumps({"plugins_list": {"p": dict(entry, params={"Gain": {"value": 0.25}})}}))
    else:
        path = shell if change == "plugin file" else preset
        os.utime(path, ns=(os.stat(path).st_atime_ns, os.stat(path).st_mtime_ns + 10 ** 9))
    assert run_statuses(str(job), items, report) == ["ok"] * 2
    assert run_statuses(str(job), items, report) == ["skipped"] * 2


def keyed_rows(tmp_path, plugin, key_in, job_name="job.json", level=0.5):
    """(rows [(input, output, job)], key file) of a batch whose keygate entry
    takes the key file key.wav (a constant `level`) from the job (`key_in`
    "job") or from a manifest's "sidechain" column ("manifest")."""
    from orvo_vst.commands.batch import collect

    inputs = write_inputs(tmp_path / "in", 2)
    key = tmp_path / "key.wav"
    if not key.exists():
        sf.write(str(key), np.full((2205, 1), level, np.float32), 22050, subtype="FLOAT")
    side = {"inputs": [2, 3], **({"file": "key.wav"} if key_in == "job" else {})}
    job = tmp_path / job_name
    job.write_text(json.dumps({"plugins_list": {"gate": {"path": plugin("keygate"), "sidechain": side}}}))
    given = [str(tmp_path / "in")]
    if key_in == "manifest":
        given = [str(tmp_path / "rows.jsonl")]
        given_rows = [{"input": p, "output": os.path.basename(p), "sidechain": "key.wav"} for p in inputs]
        (tmp_path / "rows.jsonl").write_text("".join(json.dumps(r) + "\n" for r in given_rows))
    return collect(given, str(tmp_path / "out"), "{stem}{ext}", str(job)), key


@pytest.mark.parametrize("key_in", ["job", "manifest"])
def test_resume_renders_again_what_a_changed_key_file_made(tmp_path, plugin, key_in):
    """A sidechain key file is read by the render as the plug-ins are: an
    output made with a key file that changed since is not kept by resume."""
    rows, key = keyed_rows(tmp_path, plugin, key_in)
    items, jobs = [(i, o) for i, o, _ in rows], [j for _, _, j in rows]
    report = str(tmp_path / "report.jsonl")

    def statuses():
        return [r.status for r in render_batch(jobs[0], items, jobs=jobs, workers=1, report=report, resume=True,
                                               progress=False)]

    assert statuses() == ["ok"] * 2
    assert statuses() == ["skipped"] * 2
    sf.write(str(key), np.full((2205, 1), 0.25, np.float32), 22050, subtype="FLOAT")
    os.utime(key, ns=(os.stat(key).st_atime_ns, os.stat(key).st_mtime_ns + 10 ** 9))
    assert statuses() == ["ok"] * 2
    for inp, out in items:
        np.testing.assert_array_equal(sf.read(out, dtype="float32")[0], sf.read(inp, dtype="float32")[0] * 0.25)


def test_resume_keeps_no_output_of_a_row_job_another_batch_could_rewrite(tmp_path, plugin):
    """Records whose manifest row job had a name of the manifest and row
    alone (which a second batch over the manifest rewrote while the first
    rendered) are not kept by resume, even where the content is the same."""
    rows, _ = keyed_rows(tmp_path, plugin, "manifest")
    items, jobs = [(i, o) for i, o, _ in rows], [j for _, _, j in rows]
    report = tmp_path / "report.jsonl"

    def statuses():
        return [r.status for r in render_batch(jobs[0], items, jobs=jobs, workers=1, report=str(report),
                                               resume=True, progress=False)]

    assert statuses() == ["ok"] * 2
    records = [json.loads(line) for line in report.read_text().splitlines()]
    for record in records[:-1]:   # as such a batch recorded them
        record["job"] = os.path.join(os.path.dirname(record["job"]), "rows-row%d.json" % (1 + jobs.index(record["job"])))
    report.write_text("".join(json.dumps(r) + "\n" for r in records))
    assert statuses() == ["ok"] * 2
    assert statuses() == ["skipped"] * 2


def test_two_batches_over_one_manifest_keep_their_own_row_jobs(tmp_path, plugin):
    """A second batch over the same manifest, with another job, started while
    the first has not rendered yet, leaves the first its own chain."""
    first, _ = keyed_rows(tmp_path, plugin, "manifest", "first.json")
    first_jobs = [j for _, _, j in first]
    before = [open(j).read() for j in first_jobs]
    from orvo_vst.commands.batch import collect

    second = tmp_path / "second.json"   # the same gate, then silence
    second.write_text(json.dumps({"plugins_list": {
        "gate": {"path": plugin("keygate"), "sidechain": {"inputs": [2, 3]}},
        "mute": {"path": plugin("gain"), "params": {"Gain": {"value": 0.0}}}}}))
    collect([str(tmp_path / "rows.jsonl")], str(tmp_path / "out"), "{stem}{ext}", str(second))
    assert [open(j).read() for j in first_jobs] == before
    results = render_batch(first_jobs[0], [(i, o) for i, o, _ in first], jobs=first_jobs, workers=1,
                           progress=False)
    assert [r.status for r in results] == ["ok"] * 2
    for inp, out, _ in first:
        np.testing.assert_array_equal(sf.read(out, dtype="float32")[0], sf.read(inp, dtype="float32")[0] * 0.5)


@pytest.mark.parametrize("strict", [False, True], ids=["warned", "strict"])
@pytest.mark.parametrize("where", ["job", "row"])
def test_job_warnings_reach_the_batch_log_once_and_strict_fails(tmp_path, plugin, where, strict):
    """A misspelt key in a parameter setting, in the batch's job or in a
    manifest row's params: its warning is logged once for the three files
    and carried by each one's report line; --strict fails the batch before
    any file, as `render --strict` fails the job."""
    inputs = write_inputs(tmp_path / "in", 3)
    setting = {"Gain": {"valeu": 0.2}}
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"g": {"path": plugin("gain"),
                                                      **({"params": setting} if where == "job" else {})}}}))
    given = str(tmp_path / "in")
    if where == "row":
        given = str(tmp_path / "rows.jsonl")
        (tmp_path / "rows.jsonl").write_text("".join(
            json.dumps({"input": p, "output": os.path.basename(p), "params": setting}) + "\n" for p in inputs))
    report = tmp_path / "report.jsonl"
    done = subprocess.run([sys.executable, "-m", "orvo_vst", "batch", str(job), given, "--out-dir",
                           str(tmp_path / "out"), "-j", "1", "--report", str(report), "--no-progress",
                           *(["--strict"] if strict else [])], capture_output=True, text=True, timeout=120)
    if strict:
        assert done.returncode == 1, done.stderr
        assert "valeu: unknown key; did you mean 'value'?" in done.stderr, done.stderr
        assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []
        return
    assert done.returncode == 0, done.stderr
    warned = [line for line in done.stderr.splitlines() if "valeu" in line]
    assert len(warned) == (1 if where == "job" else 3), done.stderr   # once per job: each row has its own
    assert warned[0].startswith("WARNING: ") and "did you mean 'value'?" in warned[0]
    files = [json.loads(line) for line in report.read_text().splitlines()][:-1]
    assert [r["status"] for r in files] == ["ok"] * 3
    assert all(len(r["warnings"]) == 1 and "did you mean 'value'?" in r["warnings"][0] for r in files)
    for inp in inputs:   # the gain stays at its own unity
        np.testing.assert_array_equal(sf.read(str(tmp_path / "out" / os.path.basename(inp)))[0], sf.read(inp)[0])


def test_resume_renders_an_input_replaced_during_its_render(tmp_path, plugin):
    """The input's identity is taken before it is read: one replaced while
    it rendered does not match the record, so resume renders it again."""
    inputs = write_inputs(tmp_path / "in", 1)
    items = items_for(inputs, tmp_path / "out")
    job = job_file(tmp_path, plugin("passthrough"))
    [first] = hooked_batch(tmp_path, "replace-input", job, items)
    assert first["status"] == "ok"
    again = render_batch(job, items, workers=1, report=str(tmp_path / "report.jsonl"), resume=True,
                         progress=False)
    assert [r.status for r in again] == ["ok"]
    assert np.array_equal(sf.read(items[0][1])[0], sf.read(inputs[0])[0])


def test_a_chain_that_can_render_no_file_fails_once(tmp_path, plugin):
    """A one-input plug-in can carry no stereo file: the batch stops before
    any file, once, with the reason (not one failure per file, retried)."""
    inputs = write_inputs(tmp_path / "in", 4)
    with pytest.raises(BatchError, match=r"none of the 4 files.*INPUT channels count \[1\]"):
        render_batch(job_file(tmp_path, plugin("in1out2")), items_for(inputs, tmp_path / "out"),
                     workers=2, retries=2, progress=False)
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_only_crashes_timeouts_and_io_errors_are_tried_again(tmp_path, plugin):
    """A file its chain cannot carry, and a corrupt one, fail at their first
    attempt whatever the retries: another attempt would fail the same way."""
    mono = tmp_path / "in" / "mono.wav"
    stereo = write_inputs(tmp_path / "in", 1)[0]
    sf.write(str(mono), np.zeros((1000, 1)), 22050, subtype="FLOAT")
    bad = tmp_path / "in" / "bad.wav"
    bad.write_bytes(b"RIFF nonsense")
    results = render_batch(job_file(tmp_path, plugin("in1out2")),
                           items_for([str(mono), stereo, str(bad)], tmp_path / "out"),
                           workers=1, retries=2, progress=False)
    assert [(r.status, r.attempts) for r in results] == [("ok", 1), ("failed", 1), ("failed", 1)]
    assert stereo in results[1].error and "INPUT channels count [1]" in results[1].error
    assert str(bad) in results[2].error


@pytest.mark.parametrize("output, allow, written", [
    ("x.wav", False, "out/x.wav"),            # under --out-dir, not beside the manifest
    ("sub/y.wav", False, "out/sub/y.wav"),
    ("../esc.wav", False, None),              # escapes --out-dir: refused
    ("{elsewhere}", False, None),
    ("../esc.wav", True, "esc.wav"),
    ("{elsewhere}", True, "elsewhere/e.wav"),
])
def test_manifest_outputs_go_under_the_out_dir(tmp_path, plugin, capsys, output, allow, written):
    """The manifest (a CSV with a byte-order mark, as spreadsheets save it)
    lies in its own folder; its relative outputs land under --out-dir."""
    from orvo_vst.cli import main

    inputs = write_inputs(tmp_path / "in", 1)
    (tmp_path / "lists").mkdir()
    manifest = tmp_path / "lists" / "m.csv"
    target = output.format(elsewhere=tmp_path / "elsewhere" / "e.wav")
    manifest.write_text("\ufeffinput,output\n%s,%s\n" % (inputs[0], target), encoding="utf-8")
    code = main(["batch", job_file(tmp_path, plugin("passthrough")), str(manifest), "--out-dir",
                 str(tmp_path / "out"), "--no-progress"] + (["--allow-outside"] if allow else []))
    err = capsys.readouterr().err
    if written is None:
        assert code == 1 and "outside --out-dir" in err and "--allow-outside" in err
        assert not os.path.exists(tmp_path / "esc.wav") and not (tmp_path / "elsewhere").exists()
    else:
        assert code == 0, err
        assert sf.info(str(tmp_path / written)).frames == 2205
    assert not os.path.exists(tmp_path / "lists" / output.split("/")[-1])


def test_an_out_dir_inside_the_input_folder_is_not_read(tmp_path, plugin):
    from orvo_vst.cli import main

    write_inputs(tmp_path / "in", 2)
    job = job_file(tmp_path, plugin("passthrough"))
    for _ in range(2):
        assert main(["batch", job, str(tmp_path / "in"), "--out-dir", str(tmp_path / "in" / "out"),
                     "--no-progress"]) == 0
    assert sorted(os.listdir(tmp_path / "in" / "out")) == ["clip00.wav", "clip01.wav"]


@pytest.mark.parametrize("normalize", [False, True], ids=["plain", "target_rms"])
def test_low_sample_rate_renders_with_its_loudness_unknown(tmp_path, plugin, normalize):
    """Loudness cannot be measured below 4000 Hz: where it only informs (a
    batch's levels, the log of a job-level normalisation) it is None and the
    file is ok."""
    inputs = write_inputs(tmp_path / "in", 1, rate=3000)
    job = tmp_path / "job.json"
    # (a tolerance the gain stage's output lies within: the output is checked against the target)
    job.write_text(json.dumps({"plugins_list": {"p": {"path": plugin("gain")}}, "normalize": {
        "enable": normalize, "target_rms": -14.0, "error_db": 20.0,
        "limiter": {"entry": "p", "bypass": None}}}))
    [result] = render_batch(str(job), items_for(inputs, tmp_path / "out"), workers=1, progress=False)
    assert (result.status, result.frames) == ("ok", 2205), result.error
    if normalize:
        assert result.level_unit == "dB RMS" and result.output_level is not None
    else:
        assert (result.input_level, result.output_level) == (None, None)


def test_batch_keeps_modes_and_refuses_read_only_outputs(tmp_path, plugin):
    inputs = write_inputs(tmp_path / "in", 2)
    items = items_for(inputs, tmp_path / "out")
    (tmp_path / "out").mkdir()
    for (_, out), before in zip(items, (0o600, 0o444)):
        sf.write(out, np.zeros((10, 2)), 22050, subtype="FLOAT")
        os.chmod(out, before)
    job = job_file(tmp_path, plugin("passthrough"))
    with pytest.raises(BatchError, match=r"read-only.*%s.*force" % items[1][1]):
        render_batch(job, items, workers=1, progress=False)
    assert sf.info(items[0][1]).frames == 10   # nothing was rendered
    results = render_batch(job, items, workers=1, progress=False, force=True)
    assert [r.status for r in results] == ["ok", "ok"]
    assert [os.stat(out).st_mode & 0o777 for _, out in items] == [0o600, 0o444]

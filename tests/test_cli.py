"""The orvo-vst command line: the demo, rendering, and one-line errors."""
import json
import re
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from orvo_vst.cli import bundled_limiter_path, main


def run_cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "orvo_vst", *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def levels(text, label):
    m = re.search(r"^%s\s+RMS\s+(-?[\d.]+|-inf) dB" % label, text, re.M)
    assert m, text
    return float(m.group(1))


def test_demo_moves_the_level_toward_the_target(tmp_path):
    done = run_cli("demo", str(tmp_path / "demo"))
    assert done.returncode == 0, done.stderr
    before, after = levels(done.stdout, "input"), levels(done.stdout, "output")
    assert abs(after + 14.0) < abs(before + 14.0)
    assert abs(after + 14.0) <= 0.5
    for name in ("demo_input.wav", "demo_job.json", "demo_output.wav"):
        assert (tmp_path / "demo" / name).is_file()
    assert "Normilize [ COEFFICIENT ]" in done.stderr


@pytest.fixture
def stereo_wav(tmp_path):
    path = tmp_path / "in.wav"
    rng = np.random.default_rng(1)
    sf.write(path, rng.uniform(-0.3, 0.3, (5000, 2)), 44100, subtype="PCM_16")
    return path


def write_job(path, params):
    job = {"plugins_list": {"lim": {"path": bundled_limiter_path(), "params": params}}}
    path.write_text(json.dumps(job))
    return path


def test_render_writes_the_output(tmp_path, stereo_wav):
    job = write_job(tmp_path / "job.json", {"Bypass": {"value": 1.0}})
    out = tmp_path / "out.wav"
    done = run_cli("render", str(job), str(stereo_wav), str(out), "--block-size", "256")
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(sf.read(out)[0], sf.read(stereo_wav)[0])


@pytest.mark.parametrize("case, expected", [
    ("missing_job", "job file not found"),
    ("missing_input", "input file not found"),
    ("missing_folder", "output folder does not exist"),
    ("bad_json", "not valid JSON"),
    ("unknown_parameter", "unknown parameter name"),
    ("bad_plugin_path", "is not a file!"),
    ("not_a_plugin", "null pointer when loading a DLL"),
])
def test_render_errors_are_one_line_without_traceback(tmp_path, stereo_wav, case, expected):
    job = write_job(tmp_path / "job.json", {"Bypass": {"value": 1.0}})
    infile, out = str(stereo_wav), str(tmp_path / "out.wav")
    if case == "missing_job":
        job = tmp_path / "nope.json"
    elif case == "missing_input":
        infile = str(tmp_path / "nope.wav")
    elif case == "missing_folder":
        out = str(tmp_path / "no" / "out.wav")
    elif case == "bad_json":
        job.write_text("{ not json")
    elif case == "unknown_parameter":
        write_job(job, {"No Such Knob": {"value": 0.5}})
    elif case == "bad_plugin_path":
        job.write_text(json.dumps({"plugins_list": {"x": {"path": str(tmp_path / "nothing.so")}}}))
    elif case == "not_a_plugin":
        fake = tmp_path / "fake.so"
        fake.write_text("not a shared object")
        job.write_text(json.dumps({"plugins_list": {"x": {"path": str(fake)}}}))
    done = run_cli("render", str(job), infile, out)
    assert done.returncode == 1
    error_lines = [l for l in done.stderr.splitlines() if l.startswith("orvo-vst: error:")]
    assert len(error_lines) == 1 and expected in error_lines[0], done.stderr
    assert "Traceback" not in done.stderr


def test_info_and_measure(capsys, stereo_wav):
    assert main(["info", bundled_limiter_path()]) == 0
    text = capsys.readouterr().out
    assert text.startswith("name: Orvo Limiter\nvendor: Orvo Lab\n")
    assert "\n0 - Gain - 0.000000; [display] - 0.00 dB\n" in text
    assert main(["measure", str(stereo_wav)]) == 0
    text = capsys.readouterr().out
    assert re.search(r"^  integrated loudness\s+(-?\d+\.\d\d|-inf) LUFS$", text, re.M), text
    assert re.search(r"^  job level \(RMS \+ 5\.25 dB\)\s+-?\d+\.\d\d dB$", text, re.M), text


# ---------------------------------------------------------------- help, version, global options

def subcommand_parsers():
    import argparse

    from orvo_vst.cli import build_parser

    parser = build_parser()
    sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return parser, sub.choices


@pytest.mark.parametrize("name", sorted(subcommand_parsers()[1]) + ["(top)"])
def test_every_argument_is_described_in_help(name):
    import argparse

    parser, choices = subcommand_parsers()
    target = parser if name == "(top)" else choices[name]
    text = target.format_help()
    for action in target._actions:
        assert action.help and action.help != argparse.SUPPRESS, (name, action.dest)
        shown = action.option_strings[0] if action.option_strings else action.metavar or action.dest
        assert shown in text, (name, shown)


def test_version_is_the_package_version():
    from importlib.metadata import version

    import orvo_vst

    done = run_cli("--version")
    assert done.returncode == 0
    assert done.stdout.strip() == "orvo-vst %s" % orvo_vst.__version__ == "orvo-vst %s" % version("orvo_vst")


@pytest.mark.parametrize("argv, level, strict", [
    (["render", "j", "i", "o"], None, False),
    (["--log-level", "ERROR", "render", "j", "i", "o"], "ERROR", False),
    (["render", "j", "i", "o", "--log-level", "error"], "ERROR", False),
    (["--log-level", "DEBUG", "render", "--log-level", "ERROR", "j", "i", "o"], "ERROR", False),
    (["--strict", "render", "j", "i", "o"], None, True),
    (["render", "j", "i", "o", "--strict"], None, True),
    (["--strict", "--log-level", "INFO", "measure", "f"], "INFO", True),
    (["info", "p", "--log-level", "WARNING", "--strict"], "WARNING", True),
])
def test_global_options_before_or_after_the_subcommand(argv, level, strict):
    args = subcommand_parsers()[0].parse_args(argv)
    assert (args.log_level, args.strict) == (level, strict)


def test_log_level_after_the_subcommand_takes_effect(tmp_path, stereo_wav):
    job = write_job(tmp_path / "job.json", {"Bypass": {"value": 1.0}})
    done = run_cli("render", str(job), str(stereo_wav), str(tmp_path / "out.wav"), "--log-level", "ERROR")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


def test_help_job_and_render_help_show_the_job_format():
    from orvo_vst.jobfile import EXAMPLE, reference

    done = run_cli("help", "job")
    assert done.returncode == 0 and done.stdout == reference()
    assert EXAMPLE.splitlines()[2] in done.stdout
    render_help = run_cli("render", "--help").stdout
    assert "normalized" in render_help and EXAMPLE.splitlines()[2] in render_help
    assert run_cli("help", "render").stdout == render_help


def test_demo_writes_into_a_new_temporary_folder(tmp_path):
    import os

    cwd, temp = tmp_path / "here", tmp_path / "temp"
    cwd.mkdir()
    temp.mkdir()
    done = subprocess.run([sys.executable, "-m", "orvo_vst", "demo"], capture_output=True, text=True,
                          cwd=cwd, timeout=120, env=dict(os.environ, TMPDIR=str(temp)))
    assert done.returncode == 0, done.stderr
    first = done.stdout.splitlines()[0]
    assert first.startswith("folder: %s" % (temp / "orvo-demo-")), done.stdout
    folder = first.split(": ", 1)[1]
    assert sorted(os.listdir(folder)) == ["demo_input.wav", "demo_job.json", "demo_output.wav"]
    assert os.listdir(cwd) == []


# ---------------------------------------------------------------- output formats

@pytest.mark.parametrize("ext, in_subtype, fmt, subtype", [
    ("flac", "PCM_16", "FLAC", "PCM_16"),
    ("flac", "FLOAT", "FLAC", "PCM_24"),
    ("ogg", "PCM_16", "OGG", "VORBIS"),
    ("ogg", "FLOAT", "OGG", "VORBIS"),
    ("mp3", "PCM_16", "MP3", "MPEG_LAYER_III"),
    ("mp3", "FLOAT", "MP3", "MPEG_LAYER_III"),
])
def test_render_to_other_formats(tmp_path, ext, in_subtype, fmt, subtype):
    if fmt not in sf.available_formats():
        pytest.skip("this libsndfile cannot write %s" % fmt)
    t = np.arange(22050) / 44100
    signal = 0.4 * np.stack([np.sin(2 * np.pi * 440 * t), np.sin(2 * np.pi * 660 * t)], axis=1)
    infile = tmp_path / "in.wav"
    sf.write(infile, signal, 44100, subtype=in_subtype)
    job = write_job(tmp_path / "job.json", {"Bypass": {"value": 1.0}})
    out = tmp_path / ("out." + ext)
    done = run_cli("render", str(job), str(infile), str(out), "--no-progress")
    assert done.returncode == 0, done.stderr
    info = sf.info(out)
    assert (info.format, info.subtype, info.channels, info.samplerate) == (fmt, subtype, 2, 44100)
    if subtype != in_subtype:
        assert "INFO: out.%s: %s files cannot hold %s samples: writing %s" % (ext, fmt, in_subtype, subtype) \
            in done.stderr
    rendered = sf.read(out)[0]
    if fmt == "FLAC":
        np.testing.assert_allclose(rendered, sf.read(infile)[0], atol=2.0 ** -15)
    else:  # lossy: same length (MP3 may pad), same level within 0.5 dB
        assert rendered.shape[0] >= signal.shape[0]
        level = lambda x: 20 * np.log10(np.sqrt(np.mean(x ** 2)))
        assert abs(level(rendered) - level(signal)) < 0.5


# ---------------------------------------------------------------- progress bar and log lines

def test_log_lines_and_the_progress_bar_never_share_a_line(tmp_path):
    import fcntl
    import os
    import pty
    import select
    import struct
    import termios

    infile = tmp_path / "in.wav"
    sf.write(infile, np.random.default_rng(2).uniform(-0.1, 0.1, (400000, 2)), 44100, subtype="PCM_16")
    job = {"normalize": {"enable": True, "target_rms": -14.0, "error_db": 0.5},
           "plugins_list": {"FabFilter Pro-L 2 (0)": {
               "path": bundled_limiter_path(), "max_channels": 2,
               "params": {"Bypass": {"value": 1.0}, "Gain": {"value": 0.0}, "Output Level": {"value": 1.0}}}}}
    (tmp_path / "job.json").write_text(json.dumps(job))
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal's size
    proc = subprocess.Popen([sys.executable, "-m", "orvo_vst", "render", "job.json", "in.wav", "out.wav",
                             "--block-size", "64"], cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        if not select.select([master], [], [], 120)[0]:
            proc.kill()
            pytest.fail("the render wrote nothing for 120 s")
        try:
            data = os.read(master, 65536)
        except OSError:  # the other end closed
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    assert proc.wait(timeout=120) == 0
    text = b"".join(chunks).decode()
    assert "frames" in text                                  # the bar was drawn
    lines = [l for l in text.replace("\r\n", "\n").split("\n") if "INFO:" in l]
    assert len(lines) >= 6, text
    for line in lines:
        assert line.split("\r")[-1].startswith("INFO: "), repr(line)


# The job says one thing, the command line another: name, job's "render" keys,
# the command line's options, what the output shows (frames and rate of a
# 5000-frame 44.1 kHz input through the test gain at unity; "error": the render
# fails, as the gains of "@gain=" make it clip), the output's subtype.
OVER_THE_JOB = [
    ("subtype", {"subtype": "PCM_24"}, ["--subtype", "PCM_16"], (5000, 44100), "PCM_16"),
    ("output_rate", {"output_rate": 48000}, ["--output-rate", "22050"], (2500, 22050), "PCM_16"),
    ("tail", {"tail": 0.5}, ["--tail", "none"], (5000, 44100), "PCM_16"),
    ("on_clip", {"on_clip": "warn", "subtype": "PCM_16"}, ["--on-clip", "error", "@gain=1.0"], "error", None),
    ("dither", {"dither": "tpdf", "subtype": "FLOAT"}, ["--dither", "none", "--subtype", "PCM_16"],
     (5000, 44100), "PCM_16"),
]


@pytest.mark.parametrize("name, section, args, shown, subtype", OVER_THE_JOB, ids=[c[0] for c in OVER_THE_JOB])
def test_an_option_on_the_command_line_wins_over_the_job(tmp_path, stereo_wav, plugin, name, section, args,
                                                        shown, subtype):
    gains = [0.5]
    if args[-1].startswith("@gain="):   # three gains at that value: 8 times louder at 1.0, clipping
        gains, args = [float(args[-1][6:])] * 3, args[:-1]
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"render": section, "plugins_list": {
        "g%d" % n: {"path": plugin("gain"), "params": {"Gain": {"value": gain}}} for n, gain in enumerate(gains)}}))
    out = tmp_path / "out.wav"
    done = run_cli("render", str(job), str(stereo_wav), str(out), "--no-progress", *args)
    if shown == "error":
        assert done.returncode == 1 and "clipped" in done.stderr and not out.exists(), done.stderr
        return
    assert done.returncode == 0, done.stderr
    info = sf.info(str(out))
    assert ((info.frames, info.samplerate), info.subtype) == (shown, subtype)
    if name == "dither":   # no dither: the 16-bit input comes back exactly
        np.testing.assert_array_equal(sf.read(out, dtype="int16")[0], sf.read(stereo_wav, dtype="int16")[0])


def test_every_render_option_of_the_command_line_wins_over_the_job(tmp_path, stereo_wav, plugin, monkeypatch):
    """Each option with a "render" key of its own, the job giving the other
    value of each: the render runs with the command line's."""
    from orvo_vst.render_job import RenderJob

    job = tmp_path / "job.json"
    job.write_text(json.dumps({"render": {"compensate_latency": True, "activate": False, "tail": 2.0, "bpm": 90,
                                          "output_rate": 48000, "subtype": "PCM_24", "dither": "none",
                                          "on_clip": "warn"},
                               "plugins_list": {"g": {"path": plugin("gain")}}}))
    seen = {}

    def procces_file(self, parsed, infile, outfile):
        seen.update(parsed.render.as_dict())
        raise KeyboardInterrupt   # nothing to render: the options are what is looked at

    monkeypatch.setattr(RenderJob, "procces_file", procces_file)
    code = main(["render", str(job), str(stereo_wav), str(tmp_path / "out.wav"), "--no-progress",
                 "--no-latency-compensation", "--activate", "--tail", "auto", "--bpm", "120", "--output-rate",
                 "22050", "--subtype", "FLOAT", "--dither", "tpdf", "--on-clip", "error"])
    assert code == 130
    assert {key: seen[key] for key in ("compensate_latency", "activate", "tail", "bpm", "output_rate", "subtype",
                                       "dither", "on_clip")} == {
        "compensate_latency": False, "activate": True, "tail": "auto", "bpm": 120.0, "output_rate": 22050,
        "subtype": "FLOAT", "dither": "tpdf", "on_clip": "error"}

"""The plug-in catalogue: a scan that survives plug-ins that crash, hang or are
not plug-ins, its cache, plug-ins by name, and the scan / list / info commands.

Every probe runs in a child process (that is the scanner's design), so the
crashing test plug-ins never touch the test process. Each test has its own
XDG_CACHE_HOME and no VST_PATH / LXVST_PATH of the caller's."""
import json
import logging
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from orvo_vst import catalogue
from orvo_vst.catalogue import _probe_run
from orvo_vst.catalogue._files import DEFAULT_FOLDERS, search_path, under

from conftest import LSP_DIR, ZAM_DIR

SANITIZED = bool(os.environ.get("ORVO_SANITIZED"))
# Short enough to keep the hanging plug-in cheap, long enough for a slow
# (sanitized) interpreter to load a plug-in.
HANG_TIMEOUT = 8.0 if SANITIZED else 3.0


def _isolate(mp, cache_home):
    mp.setenv("XDG_CACHE_HOME", str(cache_home))
    mp.delenv("VST_PATH", raising=False)
    mp.delenv("LXVST_PATH", raising=False)
    # Under AddressSanitizer a plug-in's SIGSEGV must end its probe process
    # as it does elsewhere, not in a sanitizer report.
    if os.environ.get("ASAN_OPTIONS"):
        mp.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"] + ":handle_segv=0")


@pytest.fixture(autouse=True)
def own_cache(tmp_path, monkeypatch):
    _isolate(monkeypatch, tmp_path / "cache")
    return tmp_path / "cache" / "orvo_vst" / "catalogue.json"


@pytest.fixture
def starts(monkeypatch):
    """Paths of the probe processes started, in order."""
    started = []
    real_start = _probe_run.start_child

    def counting(argv, **options):
        started.append(Path(argv[-2]).name)
        return real_start(argv, **options)

    monkeypatch.setattr(_probe_run, "start_child", counting)
    return started


def folder_of(plugin, target: Path, names, not_elf=()):
    """A folder holding copies of the named test plug-ins (and text files
    named .so for not_elf)."""
    target.mkdir(parents=True, exist_ok=True)
    for name in names:
        shutil.copy(plugin(name), target / (name + ".so"))
    for name in not_elf:
        (target / name).write_text("not a shared object\n")
    return target


# ---------------------------------------------------------------- one scan, every status

# file -> (status, message start, name)
EXPECTED = {
    "passthrough.so": ("ok", "", "Orvo Test Passthrough"),
    "prints_on_load.so": ("ok", "", "Broken prints_on_load"),
    "described.so": ("ok", "", "Orvo Test Described"),
    "shell.so": ("ok", "", "Orvo Test Shell"),
    "crash_on_load.so": ("crashed", "SIGSEGV", ""),
    "abort_on_load.so": ("crashed", "SIGABRT", ""),
    "hang_on_load.so": ("timeout", "no answer within", ""),
    "no_entry.so": ("not-a-plugin", "no entry point", ""),
    "bad_magic.so": ("not-a-plugin", "the entry point returned a record with a wrong magic", ""),
    "text.so": ("not-a-plugin", "not an ELF shared object", ""),
    "null_entry.so": ("error", "the entry point returned no plug-in", ""),
}


@pytest.fixture(scope="module")
def scanned(plugin, tmp_path_factory):
    """One scan of a folder holding every kind of file (and a nested folder
    with a link loop, a second name for one plug-in and a dangling link):
    (report, folder, cache file)."""
    base = tmp_path_factory.mktemp("scanned")
    with pytest.MonkeyPatch.context() as mp:
        _isolate(mp, base / "cache")
        folder = folder_of(plugin, base / "plugins",
                           [n[:-3] for n in EXPECTED if n != "text.so"], not_elf=["text.so"])
        nested = folder / "nested"
        nested.mkdir()
        (nested / "loop").symlink_to(folder, target_is_directory=True)
        (nested / "second-name.so").symlink_to(folder / "passthrough.so")
        (nested / "dangling.so").symlink_to(folder / "missing.so")
        (folder / "notes.txt").write_text("not looked at")
        report = catalogue.scan_folders([str(folder)], timeout=HANG_TIMEOUT)
        yield report, folder, base / "cache" / "orvo_vst" / "catalogue.json"


def test_every_file_is_recorded_once(scanned):
    report, folder, cache = scanned
    assert sorted(Path(r.path).name for r in report.records) == sorted(EXPECTED)
    assert report.probed == len(EXPECTED)
    assert report.counts() == {"ok": 4, "not-a-plugin": 3, "crashed": 2, "timeout": 1, "error": 1}
    assert len(json.loads(cache.read_text())["plugins"]) == len(EXPECTED)


@pytest.mark.parametrize("file", sorted(EXPECTED))
def test_status_of_each_file(scanned, file):
    report, _, _ = scanned
    status, message, name = EXPECTED[file]
    record = next(r for r in report.records if Path(r.path).name == file)
    assert (record.status, record.message[:len(message)], record.name) == (status, message, name)


def test_described_fields(scanned):
    report, folder, _ = scanned
    r = next(r for r in report.records if r.name == "Orvo Test Described")
    assert r.path == os.path.realpath(folder / "described.so")
    assert (r.unique_id, r.unique_id_text) == (0x4F447363, "ODsc")
    assert (r.vendor, r.product, r.vendor_version, r.vst_version) == (
        "Orvo Tests", "Described Test Product", 1234, 2400)
    assert (r.category, r.flags) == ("mastering", ["editor", "replacing", "double", "chunks"])
    assert (r.inputs, r.outputs, r.parameters, r.programs) == (2, 2, ["Drive", "Mix"], ["Init", "Bright", "Dark"])
    # the plug-in reports its latency once it has processed a block
    assert (r.latency, r.tail_size, r.shell, r.sub_plugins) == (64, 4410, False, [])


def test_shell_lists_its_sub_plugins_and_they_load_by_name(scanned):
    from orvo_vst.effect_rack import EffectRack
    from orvo_vst.effect_unit import EffectUnit

    report, folder, _ = scanned
    shell = next(r for r in report.records if r.name == "Orvo Test Shell")
    assert (shell.shell, shell.category) == (True, "shell")
    assert shell.sub_plugins == [
        {"unique_id": 0x4F536131, "unique_id_text": "OSa1", "name": "Orvo Shell Alpha"},
        {"unique_id": 0x4F536232, "unique_id_text": "OSb2", "name": "Orvo Shell Beta"}]
    sub = [r for r in catalogue.plugins(report.records) if r.shell_uid is not None]
    assert [(r.name, r.path, r.shell_uid) for r in sub] == [
        ("Orvo Shell Alpha", shell.path, 0x4F536131), ("Orvo Shell Beta", shell.path, 0x4F536232)]
    unit = EffectUnit(EffectRack(44100, 256), sub[1].path, shell_uid=sub[1].shell_uid)
    assert unit.name == "Orvo Shell Beta"


def test_first_scan_writes_the_cache_atomically(scanned):
    _, _, cache = scanned
    assert [p.name for p in cache.parent.iterdir()] == ["catalogue.json"]  # no temporary left


# ---------------------------------------------------------------- the cache

def test_unchanged_files_are_not_probed_again(plugin, tmp_path, starts, own_cache):
    folder = folder_of(plugin, tmp_path / "p", ["passthrough", "gain", "crash_on_load", "no_entry"])
    first = catalogue.scan([str(folder)])
    assert sorted(starts) == ["crash_on_load.so", "gain.so", "no_entry.so", "passthrough.so"]

    starts.clear()
    again = catalogue.scan([str(folder)])
    assert starts == []  # the crashed file too
    assert [r.to_dict() for r in again] == [r.to_dict() for r in first]

    st = os.stat(folder / "gain.so")
    os.utime(folder / "gain.so", ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    catalogue.scan([str(folder)])
    assert starts == ["gain.so"]

    starts.clear()
    catalogue.scan([str(folder)], rescan=True)
    assert sorted(starts) == ["crash_on_load.so", "gain.so", "no_entry.so", "passthrough.so"]


def test_other_folders_keep_their_records_and_removed_files_go(plugin, tmp_path, starts):
    a = folder_of(plugin, tmp_path / "a", ["passthrough", "gain"])
    b = folder_of(plugin, tmp_path / "b", ["synth"])
    catalogue.scan([str(a)])
    catalogue.scan([str(b)])
    names = lambda: sorted(Path(r.path).name for r in catalogue.records())  # noqa: E731
    assert names() == ["gain.so", "passthrough.so", "synth.so"]
    (a / "gain.so").unlink()
    catalogue.scan([str(a)])
    assert names() == ["passthrough.so", "synth.so"]
    assert len(starts) == 3


@pytest.mark.parametrize("content", [
    b"{ not json",
    b"\xff\xfe not utf-8",
    b'{"format": 1, "plugins": "not a list"}',
    b'[1, 2, 3]',
])
def test_corrupt_cache_is_set_aside_and_rebuilt(plugin, tmp_path, own_cache, caplog, content):
    folder = folder_of(plugin, tmp_path / "p", ["passthrough"])
    own_cache.parent.mkdir(parents=True)
    own_cache.write_bytes(content)
    with caplog.at_level(logging.WARNING, logger="orvo_vst.catalogue"):
        records = catalogue.scan([str(folder)])
        catalogue.scan([str(folder)])
    assert [r.status for r in records] == ["ok"]
    assert Path(str(own_cache) + ".bad").read_bytes() == content
    assert json.loads(own_cache.read_text())["plugins"][0]["name"] == "Orvo Test Passthrough"
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(warnings) == 1 and str(own_cache) in warnings[0] and ".bad" in warnings[0]


@pytest.mark.parametrize("damage", [
    {"parameters": 5}, {"name": 5}, {"inputs": "2"}, {"found_as": 7}, {"status": "fine"},
    {"sub_plugins": [{"unique_id": "x", "name": "Sub"}]}, {"flags": "editor"},
], ids=["parameters", "name", "inputs", "found_as", "status", "sub_plugins", "flags"])
def test_a_wrongly_typed_record_is_left_out_and_probed_again(plugin, tmp_path, own_cache, damage):
    # One damaged record neither breaks `list` nor survives the next scan.
    folder = folder_of(plugin, tmp_path / "p", ["passthrough", "gain"])
    catalogue.scan([str(folder)])
    cache = json.loads(own_cache.read_text())
    cache["plugins"][0].update(damage)
    own_cache.write_text(json.dumps(cache))
    env = dict(os.environ, VST_PATH=str(folder))
    listed = run_cli("list", env=env)
    assert listed.returncode == 0, listed.stderr
    assert "Orvo Test Passthrough" in listed.stdout and "Traceback" not in listed.stderr
    assert str(own_cache) in listed.stderr and "damaged record" in listed.stderr
    assert run_cli("scan", "--rescan", env=env).returncode == 0
    again = run_cli("list", env=env)
    assert again.returncode == 0 and "damaged" not in again.stderr
    assert sorted(r.name for r in catalogue.records()) == ["Orvo Test Gain", "Orvo Test Passthrough"]


def test_missing_folder_is_reported_once_and_the_rest_is_scanned(plugin, tmp_path, caplog):
    folder = folder_of(plugin, tmp_path / "p", ["passthrough"])
    missing = tmp_path / "nowhere"
    with caplog.at_level(logging.INFO, logger="orvo_vst.catalogue"):
        report = catalogue.scan_folders([str(missing), str(folder), str(missing)])
    assert report.missing == [str(missing)]
    assert [r.name for r in report.records] == ["Orvo Test Passthrough"]
    assert [r.levelname for r in caplog.records if str(missing) in r.getMessage()] == ["WARNING"]


# ---------------------------------------------------------------- search path

@pytest.mark.parametrize("env, expected", [
    ({}, [os.path.expanduser(f) for f in DEFAULT_FOLDERS]),
    ({"VST_PATH": "/a:/b"}, ["/a", "/b"]),
    ({"LXVST_PATH": "/c"}, ["/c"]),
    ({"VST_PATH": "/a::/b", "LXVST_PATH": "/b:/c"}, ["/a", "/b", "/c"]),
    ({"VST_PATH": "", "LXVST_PATH": ""}, [os.path.expanduser(f) for f in DEFAULT_FOLDERS]),
])
def test_search_path(env, expected):
    assert search_path(env) == expected


@pytest.mark.parametrize("system, env, expected", [
    ("linux", {}, [os.path.expanduser(f) for f in ("~/.vst", "~/.lxvst")] +
     ["/usr/local/lib/vst", "/usr/local/lib/lxvst", "/usr/lib/vst", "/usr/lib/lxvst"]),
    # Windows' folders come from its environment, whose names have any case there.
    ("win32", {"PROGRAMFILES": "/pf", "CommonProgramFiles": "/cf"},
     ["/pf\\VSTPlugins", "/pf\\Steinberg\\VSTPlugins", "/cf\\VST2", "/cf\\Steinberg\\VST2"]),
    ("darwin", {}, [os.path.expanduser("~/Library/Audio/Plug-Ins/VST"), "/Library/Audio/Plug-Ins/VST"]),
    ("win32", {"VST_PATH": "/a"}, ["/a"]),
])
def test_the_default_folders_are_those_of_the_platform(system, env, expected):
    assert search_path(env, system=system) == expected


# ---------------------------------------------------------------- plug-ins by name

@pytest.fixture(scope="module")
def library_cache(plugin, tmp_path_factory):
    """A catalogue of: gain, described, and passthrough twice (two folders):
    (folder one, folder two, its cache file)."""
    base = tmp_path_factory.mktemp("library")
    with pytest.MonkeyPatch.context() as mp:
        _isolate(mp, base / "cache")
        one = folder_of(plugin, base / "one", ["gain", "described", "passthrough"])
        two = folder_of(plugin, base / "two", ["passthrough"])
        catalogue.scan([str(one), str(two)])
    return one, two, base / "cache" / "orvo_vst" / "catalogue.json"


@pytest.fixture
def library(library_cache, own_cache):
    """The library's catalogue as this test's own: (folder one, folder two)."""
    one, two, cache = library_cache
    own_cache.parent.mkdir(parents=True)
    shutil.copy(cache, own_cache)
    return one, two


@pytest.mark.parametrize("wanted, file", [
    ("Orvo Test Gain", "gain.so"),
    ("orvo test GAIN", "gain.so"),
    ("OGai", "gain.so"),
    (0x4F476169, "gain.so"),
    (str(0x4F476169), "gain.so"),
    ("ODsc", "described.so"),
])
def test_find_by_name_or_unique_id(library, wanted, file):
    assert Path(catalogue.find(wanted).path) == library[0] / file


def test_ambiguous_name_lists_the_candidates_with_their_paths(library):
    one, two = library
    for wanted in ("Orvo Test Passthrough", "OPas"):
        with pytest.raises(catalogue.AmbiguousPluginError) as caught:
            catalogue.find(wanted)
        text = str(caught.value)
        assert "ambiguous" in text and str(one / "passthrough.so") in text and str(two / "passthrough.so") in text
        assert len(caught.value.candidates) == 2


def test_unknown_name_says_how_to_update_the_catalogue(library):
    with pytest.raises(catalogue.PluginNotFoundError) as caught:
        catalogue.find("No Such Plug-in")
    assert "No Such Plug-in" in str(caught.value)
    assert "orvo-vst scan" in str(caught.value) and "VST_PATH" in str(caught.value)


@pytest.mark.parametrize("wanted, suggested", [("orvo test gian", "Orvo Test Gain"),
                                               ("Orvo Tset Described", "Orvo Test Described"),
                                               ("No Such Plug-in", None)])
def test_an_unknown_name_gets_the_closest_name(library, wanted, suggested):
    with pytest.raises(catalogue.PluginNotFoundError) as caught:
        catalogue.find(wanted)
    text = str(caught.value)
    assert text.startswith('no plug-in named "%s" or with that unique id in the catalogue%s (' % (
        wanted, '; did you mean "%s"?' % suggested if suggested else ""))


def test_entry_path(library, tmp_path):
    one, _ = library
    assert catalogue.entry_path({"plugin": "OGai"}) == str(one / "gain.so")
    assert catalogue.entry_path({"path": "/given/path.so", "plugin": "OGai"}) == "/given/path.so"
    assert catalogue.entry_plugin({"plugin": "Orvo Test Gain", "shell_uid": 7}) == (str(one / "gain.so"), 7)
    with pytest.raises(catalogue.CatalogueError, match='"path".*"plugin"'):
        catalogue.entry_path({"params": {}})


@pytest.mark.parametrize("entry, message", [
    ({"outputs": [0, 2]}, "plugins_list › fx › outputs: names output 2, but VST [Orvo Test Gain] has 2 outputs"),
    ({"sidechain": {"file": "k.wav", "inputs": [3]}},
     "plugins_list › fx › sidechain › inputs: names plug-in input 3, but VST [Orvo Test Gain] has 2 inputs"),
])
def test_channel_maps_are_checked_against_the_catalogue_before_loading(library, tmp_path, monkeypatch, entry,
                                                                      message):
    import orvo_vst.effect_unit
    from orvo_vst.jobfile import JobError
    from orvo_vst.render_job import RenderJob

    def not_loaded(*args, **kwargs):
        raise AssertionError("the plug-in was loaded")

    monkeypatch.setattr(orvo_vst.effect_unit, "EffectUnit", not_loaded)
    sf = pytest.importorskip("soundfile")
    sf.write(str(tmp_path / "in.wav"), [[0.25, -0.25]] * 64, 44100)
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"fx": dict(entry, plugin="OGai")}}))
    with pytest.raises(JobError) as caught:
        RenderJob(64).procces_file(str(job), str(tmp_path / "in.wav"), str(tmp_path / "o.wav"))
    assert message in str(caught.value)


def test_a_replaced_plugin_file_is_not_loaded_under_its_old_name(plugin, tmp_path, own_cache, starts):
    from orvo_vst.render_job import RenderJob

    folder = folder_of(plugin, tmp_path / "plugins", ["passthrough"])
    target = folder / "passthrough.so"
    catalogue.scan([str(folder)])
    sf = pytest.importorskip("soundfile")
    sf.write(str(tmp_path / "in.wav"), [[0.25, -0.25]] * 64, 44100)
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"plugins_list": {"fx": {"plugin": "Orvo Test Passthrough"}}}))

    # Rebuilt in place, still the same plug-in: probed again, then used.
    os.utime(target, ns=(target.stat().st_atime_ns, target.stat().st_mtime_ns + 10 ** 9))
    assert catalogue.find("OPas").mtime_ns == target.stat().st_mtime_ns
    assert starts == ["passthrough.so", "passthrough.so"]

    # Replaced by another plug-in: refused, naming both.
    shutil.copy(plugin("in2out1"), target)
    with pytest.raises(catalogue.CatalogueError) as caught:
        RenderJob(64).procces_file(str(job), str(tmp_path / "in.wav"), str(tmp_path / "o.wav"))
    assert str(caught.value) == (
        'plug-in "Orvo Test Passthrough" was catalogued as Orvo Test Passthrough [\'OPas\'] %s, but that '
        'file was replaced and now holds "Orvo Test In2Out1" (unique id \'OI21\'): give the name of the '
        'plug-in you want ("orvo-vst list" shows the catalogue), or "path"' % target)
    assert not (tmp_path / "o.wav").exists()
    assert Path(catalogue.find("Orvo Test In2Out1").path) == target     # the catalogue knows it now
    with pytest.raises(catalogue.PluginNotFoundError):
        catalogue.find("Orvo Test Passthrough")

    # Changed without a new size or time (the catalogue's record says another id): the loaded unit is checked.
    shutil.copy(plugin("passthrough"), target)
    catalogue.scan([str(folder)])
    cache = json.loads(own_cache.read_text())
    cache["plugins"][0].update(unique_id=1234, unique_id_text=None)
    own_cache.write_text(json.dumps(cache))
    with pytest.raises(catalogue.CatalogueError, match=re.escape(
            'the catalogue describes Orvo Test Passthrough [1234] %s, but that file now loads as "Orvo Test '
            'Passthrough" (unique id \'OPas\'): the file was replaced' % target)):
        RenderJob(64).procces_file(str(job), str(tmp_path / "in.wav"), str(tmp_path / "o.wav"))
    assert not (tmp_path / "o.wav").exists()


def test_an_empty_catalogue_is_filled_from_the_search_path_once(plugin, tmp_path, monkeypatch, starts):
    folder = folder_of(plugin, tmp_path / "p", ["gain", "synth"])
    monkeypatch.setenv("VST_PATH", str(folder))
    assert catalogue.find("OSyn").path == str(folder / "synth.so")
    assert catalogue.find("OGai").path == str(folder / "gain.so")
    with pytest.raises(catalogue.PluginNotFoundError):
        catalogue.find("Not There")
    assert sorted(starts) == ["gain.so", "synth.so"]


# ---------------------------------------------------------------- command line

def run_cli(*args, env=None):
    return subprocess.run([sys.executable, "-m", "orvo_vst", *args], capture_output=True, text=True,
                          timeout=300, env=env)


def test_scan_list_and_info_commands(plugin, tmp_path):
    folder = folder_of(plugin, tmp_path / "p", ["gain", "described", "shell", "no_entry"])
    env = dict(os.environ, VST_PATH=str(folder))

    listed = run_cli("list", env=env)  # an empty catalogue: filled from VST_PATH first
    assert listed.returncode == 0, listed.stderr
    rows = [re.split(r"\s{2,}", line) for line in listed.stdout.splitlines()]
    assert rows[0] == ["name", "vendor", "id", "channels", "params", "latency", "path"]
    assert ["Orvo Test Described", "Orvo Tests", "'ODsc'", "2/2", "2", "64", str(folder / "described.so")] in rows
    lines = listed.stdout.splitlines()
    assert any(line.startswith("Orvo Shell Beta") for line in lines)
    assert not any("no_entry" in line for line in lines)

    scanned = run_cli("scan", str(folder), "--json", env=env)
    assert scanned.returncode == 0, scanned.stderr
    statuses = {Path(r["path"]).name: r["status"] for r in json.loads(scanned.stdout)}
    assert statuses == {"gain.so": "ok", "described.so": "ok", "shell.so": "ok", "no_entry.so": "not-a-plugin"}
    assert "4 plug-in files" in scanned.stderr and "4 from the cache" in scanned.stderr

    for args, names in [(["list", "--json", "--category", "mastering"], ["Orvo Test Described"]),
                        (["list", "--json", "--has-editor", "--chunks"], ["Orvo Test Described"]),
                        (["list", "--json", "gain"], ["Orvo Test Gain"]),
                        (["list", "--json", "--all", "entry"], [""])]:
        done = run_cli(*args, env=env)
        assert done.returncode == 0, done.stderr
        assert [r["name"] for r in json.loads(done.stdout)] == names, args

    missing = tmp_path / "nowhere"
    scanned = run_cli("scan", str(folder), str(missing), env=env)
    assert scanned.returncode == 0, scanned.stderr
    assert (scanned.stdout + scanned.stderr).count(str(missing)) == 1

    info = run_cli("info", "Orvo Shell Alpha", env=env)
    assert info.returncode == 0, info.stderr
    assert "name: Orvo Shell Alpha" in info.stdout
    info = run_cli("info", "Nothing Like It", env=env)
    assert info.returncode == 1 and "orvo-vst scan" in info.stderr and "Traceback" not in info.stderr


def test_every_argument_is_described_in_help():
    from orvo_vst.cli import build_parser

    parser = build_parser()
    subparsers = next(a for a in parser._actions if a.dest == "command")
    for name in ("scan", "list", "info"):
        for action in subparsers.choices[name]._actions:
            assert action.help, "%s: %s has no help" % (name, action.dest)


# ---------------------------------------------------------------- real plug-ins

@pytest.mark.real
def test_real_plugin_folders(real_plugin):
    # Whatever else is installed under these folders (other vendors' plug-ins,
    # folders linked in), the ZAM and LSP files are found and described.
    real_plugin("lsp_limiter")
    real_plugin("zam_comp_x2")
    report = catalogue.scan_folders([str(LSP_DIR), str(ZAM_DIR)])
    found = {r.found_as for r in report.records}
    assert {str(p) for p in ZAM_DIR.glob("Zam*-vst.so")} <= found
    assert all(under(r.found_as, [str(LSP_DIR), str(ZAM_DIR)])
               for r in report.records)
    by_path = {r.path: r for r in report.records}
    core = [p for p in LSP_DIR.glob("lsp-plugins-vst2*.so")]  # the plug-ins' shared library
    assert len(core) == 1 and by_path[str(core[0].resolve())].status == "not-a-plugin"
    assert by_path[str(ZAM_DIR / "ZamCompX2-vst.so")].ok
    assert catalogue.entry_path({"plugin": "ZamCompX2"}) == str(ZAM_DIR / "ZamCompX2-vst.so")
    limiter = by_path[str(LSP_DIR / "limiter-stereo.so")]
    assert (limiter.name, limiter.inputs, limiter.outputs) == ("Limiter Stereo", 2, 2)
    assert limiter.latency > 0 and "mastering" == limiter.category


@pytest.mark.real
def test_job_entry_by_name_renders_as_by_path(real_plugin, tmp_path, run_isolated):
    path = real_plugin("zam_comp_x2")
    catalogue.scan([path])
    # In a process of its own: the plug-in changes the thread's floating-point
    # mode (denormals flushed), which must not leak into later tests.
    done, same = run_isolated("""
        import numpy as np, soundfile as sf
        from orvo_vst.render_job import RenderJob
        folder = pathlib.Path(%r)
        sf.write(folder / "in.wav", np.random.default_rng(3).uniform(-0.5, 0.5, (22050, 2)), 44100,
                 subtype="PCM_16")
        outputs = []
        for key, entry in (("path", {"path": %r}), ("plugin", {"plugin": "ZamCompX2"})):
            entry["params"] = {"Threshold": {"value": 0.2}}
            (folder / "job.json").write_text(json.dumps({"plugins_list": {"comp": entry}}))
            RenderJob(512).procces_file(str(folder / "job.json"), str(folder / "in.wav"),
                                        str(folder / (key + ".wav")))
            outputs.append(sf.read(folder / (key + ".wav"))[0])
        report(bool(np.array_equal(outputs[0], outputs[1])))
    """ % (str(tmp_path), path))
    assert done.returncode == 0, done.stderr[-2000:]
    assert same is True


def test_probe_and_validator_children_import_this_copy_of_the_package():
    """The children's PYTHONPATH starts with the folder that holds this very
    orvo_vst (the probe's pointed inside the package once it moved into
    catalogue/)."""
    import orvo_vst
    from orvo_vst import _children

    first = _children.child_environment()["PYTHONPATH"].split(os.pathsep)[0]
    assert os.path.samefile(os.path.join(first, "orvo_vst"), os.path.dirname(orvo_vst.__file__))

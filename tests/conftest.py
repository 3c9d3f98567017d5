"""Shared fixtures: our own test plug-ins (built once per session) and the
third-party plug-ins from Debian's lsp-plugins-vst and zam-plugins packages."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
PLUGIN_SOURCES = HERE / "plugins"

LSP_DIR = Path("/usr/lib/vst/lsp-plugins")
ZAM_DIR = Path("/usr/lib/vst")
REAL_PLUGINS = {
    "lsp_limiter": (LSP_DIR / "limiter-stereo.so", "lsp-plugins-vst"),
    "lsp_compressor": (LSP_DIR / "compressor-stereo.so", "lsp-plugins-vst"),
    "lsp_limiter_mono": (LSP_DIR / "limiter-mono.so", "lsp-plugins-vst"),
    "zam_comp": (ZAM_DIR / "ZamComp-vst.so", "zam-plugins"),
    "zam_comp_x2": (ZAM_DIR / "ZamCompX2-vst.so", "zam-plugins"),
    "zam_eq2": (ZAM_DIR / "ZamEQ2-vst.so", "zam-plugins"),
}


def build_test_plugins(target: Path, extra_flags: str = "") -> Path:
    """Configure and build the test plug-in project into `target`."""
    target.mkdir(parents=True, exist_ok=True)
    configure = ["cmake", "-S", str(PLUGIN_SOURCES), "-B", str(target), "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    if extra_flags:
        configure.append("-DCMAKE_CXX_FLAGS=%s" % extra_flags)
    for cmd in (configure, ["cmake", "--build", str(target), "-j", str(os.cpu_count() or 2)]):
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("building the test plug-ins failed:\n%s\n%s" % (done.stdout, done.stderr))
    return target


@pytest.fixture(scope="session")
def plugins_dir(tmp_path_factory) -> Path:
    """Folder of the built test plug-ins: $ORVO_TEST_PLUGINS_DIR when set
    (prebuilt by .ci/run or a sanitizer run), else built here once."""
    prebuilt = os.environ.get("ORVO_TEST_PLUGINS_DIR")
    if prebuilt:
        return Path(prebuilt)
    return build_test_plugins(tmp_path_factory.mktemp("test-plugins"))


@pytest.fixture(scope="session")
def plugin(plugins_dir):
    """plugin("gain") -> path of the test plug-in variant gain.so."""

    def path_of(name: str) -> str:
        path = plugins_dir / ("%s.so" % name)
        assert path.is_file(), "test plug-in %s was not built" % path
        return str(path)

    return path_of


def real_plugin_path(key: str) -> str:
    path, package = REAL_PLUGINS[key]
    if not path.is_file():
        reason = ("%s is missing: install Debian's %s package (apt-get install %s)"
                  % (path, package, package))
        if os.environ.get("CI"):
            pytest.fail("CI must run the real plug-in tests: " + reason)
        pytest.skip(reason)
    return str(path)


@pytest.fixture
def real_plugin():
    """real_plugin("lsp_limiter") -> path, or a skip naming the missing package."""
    return real_plugin_path


@pytest.fixture
def rack():
    from orvo_vst.effect_rack import EffectRack

    return EffectRack(44100, 1024)


@pytest.fixture(autouse=True)
def _no_stray_init_host():
    yield
    import orvo_vst.effect_unit as eu

    eu._init_host = None

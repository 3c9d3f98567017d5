"""The source build: an optional system library that is missing leaves its
part out and the build goes on, saying which part and how to get it."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BUILT_OUT = "sample-rate conversion is built out. To have it: apt-get install libsoxr-dev, then reinstall."


def soxr_header_dir():
    """The folder of the system's soxr.h, or None."""
    for folder in ("/usr/include", "/usr/local/include"):
        if (Path(folder) / "soxr.h").is_file():
            return folder
    return None


def configure(build, *defines):
    """CMake's configure step of the package (no compiling); (exit status, output)."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH (pip install cmake)")
    done = subprocess.run([cmake, "-S", str(ROOT), "-B", str(build), "-DPython_EXECUTABLE=" + sys.executable,
                           *defines], capture_output=True, text=True, timeout=600)
    return done.returncode, " ".join((done.stdout + done.stderr).split())


@pytest.mark.parametrize("defines, built_in", [
    ([], True),
    (["-DORVO_WITH_SOXR=OFF"], False),
    # As on a machine without libsoxr-dev: the header is not found.
    (["-DCMAKE_IGNORE_PATH=HEADERS"], False),
], ids=["found", "switched-off", "header-missing"])
def test_libsoxr_is_built_in_when_found_and_else_built_out_saying_how_to_get_it(tmp_path, defines, built_in):
    headers = soxr_header_dir()
    if headers is None and (built_in or "HEADERS" in defines[0]):
        pytest.skip("libsoxr's headers are not installed (apt-get install libsoxr-dev)")
    status, log = configure(tmp_path / "build", *[d.replace("HEADERS", str(headers)) for d in defines])
    assert status == 0, log
    assert ("orvo_vst: sample-rate conversion built in (libsoxr: " in log) == built_in
    if not built_in:
        assert "orvo_vst: sample-rate conversion built out (ORVO_WITH_SOXR=OFF)" in log or BUILT_OUT in log


def test_a_second_build_through_pip_compiles_nothing_already_compiled(tmp_path):
    """scikit-build-core empties its build folder (the CMake cache and
    CMakeFiles/) whenever pip's build environment is new, as it is on every
    `pip install .`; what was compiled survives that."""
    if shutil.which("ninja") is None:
        pytest.skip("ninja is not on PATH (pip install ninja)")
    build = tmp_path / "build"
    pip_build = ["-G", "Ninja", "-DSKBUILD=2", "-DCMAKE_BUILD_TYPE=Release", "-DORVO_STUBS=OFF"]
    status, log = configure(build, *pip_build)
    assert status == 0, log
    # The folder whose build.ninja makes the example plug-in (one small file).
    folder = next(p.parent for p in sorted(build.rglob("build.ninja")) if "orvo_limiter" in p.read_text())
    done = subprocess.run(["cmake", "--build", str(folder), "--target", "orvo_limiter"], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    (build / "CMakeCache.txt").unlink()
    shutil.rmtree(build / "CMakeFiles")
    status, log = configure(build, *pip_build)
    assert status == 0, log
    again = subprocess.run(["ninja", "-C", str(folder), "-n", "orvo_limiter"], capture_output=True, text=True,
                           timeout=600)
    assert "Building CXX object" not in again.stdout, again.stdout

#!/usr/bin/env bash
# Builds the native modules and the test plug-ins with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the test suite under them.
#
#   tools/sanitize.sh                       # the whole suite (tests/)
#   tools/sanitize.sh tests/test_fuzz.py -x # any pytest arguments
#
# Exit status: pytest's, or 1 when any process of the run (the test process or
# any interpreter it started) wrote a sanitizer report; the reports are printed
# at the end, each with the command and the test that started its process.
#
# The instrumented package goes into its own virtual environment
# ($ORVO_SANITIZE_VENV, default build/sanitize-venv; it sees the base Python's
# site-packages for numpy, soundfile, pytest, hypothesis), so the normal
# installation is left alone. The interpreter itself is not instrumented: the
# sanitizer runtime is preloaded (LD_PRELOAD) and Python allocates with plain
# malloc (PYTHONMALLOC=malloc) so that ASan sees its objects too. Child
# interpreters started by the tests inherit the same environment.
#
# Leak checking: LeakSanitizer runs in every interpreter of the run when it
# exits (a hook installed into the sanitizer venv calls it from atexit, after
# the interpreter's other exit handlers), and nowhere else: other programs
# that the tests start (git, cmake, Xvfb...) inherit the preloaded runtime but
# check no leaks; interpreters that loaded OpenGL for a real plug-in's editor
# skip the check (Mesa's unloaded driver leaves leaks no suppression can name). tools/lsan.supp hides what CPython, NumPy and libsndfile keep
# until exit. Allocation stacks are kept short (malloc_context_size=4): a
# suppression matches any frame of the stack, so with longer stacks a leak made
# by our code or a test plug-in would be hidden by the interpreter frames that
# called it. For full allocation stacks in an ASan report, rerun the failing
# test with
#   ORVO_SANITIZE_LEAKS=0 ORVO_SANITIZE_STACK=30 tools/sanitize.sh tests/...
# ORVO_SANITIZE_LEAKS=0 turns leak checking off.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VENV=${ORVO_SANITIZE_VENV:-$ROOT/build/sanitize-venv}
BUILD_DIR=$ROOT/build/sanitize
PLUGINS_DIR=$ROOT/build/sanitize-test-plugins
# Every sanitizer report goes to a file here (pytest's capture would swallow
# a report written to the standard error of the process it kills).
LOG_DIR=$ROOT/build/sanitize-logs
PYTHON=${PYTHON:-python3}
CXX_COMPILER=${CXX:-g++}
SAN_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g"

cd "$ROOT"
started=$(date +%s)

# 1. The package, built with ORVO_SANITIZE=ON (CMakeLists.txt adds the flags).
if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv --system-site-packages "$VENV"
fi
echo "== building the instrumented package into $VENV" >&2
# Build requirements, for the build without isolation (already there when the
# base Python has them).
"$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.0"
ORVO_SANITIZE=ON "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps \
  -C build-dir="$BUILD_DIR" -C cmake.build-type=RelWithDebInfo "$ROOT"

# The leak check at the exit of each interpreter (see above).
SITE=$("$VENV/bin/python" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")
cat > "$SITE/orvo_sanitize_exit_check.py" <<'PY'
"""Installed by tools/sanitize.sh into its venv only. In each interpreter of a
sanitizer run: notes who the process is (its arguments and the test that
started it) beside the sanitizer reports, and runs LeakSanitizer when the
interpreter exits, making the exit status 23 when it reports a leak."""
import atexit
import os
import sys

_LOG_DIR = os.environ.get("ORVO_SANITIZE_LOG_DIR")
_NOTE = os.path.join(_LOG_DIR, "process.%d" % os.getpid()) if _LOG_DIR else None


def _opengl_loaded():
    try:
        with open("/proc/self/maps") as maps:
            return any("/libGL.so" in line or "/libGLX" in line for line in maps)
    except OSError:
        return False


def _leak_check():
    if _opengl_loaded():
        # A real plug-in's editor loaded OpenGL: Mesa unloads its driver
        # before exit, and what the driver keeps is reported from an unknown
        # module that no suppression can name. Such interpreters are the
        # editor examples only; they are checked by ASan, not for leaks.
        return
    import ctypes
    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except (OSError, AttributeError):
        return
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    if check():
        os._exit(23)
    try:
        os.remove(_NOTE)  # a clean exit: nothing to explain
    except (OSError, TypeError):
        pass


if os.environ.get("ORVO_SANITIZED") == "1":
    if _NOTE:
        try:
            with open(_NOTE, "w") as note:
                note.write("command: %r\ntest: %s\n" % (
                    sys.argv, os.environ.get("PYTEST_CURRENT_TEST", "(none)")))
        except OSError:
            pass
    atexit.register(_leak_check)
PY
echo "import orvo_sanitize_exit_check" > "$SITE/orvo_sanitize_exit_check.pth"

# 2. The test plug-ins, instrumented the same way.
echo "== building the instrumented test plug-ins into $PLUGINS_DIR" >&2
"$VENV/bin/python" - "$ROOT/tests" "$PLUGINS_DIR" "$SAN_FLAGS" <<'PY'
import sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from conftest import build_test_plugins
build_test_plugins(Path(sys.argv[2]), sys.argv[3])
PY

# 3. The runtime environment.
ASAN_RUNTIME=$("$CXX_COMPILER" -print-file-name=libasan.so)
# libstdc++ is preloaded too: the interpreter does not link it, and ASan's
# __cxa_throw interceptor must find it when it starts, or the first C++
# exception aborts with "CHECK failed ... real___cxa_throw".
STDCXX_RUNTIME=$(readlink -f "$("$CXX_COMPILER" -print-file-name=libstdc++.so)")
for lib in "$ASAN_RUNTIME" "$STDCXX_RUNTIME"; do
  [ -f "$lib" ] || { echo "sanitize.sh: runtime $lib not found" >&2; exit 2; }
done
export PYTHONMALLOC=malloc
LEAKS=${ORVO_SANITIZE_LEAKS:-1}
rm -rf "$LOG_DIR" && mkdir -p "$LOG_DIR"
# intercept_tls_get_addr=0: this toolchain's LeakSanitizer records bogus
# dynamic-TLS ranges from __tls_get_addr in some interpreters (which ones
# depends on nothing more than the length of the command line) and its tracer
# then dies reading them ("Tracer caught signal 11", "DTLS 6 at 0x...252b").
export ASAN_OPTIONS="detect_leaks=$LEAKS:leak_check_at_exit=0:intercept_tls_get_addr=0:malloc_context_size=${ORVO_SANITIZE_STACK:-4}:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:log_path=$LOG_DIR/asan"
export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOG_DIR/ubsan"
export ORVO_TEST_PLUGINS_DIR="$PLUGINS_DIR"
export ORVO_SANITIZED=1
export ORVO_SANITIZE_LOG_DIR="$LOG_DIR"

echo "== pytest under ASan+UBSan: ${*:-tests}" >&2
set +e
LD_PRELOAD="$ASAN_RUNTIME $STDCXX_RUNTIME" "$VENV/bin/python" -m pytest "${@:-tests}"
status=$?
set -e
# Reports of any process of the run, the test process and its children alike
# (a child whose failure a test expected still must not have one).
# LeakSanitizer's tracer writes "Unable to get registers from thread N" when a
# thread of the checked process is exiting as it stops the world (a Dask
# worker's threads at interpreter exit). It is a notice, not a finding: the
# check goes on, taking that thread's whole stack as reachable, and any leak
# it still finds is written to the same log. A log holding nothing else is
# dropped.
for log in $(find "$LOG_DIR" -type f -name 'asan.*'); do
  if ! grep -qv '^==[0-9]*==Unable to get registers from thread [0-9]*\.$' "$log"; then
    echo "== tracer notice only (thread exiting during the leak check): $log" >&2
    rm -f "$log"
  fi
done
reports=$(find "$LOG_DIR" -type f \( -name 'asan.*' -o -name 'ubsan.*' \) | sort)
if [ -n "$reports" ]; then
  for report in $reports; do
    echo "== sanitizer report $report" >&2
    note="$LOG_DIR/process.${report##*.}"
    [ -f "$note" ] && cat "$note" >&2
    cat "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
echo "== sanitizer run finished with status $status after $(( $(date +%s) - started )) s" >&2
exit $status

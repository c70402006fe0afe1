#!/usr/bin/env bash
# Build _libquorl with AddressSanitizer and UndefinedBehaviorSanitizer and run
# the whole test suite against that build.
#
#   scripts/sanitize.sh              # build, then run the test suite
#   scripts/sanitize.sh tests/x.py   # build, then run only the given pytest args
#
# The sanitized module lives in its own environment (.venv-asan, build tree
# build/asan), so it never replaces the regular build. Python itself is not
# instrumented, so the sanitizer runtimes are preloaded into the interpreter.
# Any report from either sanitizer aborts the run with a non-zero status and a
# stack trace on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=.venv-asan
BUILD_DIR=build/asan
export CXX=${CXX:-g++}
SANITIZE="-fsanitize=address,undefined"
# float-cast-overflow is not part of GCC's "undefined" group; it catches a
# double converted to an integer type that cannot hold it.
CXXFLAGS_ASAN="$SANITIZE -fsanitize=float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
LDFLAGS_ASAN="$SANITIZE -fsanitize=float-cast-overflow"

# The Debian package with Armadillo's headers and the environment, as for the
# regular build.
VENV="$VENV" BUILD=0 scripts/bootstrap.sh

LIBASAN=$("$CXX" -print-file-name=libasan.so)
LIBUBSAN=$("$CXX" -print-file-name=libubsan.so)
for lib in "$LIBASAN" "$LIBUBSAN"; do
  if [ ! -e "$lib" ]; then
    echo "sanitize: sanitizer runtime $lib not found for $CXX" >&2
    exit 1
  fi
done

echo "sanitize: building the module with $CXXFLAGS_ASAN"
# The build imports the fresh module once (to generate its type stubs), so the
# runtimes are preloaded into the build's processes as well. RelWithDebInfo
# keeps symbols and line numbers for the reports' stacks.
LD_PRELOAD="$LIBASAN:$LIBUBSAN" ASAN_OPTIONS=detect_leaks=0 \
"$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall \
  -Cbuild-dir="$BUILD_DIR" \
  -Ccmake.build-type=RelWithDebInfo \
  -Ccmake.define.CMAKE_CXX_FLAGS="$CXXFLAGS_ASAN" \
  -Ccmake.define.CMAKE_SHARED_LINKER_FLAGS="$LDFLAGS_ASAN" \
  -Ccmake.define.CMAKE_MODULE_LINKER_FLAGS="$LDFLAGS_ASAN" \
  .

# ASan must be the first library loaded; leak detection is off because the
# interpreter itself keeps memory alive at exit. PYTHONMALLOC=malloc sends
# every Python allocation through the sanitizer's allocator, so overruns into
# Python-owned memory are caught too. Allocations beyond 4 GiB fail as
# allocation failures (MemoryError) instead of exhausting the machine.
export LD_PRELOAD="$LIBASAN:$LIBUBSAN${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:abort_on_error=1:print_summary=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:print_summary=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export PYTHONMALLOC=malloc
export PYTHONFAULTHANDLER=1

# Refuse to report a clean run of an uninstrumented module.
"$VENV/bin/python" - <<'EOF'
import _libquorl
maps = open("/proc/self/maps").read()
if "libasan" not in maps or "libubsan" not in maps:
    raise SystemExit("sanitize: the sanitizer runtimes are not loaded")
import subprocess, sys
import libquorl._groups
for module in (_libquorl, libquorl._groups):
    deps = subprocess.run(["ldd", module.__file__], capture_output=True, text=True).stdout
    if "libasan" not in deps:
        raise SystemExit(f"sanitize: {module.__file__} is not built with AddressSanitizer")
    print(f"sanitize: testing {module.__file__}")
EOF

# Three files run in the regular suite only. The packaging test builds and
# installs a regular wheel of its own, and the stub test runs mypy: neither
# tells anything about the sanitized build. The leak tests judge the resident
# set, which the sanitizer's allocator inflates with its quarantine of freed
# memory; they take a third of a sanitized run. Everything else runs.
if [ $# -eq 0 ]; then
  set -- -q tests --ignore=tests/test_packaging.py --ignore=tests/test_stubs.py \
    --ignore=tests/test_leaks.py
fi
# --capture=sys leaves file descriptor 2 alone, so a sanitizer report reaches
# the terminal even when it aborts the process in the middle of a test.
exec "$VENV/bin/python" -m pytest --capture=sys -p no:cacheprovider "$@"

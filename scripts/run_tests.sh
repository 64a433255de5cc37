#!/usr/bin/env bash
# Builds everything from this checkout and runs every test: C++ (CTest) and Python (pytest).
# With VELMORA_SANITIZE=1 (set by CI) the C++ tests also run once under ASan/UBSan.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install_deps.sh

echo "== building and installing the Python package"
python3 -m pip install -q .

if [ "${VELMORA_SANITIZE:-0}" = "1" ]; then
  echo "== C++ tests under address and undefined-behaviour sanitizers"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=ON -DVELMORA_SANITIZE=ON >/dev/null
  cmake --build build/asan -j "$jobs"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build/asan -j "$jobs" --output-on-failure >build/asan/ctest.log 2>&1; then
    cat build/asan/ctest.log
    exit 1
  fi
  grep -E "tests passed|tests failed" build/asan/ctest.log
fi

echo "== C++ tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=ON >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests -j "$jobs" --output-on-failure

echo "== Python tests"
python3 -m pytest -q tests/python

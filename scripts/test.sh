#!/usr/bin/env bash
# Builds everything from scratch and runs every test: the C++ tests (ctest), the Python tests
# (pytest, against the installed package), the C++ tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the decoder fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

echo "== C++ tests"
cmake -S . -B _build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEL_BUILD_TESTS=ON -DORVEL_BUILD_PYTHON=OFF -DORVEL_WERROR=ON
cmake --build _build/tests -j2
ctest --test-dir _build/tests --output-on-failure -j2

echo "== Python package"
python3 -m pip install -q --no-build-isolation .

echo "== Python tests"
python3 -m pytest tests/python -q

echo "== Sanitizers"
bash scripts/run_sanitizers.sh _build/sanitize

echo "== Fuzzing"
bash scripts/run_fuzz.sh _build/fuzz "${ORVEL_FUZZ_SECONDS:-60}"

#!/usr/bin/env bash
# Builds everything from scratch and runs every test: the C++ tests (ctest) built with
# AddressSanitizer and UndefinedBehaviorSanitizer, the Python package (pip install .), the Python
# tests (pytest) and the fuzz targets for a bounded time in all (ORVEL_FUZZ_SECONDS, default 180).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

echo "== C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
bash scripts/run_sanitizers.sh _build/sanitize

echo "== Python package"
python3 -m pip install -v --no-build-isolation .

echo "== Python tests"
python3 -m pytest tests/python -q

echo "== Fuzzing"
bash scripts/run_fuzz.sh _build/fuzz "${ORVEL_FUZZ_SECONDS:-180}"

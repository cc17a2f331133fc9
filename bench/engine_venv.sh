#!/usr/bin/env bash
# Creates bench/.venv-engine: the interpreter that runs the llama.cpp side of
# bench/engine_bench.py. llama-cpp-python is compiled from its source package;
# the default native build dies with SIGSEGV on some of our machines, so the
# instruction set is pinned to AVX2 + FMA + F16C. The build takes 10-20 minutes
# on two cores. Run it again to rebuild.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
venv="$here/.venv-engine"
python="${PYTHON:-python3}"

"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --upgrade pip wheel setuptools
"$venv/bin/python" -m pip install numpy

export CMAKE_ARGS="-DGGML_NATIVE=OFF -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
# --no-cache-dir: never reuse a wheel built earlier with other flags
nice -n 19 "$venv/bin/python" -m pip install --no-cache-dir --no-binary llama-cpp-python \
    --force-reinstall llama-cpp-python

"$venv/bin/python" -c 'import llama_cpp; print("llama-cpp-python", llama_cpp.__version__)'

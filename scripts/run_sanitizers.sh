#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
# Any report fails the run: undefined behaviour aborts, and leaks are reported at exit.
#
# Usage: scripts/run_sanitizers.sh [BUILD_DIR]
#   BUILD_DIR defaults to a new directory under /tmp.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$(mktemp -d /tmp/orvel-sanitize.XXXXXX)}"

# Light optimisation and line tables only: the sanitizers need no more, and it builds much faster.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DORVEL_SANITIZE=ON -DORVEL_BUILD_TESTS=ON -DORVEL_BUILD_PYTHON=OFF
# Only the test program: the tools and the service executable add build time and no tests.
cmake --build "$build" --target orvel_tests engine_tests -j2

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j2

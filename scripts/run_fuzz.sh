#!/usr/bin/env bash
# Builds the server message fuzz target with clang and runs it for a bounded time, seeded with
# the golden server vectors. Fails when the fuzzer finds a crash, a leak, a hang (an input that
# takes longer than the timeout) or an input that needs more than the memory limit.
#
# Usage: scripts/run_fuzz.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR defaults to a new directory under /tmp; SECONDS defaults to 60.
#   The corpus grows in BUILD_DIR/corpus; a failing input is saved in BUILD_DIR/artifacts.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$(mktemp -d /tmp/orvel-fuzz.XXXXXX)}"
seconds="${2:-60}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

export CC=clang-14 CXX=clang++-14
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DORVEL_BUILD_FUZZ=ON -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_PYTHON=OFF
cmake --build "$build" --target server_message_fuzz -j2

corpus="$build/corpus/server_message"
artifacts="$build/artifacts"
mkdir -p "$artifacts"
python3 "$root/scripts/fuzz_seeds.py" "$corpus"

log="$build/server_message_fuzz.log"
echo "fuzzing for ${seconds}s (log: $log)"
status=0
"$build/fuzz/server_message_fuzz" "$corpus" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
  tail -n 80 "$log"
  echo "run_fuzz.sh: the fuzzer failed (exit $status); inputs in $artifacts" >&2
  exit "$status"
fi
grep -E '^(Done|stat::)' "$log" || tail -n 5 "$log"

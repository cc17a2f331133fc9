#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each in turn for a share of a bounded time, seeded
# by scripts/fuzz_seeds.py. Fails when a fuzzer finds a crash, a leak, a hang (an input that takes
# longer than the timeout) or an input that needs more than the memory limit.
#
# Usage: scripts/run_fuzz.sh [BUILD_DIR] [SECONDS] [TARGET...]
#   BUILD_DIR defaults to a new directory under /tmp. SECONDS (default 180) is the whole run,
#   shared evenly between the targets (at least 10 s each). TARGETs default to all of them.
#   Each target's corpus grows in BUILD_DIR/corpus/<target>; a failing input is saved in
#   BUILD_DIR/artifacts/<target>/.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$(mktemp -d /tmp/orvel-fuzz.XXXXXX)}"
seconds="${2:-180}"
shift $(($# < 2 ? $# : 2))
all_targets=(server_message client_frame wire_json thread_json data_url image gguf safetensors)
targets=("${all_targets[@]}")
[ "$#" -eq 0 ] || targets=("$@")
mkdir -p "$build"
build="$(cd "$build" && pwd)"

export CC=clang-14 CXX=clang++-14
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DORVEL_BUILD_FUZZ=ON -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_PYTHON=OFF
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}"

python3 "$root/scripts/fuzz_seeds.py" "$build/corpus" "${targets[@]}"

share=$((seconds / ${#targets[@]}))
share=$((share < 10 ? 10 : share))
failed=()
for target in "${targets[@]}"; do
  artifacts="$build/artifacts/$target"
  log="$build/${target}_fuzz.log"
  mkdir -p "$artifacts"
  echo "fuzzing $target for ${share}s (log: $log)"
  status=0
  "$build/fuzz/${target}_fuzz" "$build/corpus/$target" \
    -max_total_time="$share" -rss_limit_mb=2048 -timeout=25 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$log"
    echo "run_fuzz.sh: $target failed (exit $status); inputs in $artifacts" >&2
    failed+=("$target")
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || tail -n 5 "$log"
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "run_fuzz.sh: failing targets: ${failed[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded
# time from its corpus in fuzz/corpus/<target>/. New inputs found on the way go to
# a scratch directory and are dropped; crashing inputs are kept in
# build-fuzz/artifacts/.
#
#   scripts/fuzz.sh                              # every target, 30 s each
#   QEV_FUZZ_SECONDS=3600 scripts/fuzz.sh request_fuzzer   # a long run of one target
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

ensure_packages clang libclang-rt-14-dev

SECONDS_EACH="${QEV_FUZZ_SECONDS:-30}"
BUILD="$QEV_ROOT/build-fuzz"
CXX=clang++ cmake -S "$QEV_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEV_BUILD_FUZZERS=ON -DQEV_SANITIZE=address,undefined -DQEV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j 2 >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# tmpfs where there is one: the targets write their fixture files on every input.
WORK="$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo /tmp)/qev-fuzz.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$BUILD/artifacts"
give_to_app_user "$WORK" "$BUILD/artifacts"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=()
for target in "${targets[@]}"; do
  mkdir -p "$WORK/$target/new" "$WORK/$target/tmp"
  give_to_app_user "$WORK/$target"
  log="$WORK/$target/log"
  if as_app_user env TMPDIR="$WORK/$target/tmp" "$BUILD/fuzz/$target" \
      -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$BUILD/artifacts/$target-" \
      "$WORK/$target/new" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1)"
    echo "$target: ${runs:-?} runs in ${SECONDS_EACH}s, $cov, no finding"
  else
    echo "$target: FAILED (input kept in $BUILD/artifacts/)"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers with findings: ${failed[*]}"
  exit 1
fi

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of the project: the
# x86-64 suite, the browser tests, the sanitizer suites, the fuzzers and the
# armhf suite under emulation. Every part runs even when an earlier one failed;
# the closing lines give the time and outcome of each part and the totals.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}" || exit 1

output_dir="$(mktemp -d)"
trap 'rm -rf "$output_dir"' EXIT

declare -a part_lines=()
failed_parts=0
total_passed=0
total_failed=0

# Adds up the test counts a part printed: ctest's summaries and node's test
# runner, or, when the part prints its own plain "N passed, M failed" lines
# (which already sum up its ctest runs), those alone.
count_tests() {
  local log="$1" passed=0 failed=0 plain_passed=0 plain_failed=0 plain=false line
  while IFS= read -r line; do
    if [[ "$line" =~ tests\ passed,\ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
      failed=$((failed + BASH_REMATCH[1]))
      passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    elif [[ "$line" =~ ^#\ pass\ ([0-9]+)$ ]]; then
      passed=$((passed + BASH_REMATCH[1]))
    elif [[ "$line" =~ ^#\ fail\ ([0-9]+)$ ]]; then
      failed=$((failed + BASH_REMATCH[1]))
    elif [[ "$line" =~ ^([A-Za-z0-9_-]+:\ )?([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
      plain=true
      plain_passed=$((plain_passed + BASH_REMATCH[2]))
      plain_failed=$((plain_failed + BASH_REMATCH[3]))
    fi
  done <"$log"
  if $plain; then
    echo "$plain_passed $plain_failed"
  else
    echo "$passed $failed"
  fi
}

run_part() {
  local name="$1"
  shift
  local start=$SECONDS log="$output_dir/part-${#part_lines[@]}.log"
  echo "=== $name"
  "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  read -r passed failed < <(count_tests "$log")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  local outcome="ok"
  if [ "$status" -ne 0 ]; then
    outcome="FAILED (exit $status)"
    failed_parts=$((failed_parts + 1))
  fi
  part_lines+=("$(printf '%6ss  %-28s %5s passed, %s failed  %s' $((SECONDS - start)) "$name" \
    "$passed" "$failed" "$outcome")")
}

unit_tests() {
  # Tests on explicitly: run.sh builds the same tree without them.
  build_project "$QEV_ROOT/build" -DQEV_BUILD_TESTS=ON || return 1
  # ctest writes its records into the build tree; the app user must be able to.
  give_to_app_user "$QEV_ROOT/build"
  as_app_user env HOME=/tmp ctest --test-dir "$QEV_ROOT/build" --output-on-failure -j 2
}

run_part "x86-64 build and tests" unit_tests
for extra in test_browser test_sanitizers fuzz test_arm; do
  if [ -x "scripts/$extra.sh" ]; then
    run_part "$extra" "scripts/$extra.sh"
  fi
done

echo "=== time and outcome per part"
printf '%s\n' "${part_lines[@]}"
if [ "$failed_parts" -ne 0 ] && [ "$total_failed" -eq 0 ]; then
  # A part failed outside its tests (a build, an install, a fuzzer finding).
  total_failed=$failed_parts
fi
echo "all: $total_passed passed, $total_failed failed"
[ "$failed_parts" -eq 0 ]

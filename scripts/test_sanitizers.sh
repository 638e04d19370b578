#!/usr/bin/env bash
# Runs the test suite under the sanitizers: all of it with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests that involve several threads with
# ThreadSanitizer. The daemon that the tests start is built with the same
# sanitizers. Any report, from a test or from a daemon it started, fails the run.
#
#   scripts/test_sanitizers.sh          # both suites
#   scripts/test_sanitizers.sh asan     # one of them (asan or tsan)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

# Tests that run more than one thread: broker supervision, the web thread, and
# the real daemon's start-up and shutdown.
TSAN_TESTS="${QEV_TSAN_TESTS:-BrokerRunner|Supervision|ControlInterface|DaemonTest|DaemonBroker|Fault}"

suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(asan tsan)

REPORTS="$(mktemp -d)"
trap 'rm -rf "$REPORTS"' EXIT
give_to_app_user "$REPORTS"

# Reports go to files as well as stderr, so a report from a daemon child, whose
# output a test may not look at, still fails the run.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$REPORTS/tsan"

check_reports() {
  local found=0 report
  for report in "$REPORTS"/*; do
    [ -e "$report" ] || continue
    found=1
    echo "--- sanitizer report $(basename "$report")"
    head -n 80 "$report"
  done
  rm -f "$REPORTS"/*
  return $found
}

run_suite() {
  local name="$1" sanitize="$2"
  shift 2
  local dir="$QEV_ROOT/build-$name"
  echo "--- $name: build (-fsanitize=$sanitize)"
  mkdir -p "$dir"
  if ! build_project "$dir" -DQEV_SANITIZE="$sanitize" >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/build.log"
    return 1
  fi
  give_to_app_user "$dir"
  echo "--- $name: tests"
  local status=0
  as_app_user env HOME=/tmp ctest --test-dir "$dir" --output-on-failure -j 2 "$@" || status=$?
  check_reports || status=1
  return $status
}

failed=()
for suite in "${suites[@]}"; do
  case "$suite" in
    asan) run_suite asan address,undefined || failed+=(asan) ;;
    tsan) run_suite tsan thread -R "$TSAN_TESTS" || failed+=(tsan) ;;
    *) echo "unknown suite: $suite" >&2; exit 2 ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitizer suites failed: ${failed[*]}"
  exit 1
fi

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of the project.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$QEV_ROOT"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}"

declare -a part_names=() part_seconds=()
run_part() {
  local name="$1"
  shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  part_names+=("$name")
  part_seconds+=($((SECONDS - start)))
}

unit_tests() {
  build_project "$QEV_ROOT/build"
  # ctest writes its records into the build tree; the app user must be able to.
  give_to_app_user "$QEV_ROOT/build"
  as_app_user env HOME=/tmp ctest --test-dir "$QEV_ROOT/build" --output-on-failure -j 2
}

run_part "x86-64 build and tests" unit_tests
# Further suites join here as they exist.
for extra in test_browser test_sanitizers fuzz test_arm; do
  if [ -x "scripts/$extra.sh" ]; then
    run_part "$extra" "scripts/$extra.sh"
  fi
done

echo "=== time per part"
for i in "${!part_names[@]}"; do
  printf '%6ss  %s\n' "${part_seconds[$i]}" "${part_names[$i]}"
done

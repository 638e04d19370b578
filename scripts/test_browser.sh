#!/usr/bin/env bash
# Browser tests of the operator page: headless Chromium (Debian's, never a
# downloaded one) driven by Playwright against nginx, the daemon and the real
# broker, all started by the tests and stopped again at the end.
# QEV_DAEMON names another daemon binary than build/mqttbroker_qev.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

ensure_packages chromium fonts-dejavu-core "${QEV_RUN_PACKAGES[@]}"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  ensure_packages nodejs npm
fi
daemon="${QEV_DAEMON:-$QEV_ROOT/build/mqttbroker_qev}"
[ -x "$daemon" ] || build_project "$QEV_ROOT/build"

tests_dir="$QEV_ROOT/test/browser"
output_dir="$QEV_ROOT/test-output/browser"
(cd "$tests_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)

rm -rf "$output_dir"
mkdir -p "$output_dir"
give_to_app_user "$QEV_ROOT/test-output"

scratch="$(mktemp -d /tmp/qev-browser-home.XXXXXX)"
pidfile="$scratch/pids"
: >"$pidfile"
give_to_app_user "$scratch"

# The tests stop what they start; this catches anything left if node itself dies.
cleanup() {
  local pid
  while read -r pid; do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  done <"$pidfile"
  rm -rf "$scratch"
}
trap cleanup EXIT

status=0
(cd "$tests_dir" && as_app_user env HOME="$scratch" QEV_ROOT="$QEV_ROOT" \
  QEV_DAEMON="$daemon" QEV_TEST_OUTPUT="$output_dir" \
  QEV_BROWSER_PIDFILE="$pidfile" node --test --test-concurrency=1 page.test.mjs cross_site.test.mjs) || status=$?

files=(html/*)
echo "Page size: $(cat "${files[@]}" | wc -c) bytes in ${#files[@]} files (html/)"
echo "Screenshots: $output_dir/page-1280.png, $output_dir/page-360.png"
exit "$status"

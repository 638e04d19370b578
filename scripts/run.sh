#!/usr/bin/env bash
# Sets up and runs the daemon locally the way the camera does: its own working
# directory with localdata/ and a parameter store, in the foreground until Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$QEV_ROOT"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}"
build_project "$QEV_ROOT/build" -DQEV_BUILD_TESTS=OFF

RUN_DIR="${QEV_RUN_DIR:-/tmp/mqttbroker_qev-run}"
mkdir -p "$RUN_DIR/localdata"
if [ ! -f "$RUN_DIR/parameters.txt" ]; then
  echo "Properties.System.SerialNumber=ACCC8E000001" >"$RUN_DIR/parameters.txt"
fi
give_to_app_user "$RUN_DIR"

echo "Working directory: $RUN_DIR (Ctrl-C stops everything)"
cd "$RUN_DIR"
PARAMETER_STORE="$RUN_DIR/parameters.txt" FCGI_SOCKET_NAME="$RUN_DIR/fcgi.sock" \
  as_app_user "$QEV_ROOT/build/mqttbroker_qev"

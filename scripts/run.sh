#!/usr/bin/env bash
# Sets up and runs the whole system locally the way the camera does: the daemon
# in its own working directory with localdata/ and a parameter store, the broker
# it supervises, and nginx standing in for the camera's web server. Runs in the
# foreground; Ctrl-C (or SIGTERM) stops everything it started.
#
# Environment overrides (defaults in brackets):
#   QEV_HTTP_PORT [8080]  nginx port on 127.0.0.1
#   QEV_MQTT_PORT         broker port written into the configuration [as stored, 1883 at first]
#   QEV_RUN_DIR   [/tmp/mqttbroker_qev-run]  working directory, sockets, nginx files
#   QEV_BUILD_DIR [build]  build directory
#   QEV_DAEMON            use this daemon binary instead of building one
#   QEV_EMULATOR          words put before it, e.g. "qemu-arm -L /sysroot" for an ARM binary
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

HTTP_PORT="${QEV_HTTP_PORT:-8080}"
RUN_DIR="${QEV_RUN_DIR:-/tmp/mqttbroker_qev-run}"
BUILD_DIR="${QEV_BUILD_DIR:-$QEV_ROOT/build}"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}"
if [ -n "${QEV_DAEMON:-}" ]; then
  DAEMON="$QEV_DAEMON"
else
  build_project "$BUILD_DIR" -DQEV_BUILD_TESTS=OFF
  DAEMON="$BUILD_DIR/mqttbroker_qev"
fi

SOCKET="$RUN_DIR/fcgi.sock"
mkdir -p "$RUN_DIR/localdata" "$RUN_DIR/nginx-temp"
if [ ! -f "$RUN_DIR/parameters.txt" ]; then
  echo "Properties.System.SerialNumber=ACCC8E000001" >"$RUN_DIR/parameters.txt"
fi

# A broker port other than the stored one goes into the configuration before the
# daemon starts the broker on it. A missing file is written in the daemon's own
# layout; the daemon keeps it because it exists.
CONFIG="$RUN_DIR/localdata/mosquitto.conf"
if [ -n "${QEV_MQTT_PORT:-}" ]; then
  if [ -f "$CONFIG" ]; then
    sed -i "s/^listener .*/listener $QEV_MQTT_PORT/" "$CONFIG"
  else
    "$QEV_ROOT/scripts/render_template.sh" "$QEV_ROOT/testing/broker.conf.in" "$CONFIG" \
      SERIAL=ACCC8E000001 MODIFIED="$(date '+%Y-%m-%d %H:%M:%S')" DEBUG_LEVEL=1 \
      MOSQUITTO_DEBUG_LEVEL=4 LISTENER="$QEV_MQTT_PORT" PASSWORD_FILE=localdata/users.txt \
      LOG_TYPE=information
  fi
fi

write_nginx_conf "$HTTP_PORT" "$RUN_DIR" "$SOCKET" "$QEV_ROOT/html" "$RUN_DIR/nginx.conf"
rm -f "$SOCKET"
give_to_app_user "$RUN_DIR"

DAEMON_PID=""
NGINX_PID=""
stop_all() {
  trap - INT TERM EXIT
  local pid
  for pid in $NGINX_PID $DAEMON_PID; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  # The daemon stops the broker before it exits; give it time, then insist.
  local waited=0
  while [ $waited -lt 100 ]; do
    local alive=""
    for pid in $NGINX_PID $DAEMON_PID; do
      kill -0 "$pid" 2>/dev/null && alive=1
    done
    [ -z "$alive" ] && break
    sleep 0.1
    waited=$((waited + 1))
  done
  for pid in $NGINX_PID $DAEMON_PID; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$SOCKET"
  echo "Stopped."
}
trap 'stop_all; exit 0' INT TERM
trap stop_all EXIT

# Started as plain commands (not through the as_app_user function, which would
# put a subshell between us and them), so $! is the process itself.
AS_APP_USER=()
if [ "$(id -u)" -eq 0 ]; then
  AS_APP_USER=(setpriv --reuid="$QEV_APP_USER" --regid="$QEV_APP_GROUP" --clear-groups --)
fi
# A daemon built for another machine runs under QEV_EMULATOR's words (qemu-arm -L ...).
read -r -a EMULATOR <<<"${QEV_EMULATOR:-}"
cd "$RUN_DIR"
PARAMETER_STORE="$RUN_DIR/parameters.txt" FCGI_SOCKET_NAME="$SOCKET" \
  "${AS_APP_USER[@]}" "${EMULATOR[@]}" "$DAEMON" &
DAEMON_PID=$!
"${AS_APP_USER[@]}" nginx -p "$RUN_DIR" -e "$RUN_DIR/nginx-error.log" -c "$RUN_DIR/nginx.conf" &
NGINX_PID=$!

# Ready when the daemon's socket exists and nginx accepts connections.
for _ in $(seq 1 100); do
  if [ -S "$SOCKET" ] && (exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT") 2>/dev/null; then
    break
  fi
  if ! kill -0 "$DAEMON_PID" 2>/dev/null || ! kill -0 "$NGINX_PID" 2>/dev/null; then
    echo "Start failed; see $RUN_DIR/nginx-error.log and the output above." >&2
    exit 1
  fi
  sleep 0.1
done

BASE="http://127.0.0.1:$HTTP_PORT/local/mqttbroker_qev"
MQTT_PORT="$(sed -n 's/^listener \([0-9]*\).*/\1/p' "$CONFIG" 2>/dev/null | head -n 1)"
echo "Operator page:  $BASE/"
echo "Control URL:    $BASE/control.cgi?getStatusXML"
echo "MQTT broker:    127.0.0.1:${MQTT_PORT:-1883}"
echo "Working dir:    $RUN_DIR (Ctrl-C stops everything)"

# Runs until a signal arrives or one of the two ends on its own.
set +e
wait -n "$DAEMON_PID" "$NGINX_PID"
echo "A process ended on its own; stopping the rest." >&2
exit 1

#!/usr/bin/env bash
# MQTT over TLS beside plain MQTT on the daemon's broker, all on loopback: the
# certificate and key are uploaded and the TLS listener turned on through the
# control interface, once with an RSA 2048 and once with an EC P-256 server
# certificate (signed by a test CA made by openssl). Prints, for the plain
# listener and each TLS one: the connection set-up (TCP connect, TLS handshake,
# CONNECT to CONNACK; bench/mqtt_connect, median and 90th percentile of COUNT
# connections), the message throughput (QoS 1 from mosquitto_pub -l, each
# acknowledged; median of RUNS runs), and the broker's RSS.
# Asserts nothing.
#
#   scripts/bench_tls.sh     # about a minute
# QEV_TLS_CONNECTIONS (COUNT, default 200), QEV_TLS_MESSAGES (default 20000),
# QEV_TLS_RUNS (default 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}"
COUNT="${QEV_TLS_CONNECTIONS:-200}"
MESSAGES="${QEV_TLS_MESSAGES:-20000}"
RUNS="${QEV_TLS_RUNS:-5}"
BUILD="$QEV_ROOT/build-bench"
REF="$BUILD/ref"
build_bench "$BUILD"

WORK="$(mktemp -d /tmp/qev-tls.XXXXXX)"
cleanup() {
  stop_pidfiles "$WORK"/*.pid
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

USER_NAME=bench
USER_PASSWORD="bench pw"
PLAIN_PORT="$(free_port)"
TLS_PORT="$(free_port)"
HTTP="$(free_port)"

# --- Test CA and the two server certificates ------------------------------------
mkdir -p "$WORK/pki" "$WORK/localdata" "$WORK/html" "$WORK/nginx/nginx-temp"
(
  cd "$WORK/pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=bench-ca
  echo "subjectAltName=IP:127.0.0.1" >san.ext
  openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=127.0.0.1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key -out ec.csr \
    -subj /CN=127.0.0.1
  for kind in rsa ec; do
    openssl x509 -req -in "$kind.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile san.ext -out "$kind.crt"
  done
) >/dev/null 2>&1

# --- The daemon and nginx in front of it ------------------------------------------
echo "Properties.System.SerialNumber=ACCC8E0071B5" >"$WORK/parameters"
scripts/render_template.sh testing/broker.conf.in "$WORK/localdata/mosquitto.conf" \
  SERIAL=ACCC8E0071B5 MODIFIED="$(date '+%Y-%m-%d %H:%M:%S')" DEBUG_LEVEL=1 MOSQUITTO_DEBUG_LEVEL=1 \
  LISTENER="$PLAIN_PORT 127.0.0.1" PASSWORD_FILE=localdata/users.txt LOG_TYPE=error
mosquitto_passwd -c -b "$WORK/localdata/users.txt" "$USER_NAME" "$USER_PASSWORD" >/dev/null
chmod 700 "$WORK/localdata/users.txt"
start_daemon_behind_nginx "$BUILD/mqttbroker_qev" "$WORK" "$WORK/daemon.sock" "$HTTP" "$WORK/html"
DAEMON_PID="$(wait_for_pidfile "$WORK/daemon.pid")"
wait_for_pidfile "$WORK/nginx.pid" >/dev/null

control() { curl -s "http://127.0.0.1:$HTTP/local/mqttbroker_qev/control.cgi?$1" "${@:2}"; }
upload() {
  printf 'data:text/plain;base64,%s' "$(base64 -w0 "$2" | sed 's/+/%2B/g')" |
    control "$1" --data-binary @-
}
wait_accepting() {
  for _ in $(seq 300); do accepts "$1" && return 0; sleep 0.05; done
  echo "port $1 did not open:" >&2
  control getBrokerLog >&2
  exit 1
}
wait_accepting "$PLAIN_PORT"
broker_rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$(pgrep -P "$DAEMON_PID" -x mosquitto | head -1)/status"; }

# --- Measures -------------------------------------------------------------------------
# "median p90" of the connection set-up, in ms.
setup_times() { as_app_user "$REF/mqtt_connect" "$1" "$USER_NAME" "$USER_PASSWORD" "$COUNT" "${@:2}"; }
# Messages a second: COUNT QoS 1 messages from mosquitto_pub -l, each
# acknowledged by the broker.
rate() {
  local port="$1" runs=() run start
  shift
  for run in $(seq "$RUNS"); do
    start=$(date +%s%N)
    seq 1 "$MESSAGES" | mosquitto_pub -h 127.0.0.1 -p "$port" -u "$USER_NAME" -P "$USER_PASSWORD" \
      -q 1 -t "bench/$run" -l "$@"
    runs+=("$(awk -v n="$MESSAGES" -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.0f", n / ((b - a) / 1e9) }')")
  done
  printf '%s\n' "${runs[@]}" | median
}
measure() {
  local kind="$1" port="$2"
  shift 2
  SETUP[$kind]="$(setup_times "$port" "$@")"
  local cafile=()
  [ $# -gt 0 ] && cafile=(--cafile "$1")
  RATE[$kind]="$(rate "$port" "${cafile[@]}")"
  RSS[$kind]="$(broker_rss)"
}

declare -A SETUP RATE RSS
# The TLS listener with one kind of certificate: uploaded, turned on, restarted.
use_certificate() {
  local kind="$1" answer
  for pair in "uploadTlsCertBase64 $WORK/pki/$kind.crt" "uploadTlsKeyBase64 $WORK/pki/$kind.key"; do
    # shellcheck disable=SC2086
    answer="$(upload $pair)"
    [ "$answer" = "<response>true</response>" ] || { echo "upload refused: $answer" >&2; exit 1; }
  done
  control "tls_listener=$TLS_PORT&saveConfig&mqtt_stop&mqtt_start" >/dev/null
  wait_accepting "$TLS_PORT"
  wait_accepting "$PLAIN_PORT"
}

measure plain "$PLAIN_PORT"
for kind in rsa ec; do
  use_certificate "$kind"
  measure "$kind" "$TLS_PORT" "$WORK/pki/ca.crt"
done
# The TLS block turns on set_tcp_nodelay, for the plain listener too.
measure plain_on "$PLAIN_PORT"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() {
  local kind="$1" label="$2" median p90
  read -r median p90 <<<"${SETUP[$kind]}"
  read -r plain_median _ <<<"${SETUP[plain]}"
  echo "| $label | $median ms (p90 $p90) | ${RATE[$kind]} msg/s | ${RSS[$kind]} kB | $(ratio "$median" "$plain_median") / $(ratio "${RATE[$kind]}" "${RATE[plain]}") |"
}
echo "MQTT over TLS beside plain MQTT: set-up is TCP connect, TLS handshake and CONNECT to"
echo "CONNACK (median of $COUNT connections, one at a time); throughput is $MESSAGES QoS 1 messages"
echo "from mosquitto_pub -l over one connection, each acknowledged (median of $RUNS runs)."
echo
echo "| listener | connection set-up | throughput | broker RSS | against plain: set-up / throughput |"
echo "|---|---|---|---|---|"
row plain "plain"
row plain_on "plain, TLS listener on"
row rsa "TLS, RSA 2048 certificate"
row ec "TLS, EC P-256 certificate"

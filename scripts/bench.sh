#!/usr/bin/env bash
# Measures the daemon and prints the figures; asserts nothing. Everything runs on
# loopback in a scratch directory, with the daemon, the broker and nginx as the
# app user, and takes a few minutes:
#   - requests per second and p50/p99 latency through nginx for getStatus,
#     getStatusXML and getConfigXML, beside nginx serving a static file of the
#     same size, and their ratio;
#   - RSS and PSS of the daemon idle and after 10,000 requests, beside mosquitto;
#   - voluntary context switches of each daemon thread over 10 s idle;
#   - broker restart latency through the control interface, beside a bare
#     mosquitto start;
#   - the addUser round trip.
#
#   scripts/bench.sh            # QEV_BENCH_SECONDS=N sets each wrk run (default 5)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}" wrk curl
RUN_SECONDS="${QEV_BENCH_SECONDS:-5}"
BUILD="$QEV_ROOT/build-bench"
build_project "$BUILD" -DQEV_BUILD_TESTS=OFF >/dev/null

WORK="$(mktemp -d /tmp/qev-bench.XXXXXX)"
cleanup() {
  local file
  for file in "$WORK"/*.pid; do
    [ -s "$file" ] && stop_pid "$(cat "$file")"
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
now_ns() { date +%s%N; }
# Milliseconds from $1 (ns) to now, with a fraction.
ms_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# "rss_kB pss_kB" of a process.
memory_of() {
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { print r, p }' "/proc/$1/smaps_rollup"
}

# --- Set-up: daemon, broker, nginx -----------------------------------------
MQTT_PORT="$(free_port)"
HTTP_PORT="$(free_port)"
mkdir -p "$WORK/localdata" "$WORK/html" "$WORK/nginx/nginx-temp"
echo "Properties.System.SerialNumber=ACCC8E00BE4C" >"$WORK/parameters"
cat >"$WORK/localdata/mosquitto.conf" <<EOF
# DEBUG_LEVEL = 1
# MOSQUITTO_DEBUG_LEVEL = 1
listener $MQTT_PORT 127.0.0.1
allow_anonymous false
password_file localdata/users.txt
log_type error
EOF
mosquitto_passwd -c -b "$WORK/localdata/users.txt" bench "bench pw" >/dev/null
chmod 700 "$WORK/localdata/users.txt"
write_nginx_conf "$HTTP_PORT" "$WORK/nginx" "$WORK/fcgi.sock" "$WORK/html" "$WORK/nginx/nginx.conf"
give_to_app_user "$WORK"

# Starts a command in the background as the app user, its output to a log, and
# stores its pid, so the process itself (not a wrapping shell) can be measured
# and stopped.
spawn_as_app() {
  local pidfile="$1" log="$2"
  shift 2
  as_app_user bash -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" >"$log" 2>&1 &
}
wait_for_pidfile() {
  for _ in $(seq 200); do [ -s "$1" ] && break; sleep 0.01; done
  cat "$1"
}
stop_pid() { kill "$1" 2>/dev/null || true; while kill -0 "$1" 2>/dev/null; do sleep 0.05; done; }

(cd "$WORK" && PARAMETER_STORE="$WORK/parameters" FCGI_SOCKET_NAME="$WORK/fcgi.sock" \
  spawn_as_app "$WORK/daemon.pid" "$WORK/daemon.log" "$BUILD/mqttbroker_qev")
spawn_as_app "$WORK/nginx.pid" "$WORK/nginx.log" nginx -p "$WORK/nginx" \
  -e "$WORK/nginx/nginx-error.log" -c "$WORK/nginx/nginx.conf"
DAEMON_PID="$(wait_for_pidfile "$WORK/daemon.pid")"
wait_for_pidfile "$WORK/nginx.pid" >/dev/null

CONTROL="http://127.0.0.1:$HTTP_PORT/local/mqttbroker_qev/control.cgi"
for _ in $(seq 300); do
  [ "$(curl -s "$CONTROL?getStatus" 2>/dev/null)" = Running ] && accepts "$MQTT_PORT" && break
  sleep 0.1
done
broker_pid() { pgrep -P "$DAEMON_PID" -x mosquitto | head -1; }
if [ -z "$DAEMON_PID" ] || [ -z "$(broker_pid)" ]; then
  echo "the daemon did not come up:" >&2
  cat "$WORK/daemon.log" "$WORK/nginx/nginx-error.log" >&2
  exit 1
fi

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $(uname -sr)"
echo "daemon pid $DAEMON_PID, broker pid $(broker_pid), nginx on 127.0.0.1:$HTTP_PORT"
echo

# --- Memory idle ---------------------------------------------------------------
sleep 1
read -r idle_rss idle_pss < <(memory_of "$DAEMON_PID")
read -r broker_rss broker_pss < <(memory_of "$(broker_pid)")

# --- 10,000 requests, then memory again -----------------------------------------
mix=(getStatus getStatusXML getConfigXML getUsersXML "listener=$MQTT_PORT" info downloadConfigBase64)
for i in $(seq 0 9999); do
  echo "url = \"$CONTROL?${mix[$((i % ${#mix[@]}))]}\""
  echo "output = /dev/null"
done >"$WORK/urls"
start=$(now_ns)
curl -s -K "$WORK/urls"
mix_ms=$(ms_since "$start")
sleep 1
read -r busy_rss busy_pss < <(memory_of "$DAEMON_PID")

# --- Throughput and latency beside a static file ---------------------------------
# wrk's latency lines read like "50%  412.00us"; normalise to microseconds.
wrk_figures() {
  wrk -t1 -c1 -d"${RUN_SECONDS}s" --latency "$1" | awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
    $1 == "50%" { p50 = us($2) } $1 == "99%" { p99 = us($2) } $1 == "Requests/sec:" { rps = $2 }
    END { printf "%.0f %.0f %.0f\n", rps, p50, p99 }'
}
rows=()
for action in getStatus getStatusXML getConfigXML; do
  body="$(curl -s "$CONTROL?$action")"
  head -c "${#body}" /dev/zero | tr '\0' x >"$WORK/html/$action.txt"
  chmod 644 "$WORK/html/$action.txt"
  read -r rps p50 p99 < <(wrk_figures "$CONTROL?$action")
  read -r srps sp50 sp99 < <(wrk_figures "http://127.0.0.1:$HTTP_PORT/local/mqttbroker_qev/$action.txt")
  rows+=("$(printf '| %-13s | %5s B | %7s | %6s | %6s | %7s | %6s | %6s | %5.1f%% |' "$action" "${#body}" \
    "$rps" "$p50" "$p99" "$srps" "$sp50" "$sp99" "$(awk -v a="$rps" -v b="$srps" 'BEGIN { print b ? 100 * a / b : 0 }')")")
done

# --- Context switches over 10 s idle --------------------------------------------
sleep 1
declare -A before
for task in /proc/"$DAEMON_PID"/task/*; do
  before[$task]=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")
done
sleep 10
switch_rows=()
for task in /proc/"$DAEMON_PID"/task/*; do
  after=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")
  switch_rows+=("$(printf '  thread %-7s %-16s %s' "$(basename "$task")" "$(cat "$task/comm")" \
    "$((after - ${before[$task]:-0}))")")
done

# --- Broker restart latency ------------------------------------------------------
restart_ms=()
for _ in 1 2 3 4 5; do
  port="$(free_port)"
  start=$(now_ns)
  curl -s -o /dev/null "$CONTROL?listener=$port&saveConfig&mqtt_stop&mqtt_start"
  until accepts "$port"; do :; done
  restart_ms+=("$(ms_since "$start")")
  sleep 2.5  # a broker that ran 2 s or more is restarted without a pause
done
bare_ms=()
for _ in 1 2 3 4 5; do
  port="$(free_port)"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$WORK/bare.conf"
  chmod 644 "$WORK/bare.conf"
  start=$(now_ns)
  spawn_as_app "$WORK/bare.pid" /dev/null mosquitto -c "$WORK/bare.conf"
  until accepts "$port"; do :; done
  bare_ms+=("$(ms_since "$start")")
  stop_pid "$(wait_for_pidfile "$WORK/bare.pid")"
  rm -f "$WORK/bare.pid"
done

# --- addUser round trip ------------------------------------------------------------
add_ms=()
delete_ms=()
for i in $(seq 10); do
  add_ms+=("$(curl -s -o /dev/null -w '%{time_total}' "$CONTROL?addUser=bench$i:pw$i" | awk '{ printf "%.1f", $1 * 1000 }')")
  delete_ms+=("$(curl -s -o /dev/null -w '%{time_total}' "$CONTROL?deleteUser=bench$i" | awk '{ printf "%.1f", $1 * 1000 }')")
done

# --- Report --------------------------------------------------------------------------
echo "Through nginx, one connection, ${RUN_SECONDS} s each (latency in microseconds):"
echo "| action        |  size   | req/s   | p50 us | p99 us | static  | p50 us | p99 us | ratio  |"
echo "|---------------|---------|---------|--------|--------|---------|--------|--------|--------|"
printf '%s\n' "${rows[@]}"
echo
echo "Memory (kB):"
echo "  daemon idle:                  RSS $idle_rss, PSS $idle_pss"
echo "  daemon after 10,000 requests: RSS $busy_rss, PSS $busy_pss (the 10,000 took $mix_ms ms)"
echo "  mosquitto:                    RSS $broker_rss, PSS $broker_pss"
echo
echo "Voluntary context switches over 10 s idle:"
printf '%s\n' "${switch_rows[@]}"
echo
echo "Broker restart, request sent to new port accepting (ms): median $(printf '%s\n' "${restart_ms[@]}" | median) of ${restart_ms[*]}"
echo "Bare mosquitto -c, start to accepting (ms):              median $(printf '%s\n' "${bare_ms[@]}" | median) of ${bare_ms[*]}"
echo "addUser round trip (ms):    median $(printf '%s\n' "${add_ms[@]}" | median) of ${add_ms[*]}"
echo "deleteUser round trip (ms): median $(printf '%s\n' "${delete_ms[@]}" | median) of ${delete_ms[*]}"

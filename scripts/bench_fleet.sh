#!/usr/bin/env bash
# A fleet on one machine: N cameras (each a daemon in its own working directory
# with its own broker port and FastCGI socket, behind its own nginx) bridged to
# one central mosquitto, all on loopback. Each camera gets its account and its
# bridge through its control interface via nginx, as an integrator sets them. Each camera publishes M QoS 1 messages: the first half with
# the link up, the second half while the central broker is stopped for a few
# seconds, then the central broker starts again and the queued messages drain.
# Prints for N = 1, 5 and 20: distinct messages delivered centrally / sent,
# the repeats QoS 1 allows after a dropped link, whether each camera's
# messages arrived in order, throughput with the link up (from the central
# subscriber's time stamps of the first and the last message, so the
# publishers' start-up is not counted), the time from the central broker's
# restart to the last queued message, the memory each camera costs (daemon +
# broker RSS, with the queue held), and the build type measured. Asserts
# nothing.
#
#   scripts/bench_fleet.sh            # about a minute
# QEV_FLEET_SIZES (default "1 5 20"), QEV_FLEET_MESSAGES (M, default 1000; at
# most 2000, as the broker queues at most 1000 per link outage) and
# QEV_FLEET_OUTAGE (seconds the central broker stays down, default 3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}"
SIZES="${QEV_FLEET_SIZES:-1 5 20}"
MESSAGES="${QEV_FLEET_MESSAGES:-1000}"
OUTAGE="${QEV_FLEET_OUTAGE:-3}"
BUILD="$QEV_ROOT/build-bench"
[ -x "$BUILD/mqttbroker_qev" ] || build_project "$BUILD" -DQEV_BUILD_TESTS=OFF >/dev/null

WORK="$(mktemp -d /tmp/qev-fleet.XXXXXX)"
stop_all() {
  stop_pidfiles "$WORK"/*.pid "$WORK"/*/*.pid
}
cleanup() {
  stop_all
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# Established connections to a local port, from the kernel's table.
links_to() {
  local hex
  hex="$(printf '%04X' "$1")"
  awk -v p=":$hex" '$4 == "01" && substr($3, length($3) - 4) == p' /proc/net/tcp | wc -l
}
lines_in() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

HUB_USER=hub
HUB_PASSWORD="hub pw"
CAM_USER=bench
CAM_PASSWORD="bench pw"
HALF=$((MESSAGES / 2))

start_central() {
  spawn_as_app "$WORK/central/central.pid" "$WORK/central/central.log" \
    mosquitto -c "$WORK/central/central.conf"
  for _ in $(seq 200); do accepts "$CENTRAL_PORT" && return; sleep 0.05; done
  echo "the central broker did not start:" >&2
  cat "$WORK/central/central.log" >&2
  exit 1
}
stop_central() { stop_pid "$(cat "$WORK/central/central.pid")"; rm -f "$WORK/central/central.pid"; }

# What camera i's control interface answers; curl's own arguments follow the query.
control() {
  local i="$1" query="$2"
  shift 2
  curl -sS --max-time 30 "$@" "http://127.0.0.1:$(cat "$WORK/cam$i/http")/local/mqttbroker_qev/control.cgi?$query"
}

# Stops the bench on an answer that is not a success.
expect_ok() {
  case "$2" in
    *'<response>OK</response>'*) [[ "$2" != *Failed* ]] && return ;;
  esac
  echo "$1 answered: $2" >&2
  exit 1
}

# Camera i's account and bridge, set as docs/control.md shows.
provision() {
  local i="$1" answer
  for _ in $(seq 200); do
    [ -S "$WORK/cam$i/fcgi.sock" ] && accepts "$(cat "$WORK/cam$i/http")" && break
    sleep 0.05
  done
  answer="$(control "$i" "" -G --data-urlencode "addUser=$CAM_USER:$CAM_PASSWORD")"
  if [[ "$answer" != *"<username>$CAM_USER</username>"* ]]; then
    echo "cam$i: addUser answered: $answer" >&2
    exit 1
  fi
  expect_ok "cam$i: bridge settings" "$(control "$i" "" -G --data-urlencode bridge_address=127.0.0.1 \
    --data-urlencode "bridge_port=$CENTRAL_PORT" --data-urlencode "bridge_remote_username=$HUB_USER" \
    --data-urlencode 'bridge_topics=fleet/# out 1')"
  expect_ok "cam$i: bridge_remote_password" "$(printf 'data:text/plain;base64,%s' \
    "$(printf '%s\n' "$HUB_PASSWORD" | base64 -w0 | sed 's/+/%2B/g')" |
    control "$i" bridge_remote_password --data-binary @-)"
  expect_ok "cam$i: bridge_enabled" "$(control "$i" 'bridge_enabled=true&saveConfig&mqtt_stop&mqtt_start')"
}

# One round with N cameras; prints one table row.
run_fleet() {
  local n="$1" i dir
  rm -rf "${WORK:?}"/*
  # Step 1: the central broker, persistent so its subscriber's session and
  # queue survive the stop, and a subscriber to everything the cameras send.
  CENTRAL_PORT="$(free_port)"
  mkdir -p "$WORK/central"
  mosquitto_passwd -c -b "$WORK/central/users.txt" "$HUB_USER" "$HUB_PASSWORD" >/dev/null
  cat >"$WORK/central/central.conf" <<EOF
listener $CENTRAL_PORT 127.0.0.1
allow_anonymous false
password_file $WORK/central/users.txt
persistence true
persistence_location $WORK/central/
max_queued_messages 0
log_type error
EOF
  give_to_app_user "$WORK"
  start_central
  spawn_as_app "$WORK/central/sub.pid" "$WORK/central/received" stdbuf -oL mosquitto_sub \
    -h 127.0.0.1 -p "$CENTRAL_PORT" -u "$HUB_USER" -P "$HUB_PASSWORD" -c -i fleet-sub -q 1 \
    -t 'fleet/#' -F '%U %t %p'

  # Step 2: N cameras. Each starts as from the factory, except for its broker
  # port: the cameras share one address here, where each real one has its own
  # and keeps 1883. Everything else goes through its control interface.
  for i in $(seq "$n"); do
    dir="$WORK/cam$i"
    mkdir -p "$dir/localdata" "$dir/nginx/nginx-temp"
    local port serial http
    port="$(free_port)"
    http="$(free_port)"
    serial="$(printf 'ACCC8E%06d' "$i")"
    echo "$port" >"$dir/port"
    echo "$http" >"$dir/http"
    echo "Properties.System.SerialNumber=$serial" >"$dir/parameters"
    scripts/render_template.sh testing/broker.conf.in "$dir/localdata/mosquitto.conf" \
      SERIAL="$serial" MODIFIED="$(date '+%Y-%m-%d %H:%M:%S')" DEBUG_LEVEL=1 \
      MOSQUITTO_DEBUG_LEVEL=1 LISTENER="$port 127.0.0.1" PASSWORD_FILE=localdata/users.txt \
      LOG_TYPE=error
    start_daemon_behind_nginx "$BUILD/mqttbroker_qev" "$dir" "$dir/fcgi.sock" "$http" "$QEV_ROOT/html"
  done
  for i in $(seq "$n"); do provision "$i"; done
  for _ in $(seq 1200); do
    [ "$(links_to "$CENTRAL_PORT")" -ge $((n + 1)) ] && break
    sleep 0.05
  done
  if [ "$(links_to "$CENTRAL_PORT")" -lt $((n + 1)) ]; then
    echo "only $(($(links_to "$CENTRAL_PORT") - 1)) of $n cameras connected their bridge:" >&2
    for i in $(seq "$n"); do
      accepts "$(cat "$WORK/cam$i/port")" || { echo "cam$i:" >&2; tail -5 "$WORK/cam$i/daemon.log" >&2; }
    done
    exit 1
  fi

  # Step 3: the first half with the link up.
  # One publisher per camera at once; waits for those only (the brokers and
  # the subscriber run in the background too).
  publish_half() {
    local from="$1" to="$2" j pids=()
    for j in $(seq "$n"); do
      seq "$from" "$to" | as_app_user mosquitto_pub -h 127.0.0.1 -p "$(cat "$WORK/cam$j/port")" \
        -u "$CAM_USER" -P "$CAM_PASSWORD" -t "fleet/cam$j" -q 1 -l &
      pids+=($!)
    done
    wait "${pids[@]}"
  }
  local down_start drained up_rate
  publish_half 1 "$HALF"
  for _ in $(seq 6000); do
    [ "$(lines_in "$WORK/central/received")" -ge $((n * HALF)) ] && break
    sleep 0.01
  done
  # Between the first and the last arrival at the central subscriber.
  up_rate="$(head -n $((n * HALF)) "$WORK/central/received" | awk 'NR == 1 { first = $1 } { last = $1; count++ }
    END { s = last - first; if (s > 0) printf "%.0f msg/s (%d in %.3f s)", (count - 1) / s, count, s; else printf "- (%d)", count }')"

  # Step 4: the central broker goes away; the second half is queued on the cameras.
  stop_central
  for _ in $(seq 400); do [ "$(links_to "$CENTRAL_PORT")" -eq 0 ] && break; sleep 0.05; done
  publish_half $((HALF + 1)) "$MESSAGES"
  local rss=0 pid broker
  for i in $(seq "$n"); do
    pid="$(cat "$WORK/cam$i/daemon.pid")"
    broker="$(pgrep -P "$pid" -x mosquitto | head -1)"
    rss=$((rss + $(rss_of "$pid") + $(rss_of "$broker")))
  done
  sleep "$OUTAGE"

  # Step 5: back up; every queue drains to the persistent subscriber.
  down_start="$(now)"
  start_central
  for _ in $(seq 6000); do
    [ "$(cut -d' ' -f2- "$WORK/central/received" | sort -u | wc -l)" -ge $((n * MESSAGES)) ] && break
    sleep 0.01
  done
  drained="$(now)"
  sleep 0.5

  # QoS 1 is at least once: a message in flight when the link dropped is sent
  # again, so count distinct messages, the repeats, and whether each camera's
  # first copies arrived as 1, 2, 3, ...
  local summary
  summary="$(awk '!seen[$2 " " $3]++ { distinct++; if ($3 != ++next_of[$2]) bad = 1; next } { repeats++ }
    END { printf "%d %d %s", distinct, repeats, bad ? "no" : "yes" }' "$WORK/central/received")"
  read -r got repeats ordered <<<"$summary"
  echo "| $n | $got / $((n * MESSAGES)) | $repeats | $ordered | $up_rate | $(seconds "$down_start" "$drained") s | $((rss / n)) kB |"
  stop_all
}

echo "build: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD/CMakeCache.txt") ($BUILD)"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $(uname -sr)"
echo "M = $MESSAGES QoS 1 messages per camera ($HALF with the link up, $HALF while the central broker is down for $OUTAGE s)"
echo
echo "| cameras | delivered / sent | repeated (QoS 1) | in order | throughput, link up | drain after the restart | RSS per camera (daemon + broker, queue held) |"
echo "|---|---|---|---|---|---|---|"
for n in $SIZES; do run_fleet "$n"; done

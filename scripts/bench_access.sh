#!/usr/bin/env bash
# What topic permissions cost the broker: message throughput through the
# camera's broker with the configuration and permission files the daemon
# writes, with 1 and with 100 rules per account (the rule that lets the
# messages through last, so the broker walks the whole list for each check),
# beside the same configuration without a permission file. The daemon writes
# the files through setAccess; each case then runs on its own broker, in turns,
# so a drift of the machine's load hits all three. A publisher (QoS 1) sends M
# messages to one subscriber (QoS 1); a run's rate is M over the time until the
# subscriber has them all (the broker's queue made large enough to hold a
# whole run). Prints medians; asserts nothing.
#
#   scripts/bench_access.sh    # about 15 seconds
# QEV_ACCESS_MESSAGES (M, default 20000), QEV_ACCESS_RUNS (turns, default 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}"
MESSAGES="${QEV_ACCESS_MESSAGES:-20000}"
RUNS="${QEV_ACCESS_RUNS:-5}"
ACCOUNTS=10  # cam (publisher), vms (subscriber) and eight others, each with its rules
BUILD="$QEV_ROOT/build-bench"
[ -x "$BUILD/mqttbroker_qev" ] || build_project "$BUILD" -DQEV_BUILD_TESTS=OFF >/dev/null

WORK="$(mktemp -d /tmp/qev-access.XXXXXX)"
stop_all() { stop_pidfiles "$WORK"/*.pid; }
cleanup() {
  stop_all
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { sort -n | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.0f–%.0f", a, b }'; }

# --- The daemon writes the permission files ------------------------------------
mkdir -p "$WORK/localdata" "$WORK/html"
echo "Properties.System.SerialNumber=ACCC8E00AC15" >"$WORK/parameters"
DAEMON_MQTT="$(free_port)"
scripts/render_template.sh testing/broker.conf.in "$WORK/localdata/mosquitto.conf" \
  SERIAL=ACCC8E00AC15 MODIFIED="$(date '+%Y-%m-%d %H:%M:%S')" DEBUG_LEVEL=1 MOSQUITTO_DEBUG_LEVEL=1 \
  LISTENER="$DAEMON_MQTT 127.0.0.1" PASSWORD_FILE=localdata/users.txt LOG_TYPE=error
names=(cam vms)
for n in $(seq 3 "$ACCOUNTS"); do names+=("other$n"); done
mosquitto_passwd -c -b "$WORK/localdata/users.txt" cam "cam pw" >/dev/null
for name in "${names[@]:1}"; do mosquitto_passwd -b "$WORK/localdata/users.txt" "$name" "$name pw"; done
chmod 700 "$WORK/localdata/users.txt"
HTTP="$(free_port)"
mkdir -p "$WORK/nginx/nginx-temp"
start_daemon_behind_nginx "$BUILD/mqttbroker_qev" "$WORK" "$WORK/daemon.sock" "$HTTP" "$WORK/html"
control() { curl -s -G "http://127.0.0.1:$HTTP/local/mqttbroker_qev/control.cgi" --data-urlencode "$1"; }
for _ in $(seq 300); do [ "$(control getStatus 2>/dev/null)" = Running ] && break; sleep 0.1; done

# Rules of one account: `count` rules on other topics, then the one that matters.
rules() {
  local access="$1" last="$2" count="$3" k text=""
  for k in $(seq 1 "$((count - 1))"); do text+="$access site/$k/#"$'\n'; done
  printf '%s%s' "$text" "$last"
}
for count in 1 100; do
  for name in "${names[@]}"; do
    case "$name" in
      cam) value="$(rules write 'write bench/#' "$count")" ;;
      vms) value="$(rules read 'read bench/#' "$count")" ;;
      *) value="$(rules readwrite "readwrite $name/#" "$count")" ;;
    esac
    answer="$(control "setAccess=$name:$value")"
    [[ "$answer" == "<access>"* ]] || { echo "setAccess refused: $answer" >&2; exit 1; }
  done
  cp "$WORK/localdata/acl.txt" "$WORK/acl-$count.txt"
done
cp "$WORK/localdata/mosquitto.conf" "$WORK/camera.conf"
stop_all

# --- One configuration per case, the daemon's with its own port ----------------
declare -A PORT
for case_name in none 1 100; do
  PORT[$case_name]="$(free_port)"
  sed -e "s|^listener .*|listener ${PORT[$case_name]} 127.0.0.1|" \
    -e "s|^password_file .*|password_file $WORK/localdata/users.txt|" \
    -e "s|^acl_file .*|$([ "$case_name" = none ] || echo "acl_file $WORK/acl-$case_name.txt")|" \
    "$WORK/camera.conf" >"$WORK/$case_name.conf"
  # A subscriber that falls behind a burst loses what passes the broker's queue
  # (1000 by default); a larger one keeps every run whole, in every case alike.
  echo "max_queued_messages $((MESSAGES + 100))" >>"$WORK/$case_name.conf"
done
seq "$MESSAGES" | sed 's/^/message /' >"$WORK/messages"
give_to_app_user "$WORK"

# Messages per second for one run of a case.
run_case() {
  local name="$1" port="${PORT[$1]}" out="$WORK/sub-$1.out" ready start end
  spawn_as_app "$WORK/broker.pid" "$WORK/broker-$name.log" mosquitto -c "$WORK/$name.conf"
  for _ in $(seq 200); do accepts "$port" && break; sleep 0.05; done
  : >"$out"
  spawn_as_app "$WORK/sub.pid" "$out" mosquitto_sub -h 127.0.0.1 -p "$port" -u vms -P "vms pw" \
    -q 1 -t 'bench/#'
  # Subscribed once a message reaches it.
  for _ in $(seq 200); do
    as_app_user mosquitto_pub -h 127.0.0.1 -p "$port" -u cam -P "cam pw" -q 1 -t bench/ready -m r
    [ -s "$out" ] && break
    sleep 0.05
  done
  ready=$(wc -l <"$out")
  start=$(date +%s%N)
  as_app_user mosquitto_pub -h 127.0.0.1 -p "$port" -u cam -P "cam pw" -q 1 -t bench/data -l \
    <"$WORK/messages"
  for _ in $(seq 6000); do
    [ "$(wc -l <"$out")" -ge $((ready + MESSAGES)) ] && break
    sleep 0.01
  done
  end=$(date +%s%N)
  local got=$(($(wc -l <"$out") - ready))
  stop_all
  if [ "$got" -lt "$MESSAGES" ]; then
    echo "case $name: $got of $MESSAGES messages arrived" >&2
    echo 0
  else
    awk -v n="$MESSAGES" -v ns="$((end - start))" 'BEGIN { printf "%.0f", n / (ns / 1e9) }'
  fi
}

declare -A RATES
order=(none 1 100)
for run in $(seq "$RUNS"); do
  for case_name in "${order[@]}"; do RATES[$case_name]+="$(run_case "$case_name") "; done
  order=("${order[@]:1}" "${order[0]}")  # who goes first turns
done

echo "Topic permissions: $MESSAGES QoS 1 messages, one publisher to one subscriber, $ACCOUNTS accounts"
echo "with rules; medians of $RUNS runs in turns (range)."
echo
echo "| permission file | throughput | of no file |"
echo "|---|---|---|"
none_m=$(tr ' ' '\n' <<<"${RATES[none]}" | grep . | median)
for case_name in none 1 100; do
  values=$(tr ' ' '\n' <<<"${RATES[$case_name]}" | grep .)
  m=$(median <<<"$values")
  label=$([ "$case_name" = none ] && echo "none" || echo "$case_name rule$([ "$case_name" = 1 ] || echo s) per account")
  printf '| %s | %s msg/s (%s) | %s |\n' "$label" "$m" "$(range <<<"$values")" \
    "$(awk -v a="$m" -v b="$none_m" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
done

#!/usr/bin/env bash
# Measures the daemon beside reference programs in the same run and prints each
# pair with its ratio; asserts nothing. Everything runs on loopback in a scratch
# directory, as the app user, behind nginx; the references come from bench/:
#   - fcgi_responder: one thread on libfcgi, a fixed text or a /proc/meminfo XML;
#   - minimal_daemon: GLib main loop, libfcgi on a thread, uriparser;
#   - a bare mosquitto, started and stopped by bench/probe.
# Load and latency runs alternate daemon and reference and report medians:
#   - getStatus and getStatusXML at 8 connections and at 1 (req/s, p50);
#   - instructions per getStatus under callgrind beside the minimal daemon;
#   - RSS / PSS idle beside the minimal daemon, and voluntary context switches
#     per thread over 10 s idle;
#   - the restart road (listener=P&saveConfig&mqtt_stop&mqtt_start until P
#     accepts) beside a bare mosquitto stop + start on the same store, with an
#     empty store and with 10,000 retained messages;
#   - an account change to its first accepted publish beside a bare
#     mosquitto_passwd -b + SIGHUP;
#   - RSS and descriptors after 100,000 mixed requests beside after 1,000;
#   - an operator's getStatus through nginx while 50 local clients stall on the
#     FastCGI socket in the head, the body or the answer, beside no attack.
#
#   scripts/bench.sh    # about six minutes, then the fleet, the topic permissions and TLS beside plain
# QEV_BENCH_SECONDS (each wrk run, default 3), QEV_BENCH_RUNS (alternating runs
# per load figure, default 7) and QEV_BENCH_ROUNDS (restart and account rounds,
# default 9) trade time for steadier medians.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}" wrk curl valgrind
RUN_SECONDS="${QEV_BENCH_SECONDS:-3}"
RUNS="${QEV_BENCH_RUNS:-7}"
ROUNDS="${QEV_BENCH_ROUNDS:-9}"
BUILD="$QEV_ROOT/build-bench"
REF="$BUILD/ref"
build_bench "$BUILD"

WORK="$(mktemp -d /tmp/qev-bench.XXXXXX)"
cleanup() {
  stop_pidfiles "$WORK"/*.pid
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The median of the numbers on standard input, printed with format $1 (default %.1f).
median() { sort -n | awk -v format="${1:-%.1f}" '{ v[NR] = $1 } END { printf format, NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { sort -n | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%s–%s", a, b }'; }
med() { printf '%s\n' "$@" | median; }
spread() { printf '%s\n' "$@" | range; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# "rss_kB pss_kB" of a process.
memory_of() {
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { print r, p }' "/proc/$1/smaps_rollup"
}
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
descriptors_of() { ls "/proc/$1/fd" | wc -l; }

# --- Set-up: daemon, broker, references, one nginx in front of each ----------
MQTT_PORT="$(free_port)"
mkdir -p "$WORK/localdata" "$WORK/html"
echo "Properties.System.SerialNumber=ACCC8E00BE4C" >"$WORK/parameters"
scripts/render_template.sh testing/broker.conf.in "$WORK/localdata/mosquitto.conf" \
  SERIAL=ACCC8E00BE4C MODIFIED="$(date '+%Y-%m-%d %H:%M:%S')" DEBUG_LEVEL=1 MOSQUITTO_DEBUG_LEVEL=1 \
  LISTENER="$MQTT_PORT 127.0.0.1" PASSWORD_FILE=localdata/users.txt LOG_TYPE=error
mosquitto_passwd -c -b "$WORK/localdata/users.txt" bench "bench pw" >/dev/null
chmod 700 "$WORK/localdata/users.txt"
declare -A HTTP_PORT
for name in daemon text xml minimal; do
  HTTP_PORT[$name]="$(free_port)"
  mkdir -p "$WORK/nginx-$name/nginx-temp"
  write_nginx_conf "${HTTP_PORT[$name]}" "$WORK/nginx-$name" "$WORK/$name.sock" "$WORK/html" \
    "$WORK/nginx-$name/nginx.conf"
done
give_to_app_user "$WORK"


(cd "$WORK" && PARAMETER_STORE="$WORK/parameters" FCGI_SOCKET_NAME="$WORK/daemon.sock" \
  spawn_as_app "$WORK/daemon.pid" "$WORK/daemon.log" "$BUILD/mqttbroker_qev")
FCGI_SOCKET_NAME="$WORK/text.sock" spawn_as_app "$WORK/text.pid" /dev/null "$REF/fcgi_responder" text
FCGI_SOCKET_NAME="$WORK/xml.sock" spawn_as_app "$WORK/xml.pid" /dev/null "$REF/fcgi_responder" xml
FCGI_SOCKET_NAME="$WORK/minimal.sock" spawn_as_app "$WORK/minimal.pid" /dev/null "$REF/minimal_daemon"
for name in daemon text xml minimal; do
  spawn_as_app "$WORK/nginx-$name.pid" "$WORK/nginx-$name.log" nginx -p "$WORK/nginx-$name" \
    -e "$WORK/nginx-$name/nginx-error.log" -c "$WORK/nginx-$name/nginx.conf"
  wait_for_pidfile "$WORK/nginx-$name.pid" >/dev/null
done
DAEMON_PID="$(wait_for_pidfile "$WORK/daemon.pid")"
MINIMAL_PID="$(wait_for_pidfile "$WORK/minimal.pid")"

CGI_PATH=/local/mqttbroker_qev/control.cgi
url() { echo "http://127.0.0.1:${HTTP_PORT[$1]}$CGI_PATH?$2"; }
for _ in $(seq 300); do
  [ "$(curl -s "$(url daemon getStatus)" 2>/dev/null)" = Running ] && accepts "$MQTT_PORT" && break
  sleep 0.1
done
broker_pid() { pgrep -P "$DAEMON_PID" -x mosquitto | head -1; }
if [ -z "$DAEMON_PID" ] || [ -z "$(broker_pid)" ]; then
  echo "the daemon did not come up:" >&2
  cat "$WORK/daemon.log" "$WORK/nginx-daemon/nginx-error.log" >&2
  exit 1
fi
for name in text xml minimal; do
  for _ in $(seq 100); do curl -sf -o /dev/null "$(url "$name" getStatus)" && break; sleep 0.05; done
done

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $(uname -sr)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# --- Memory idle, then context switches over 10 s idle ---------------------------
sleep 1
read -r idle_rss idle_pss < <(memory_of "$DAEMON_PID")
read -r min_rss min_pss < <(memory_of "$MINIMAL_PID")
idle_threads=$(threads_of "$DAEMON_PID")
min_threads=$(threads_of "$MINIMAL_PID")

declare -A before
for task in /proc/"$DAEMON_PID"/task/* /proc/"$MINIMAL_PID"/task/*; do
  before[$task]=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")
done
sleep 10
# "name:count" for each thread of a process, e.g. "mqttbroker_qev:0 qev_mosquitto:0".
switches_of() {
  local task after list=()
  for task in /proc/"$1"/task/*; do
    after=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")
    list+=("$(cat "$task/comm"):$((after - ${before[$task]:-0}))")
  done
  echo "${list[*]}"
}
daemon_switches="$(switches_of "$DAEMON_PID")"
min_switches="$(switches_of "$MINIMAL_PID")"

# --- Throughput and latency, alternating daemon and reference --------------------
# wrk's latency lines read like "50%  412.00us"; normalise to microseconds.
wrk_figures() {
  wrk -t1 -c"$1" -d"${RUN_SECONDS}s" --latency "$2" | awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
    $1 == "50%" { p50 = us($2) } $1 == "Requests/sec:" { rps = $2 }
    END { printf "%.0f %.0f\n", rps, p50 }'
}
load_rows=()
# Measures one pair: label, connections, daemon action, reference name. Each run
# of the daemon is paired with the reference's run next to it; the ratio shown
# is the median of those pairs' ratios (a drift of the machine's load between
# runs cancels within a pair), with their spread.
load_pair() {
  local label="$1" connections="$2" action="$3" reference="$4" run rps p50 d r
  local d_rps=() d_p50=() r_rps=() r_p50=() pairs=()
  for run in $(seq "$RUNS"); do
    # Who goes first alternates, so a drift in the machine's load hits both.
    for side in $([ $((run % 2)) -eq 1 ] && echo "daemon ref" || echo "ref daemon"); do
      if [ "$side" = daemon ]; then
        read -r rps p50 < <(wrk_figures "$connections" "$(url daemon "$action")")
        d_rps+=("$rps") d_p50+=("$p50") d="$rps"
      else
        read -r rps p50 < <(wrk_figures "$connections" "$(url "$reference" "$action")")
        r_rps+=("$rps") r_p50+=("$p50") r="$rps"
      fi
    done
    pairs+=("$(ratio "$d" "$r")")
  done
  local dm rm dp rp
  dm=$(printf '%s\n' "${d_rps[@]}" | median) rm=$(printf '%s\n' "${r_rps[@]}" | median)
  dp=$(printf '%s\n' "${d_p50[@]}" | median) rp=$(printf '%s\n' "${r_p50[@]}" | median)
  load_rows+=("$(printf '| %s | %.0f req/s (p50 %.0f µs) | %s: %.0f req/s (p50 %.0f µs) | %s (pairs %s; p50 %s) |' \
    "$label" "$dm" "$dp" "$([ "$reference" = text ] && echo "responder, fixed text" || echo "responder, meminfo XML")" \
    "$rm" "$rp" "$(printf '%s\n' "${pairs[@]}" | median %.2f)" "$(spread "${pairs[@]}")" \
    "$(ratio "$dp" "$rp")")")
}
load_pair "getStatus, 8 connections" 8 getStatus text
load_pair "getStatusXML, 8 connections" 8 getStatusXML xml
load_pair "getStatus, 1 connection" 1 getStatus text
load_pair "getStatusXML, 1 connection" 1 getStatusXML xml

# --- Instructions per request under callgrind, beside the minimal daemon ---------
# Counted from the serving function on (the FastCGI thread's loop, libfcgi and
# uriparser included), for two numbers of requests sent straight to the socket;
# the difference per request leaves the start-up out. Unlike the wall-clock rows
# this does not move with the machine's load.
instructions_per_request() {
  local name="$1" toggle="$2" binary="$3" count dir port total=()
  for count in 200 1200; do
    dir="$WORK/cg-$name-$count"
    mkdir -p "$dir/localdata"
    port="$(free_port)"
    printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$dir/localdata/mosquitto.conf"
    give_to_app_user "$dir"
    (cd "$dir" && PARAMETER_STORE="$WORK/parameters" FCGI_SOCKET_NAME="$dir/s.sock" \
      spawn_as_app "$dir/valgrind.pid" "$dir/valgrind.log" valgrind --tool=callgrind \
      --callgrind-out-file="$dir/callgrind.out" --toggle-collect="$toggle" "$binary")
    for _ in $(seq 200); do [ -S "$dir/s.sock" ] && break; sleep 0.1; done
    as_app_user "$REF/probe" fcgi "$dir/s.sock" getStatus "$count"
    stop_pid "$(cat "$dir/valgrind.pid")"
    rm -f "$dir/valgrind.pid"
    total+=("$(callgrind_annotate "$dir/callgrind.out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')")
  done
  awk -v a="${total[0]}" -v b="${total[1]}" 'BEGIN { printf "%.0f", (b - a) / 1000 }'
}
daemon_instructions="$(instructions_per_request daemon 'WebControl::serveRequests*' "$BUILD/mqttbroker_qev")"
minimal_instructions="$(instructions_per_request minimal '*serve*' "$REF/minimal_daemon")"

# --- 100,000 mixed requests: RSS and descriptors after 1,000 and after all -------
cat >"$WORK/mix.lua" <<EOL
local paths = { "getStatus", "getStatusXML", "getConfigXML", "getUsersXML",
  "listener=$MQTT_PORT", "info", "downloadConfigBase64", "getStatus&name=bench" }
local sent, answered = 0, 0
local limit = tonumber(os.getenv("BENCH_REQUESTS"))
request = function()
  sent = sent + 1
  return wrk.format("GET", "$CGI_PATH?" .. paths[sent % #paths + 1])
end
-- wrk's main thread sleeps out its whole -d; leaving is the only early end.
response = function()
  answered = answered + 1
  if answered >= limit then os.exit(0) end
end
EOL
mixed() { BENCH_REQUESTS="$1" wrk -t1 -c8 -d600s -s "$WORK/mix.lua" "http://127.0.0.1:${HTTP_PORT[daemon]}/" >/dev/null; }
mixed 1000
read -r first_rss _ < <(memory_of "$DAEMON_PID")
first_fds=$(descriptors_of "$DAEMON_PID")
start=$(date +%s%N)
mixed 99000
mix_seconds=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
read -r busy_rss busy_pss < <(memory_of "$DAEMON_PID")
busy_fds=$(descriptors_of "$DAEMON_PID")

# --- The restart road beside a bare mosquitto stop + start ------------------------
# Both keep their store (persistence on, each its own directory): the daemon's
# broker from the road's first save on, the bare one in $WORK/bare-store. The
# bare broker stops with a connection right after its SIGTERM, as the daemon's
# runner makes it, and, the second time, on SIGTERM alone (up to its 100 ms tick).
mkdir -p "$WORK/bare-store"
give_to_app_user "$WORK/bare-store"
port="$MQTT_PORT"
# Rounds of the road and of a bare stop + start on the same store; the arrays
# named by the arguments get the figures.
restart_rounds() {
  local -n r_road="$1" r_start="$2" r_stop="$3" r_restart="$4" r_unwoken="$5"
  local round port_a port_b s t r k conf
  for round in $(seq "$ROUNDS"); do
    port="$(free_port)"
    r_road+=("$(as_app_user "$REF/probe" restart "${HTTP_PORT[daemon]}" \
      "$CGI_PATH?listener=$port&saveConfig&mqtt_stop&mqtt_start" "$port")")
    port_a="$(free_port)" port_b="$(free_port)"
    for conf in a b; do
      printf 'listener %s 127.0.0.1\nallow_anonymous true\nlog_type error\npersistence true\npersistence_location %s/\n' \
        "$([ "$conf" = a ] && echo "$port_a" || echo "$port_b")" "$WORK/bare-store" >"$WORK/bare-$conf.conf"
    done
    give_to_app_user "$WORK/bare-a.conf" "$WORK/bare-b.conf"
    read -r s t r k < <(as_app_user "$REF/probe" bare-restart "$WORK/bare-a.conf" "$port_a" \
      "$WORK/bare-b.conf" "$port_b")
    r_start+=("$s") r_stop+=("$t") r_restart+=("$r") r_unwoken+=("$k")
    sleep 0.2
  done
}
road=() bare_start=() bare_stop=() bare_restart=() bare_unwoken=()
restart_rounds road bare_start bare_stop bare_restart bare_unwoken
MQTT_PORT="$port"

# --- An account change to its first accepted publish ------------------------------
# The daemon puts account changes in force itself (SIGHUP to the running
# broker), so nothing follows addUser and the figure shows the live reload.
account=() bare_account=()
printf 'listener %s 127.0.0.1\nallow_anonymous false\npassword_file %s\nlog_type error\n' \
  "$(free_port)" "$WORK/bare-users.txt" >"$WORK/bare-users.conf"
# The bare broker needs a password file with one account before the rounds add theirs.
mosquitto_passwd -c -b "$WORK/bare-users.txt" first-account first-password >/dev/null
chmod 700 "$WORK/bare-users.txt"
give_to_app_user "$WORK/bare-users.conf" "$WORK/bare-users.txt"
bare_port="$(awk '/^listener/ { print $2 }' "$WORK/bare-users.conf")"
for round in $(seq "$ROUNDS"); do
  account+=("$(as_app_user "$REF/probe" account "${HTTP_PORT[daemon]}" \
    "$CGI_PATH?addUser=user$round:pass$round" "$MQTT_PORT" "user$round" "pass$round")")
  bare_account+=("$(as_app_user "$REF/probe" bare-account "$WORK/bare-users.conf" "$bare_port" \
    "$WORK/bare-users.txt" "user$round" "pass$round")")
  sleep 0.2
done

# --- The restart road with 10,000 retained messages in the store ------------------
# 100 bytes each, on their own topics, in the daemon's broker and in the bare
# one's store; every stop then writes them and every start reads them.
RETAINED=10000
as_app_user "$REF/probe" retain "$MQTT_PORT" bench "bench pw" "$RETAINED" 100
bare_fill_port="$(free_port)"
printf 'listener %s 127.0.0.1\nallow_anonymous true\nlog_type error\npersistence true\npersistence_location %s/\n' \
  "$bare_fill_port" "$WORK/bare-store" >"$WORK/bare-fill.conf"
give_to_app_user "$WORK/bare-fill.conf"
spawn_as_app "$WORK/bare-fill.pid" /dev/null mosquitto -c "$WORK/bare-fill.conf"
for _ in $(seq 200); do accepts "$bare_fill_port" && break; sleep 0.05; done
as_app_user "$REF/probe" retain "$bare_fill_port" - - "$RETAINED" 100
stop_pid "$(wait_for_pidfile "$WORK/bare-fill.pid")"
rm -f "$WORK/bare-fill.pid"
full_road=() full_start=() full_stop=() full_restart=() full_unwoken=()
restart_rounds full_road full_start full_stop full_restart full_unwoken
MQTT_PORT="$port"
store_kb=$(( $(stat -c %s "$WORK/localdata/mosquitto.db") / 1024 ))
bare_store_kb=$(( $(stat -c %s "$WORK/bare-store/mosquitto.db") / 1024 ))

# --- getStatus through nginx while 50 clients stall on the socket -----------------
# Each stalled client the daemon cuts off is replaced at once. "ms" figures are
# the median and the slowest of 20 requests one after another, from curl. The
# clients stalled in the answer ask for three lists of 550 accounts (about
# 280 kB, more than the socket's buffers take), so their answers wait in the
# daemon; run last, as it replaces the accounts.
operator_times() {
  local i line codes=0 times=()
  for i in $(seq 20); do
    line="$(curl -s -o /dev/null --max-time 30 -w '%{http_code} %{time_total}' "$(url daemon getStatus)" || true)"
    [ "${line%% *}" = 200 ] || codes=$((codes + 1))
    times+=("$(awk -v t="${line#* }" 'BEGIN { printf "%.1f", t * 1000 }')")
    sleep 0.2
  done
  echo "$(med "${times[@]}") $(printf '%s\n' "${times[@]}" | sort -n | tail -1) $codes"
}
users_line="$(head -1 "$WORK/localdata/users.txt")"
for i in $(seq 550); do echo "stalled$i:${users_line#*:}"; done >"$WORK/many-users.txt"
curl -s -o /dev/null --data-binary "data:text/plain;base64,$(base64 -w0 "$WORK/many-users.txt" | sed "s/+/%2B/g")" \
  "$(url daemon uploadUsersBase64)"
declare -A stalled
read -r quiet_m quiet_max quiet_failed < <(operator_times)
for phase in head body answer; do
  # The clients end by themselves after 10 s, once the 20 requests are done.
  as_app_user "$REF/probe" stall "$WORK/daemon.sock" "$phase" 50 10 "getUsersXML&getUsersXML&getUsersXML" &
  stall_pid=$!
  sleep 2
  stalled[$phase]="$(operator_times)"
  wait "$stall_pid" 2>/dev/null || true
  sleep 1
done

# --- Report -------------------------------------------------------------------------
road_m=$(med "${road[@]}") bare_restart_m=$(med "${bare_restart[@]}") bare_start_m=$(med "${bare_start[@]}")
account_m=$(med "${account[@]}") bare_account_m=$(med "${bare_account[@]}")
echo "Medians of $RUNS alternating runs of ${RUN_SECONDS} s (wrk, one thread) and of $ROUNDS rounds;"
echo "ratios are daemon / reference; a load ratio is the median of the ratios of runs taken"
echo "back to back, with their spread."
echo
echo "| measure | daemon | reference | ratio |"
echo "|---|---|---|---|"
printf '%s\n' "${load_rows[@]}"
echo "| instructions per getStatus (callgrind, FastCGI thread) | $daemon_instructions | minimal C++ daemon: $minimal_instructions | $(ratio "$daemon_instructions" "$minimal_instructions") |"
echo "| RSS / PSS idle | $idle_rss / $idle_pss kB ($idle_threads threads) | minimal C++ daemon: $min_rss / $min_pss kB ($min_threads threads) | $(ratio "$idle_rss" "$min_rss") / $(ratio "$idle_pss" "$min_pss") |"
echo "| voluntary context switches, 10 s idle | $daemon_switches | $min_switches | |"
echo "| restart road, empty store (listener=P&saveConfig&mqtt_stop&mqtt_start → P accepting) | $road_m ms ($(spread "${road[@]}")) | bare stop (woken) + start on the same store: $bare_restart_m ms ($(spread "${bare_restart[@]}")); bare start: $bare_start_m ms | $(ratio "$road_m" "$bare_restart_m") of stop + start, $(ratio "$road_m" "$bare_start_m") of start |"
full_road_m=$(med "${full_road[@]}") full_restart_m=$(med "${full_restart[@]}") full_start_m=$(med "${full_start[@]}")
echo "| restart road, $RETAINED retained messages ($store_kb kB store) | $full_road_m ms ($(spread "${full_road[@]}")) | bare stop (woken) + start on the same store ($bare_store_kb kB): $full_restart_m ms ($(spread "${full_restart[@]}")); bare start: $full_start_m ms | $(ratio "$full_road_m" "$full_restart_m") of stop + start, $(ratio "$full_road_m" "$full_start_m") of start |"
echo "| account change (addUser, live reload → first accepted publish) | $account_m ms ($(spread "${account[@]}")) | mosquitto_passwd -b + SIGHUP: $bare_account_m ms ($(spread "${bare_account[@]}")) | $(ratio "$account_m" "$bare_account_m") |"
echo "| RSS / descriptors after 100,000 mixed requests | $busy_rss kB / $busy_fds | after 1,000: $first_rss kB / $first_fds | $(ratio "$busy_rss" "$first_rss") / $(ratio "$busy_fds" "$first_fds") |"
for phase in head body answer; do
  read -r m max failed <<<"${stalled[$phase]}"
  echo "| getStatus through nginx, 50 clients stalled in the $phase | $m ms (slowest $max ms, $failed of 20 failed) | no attack: $quiet_m ms (slowest $quiet_max ms, $quiet_failed failed) | $(ratio "$m" "$quiet_m") |"
done
echo
echo "Bare mosquitto: SIGTERM with a connection after it to exit $(med "${bare_stop[@]}") ms ($(spread "${bare_stop[@]}")); SIGTERM alone $(med "${bare_unwoken[@]}") ms ($(spread "${bare_unwoken[@]}"))."
echo "With $RETAINED retained messages, the store written at the stop: SIGTERM with a connection after it to exit $(med "${full_stop[@]}") ms ($(spread "${full_stop[@]}")); SIGTERM alone $(med "${full_unwoken[@]}") ms ($(spread "${full_unwoken[@]}"))."
echo "The 99,000 mixed requests took $mix_seconds s; PSS after them $busy_pss kB."

echo
echo "Fleet (scripts/bench_fleet.sh):"
"$QEV_ROOT/scripts/bench_fleet.sh"

echo
echo "Topic permissions (scripts/bench_access.sh):"
"$QEV_ROOT/scripts/bench_access.sh"
echo "TLS (scripts/bench_tls.sh):"
"$QEV_ROOT/scripts/bench_tls.sh"

#!/usr/bin/env bash
# How long Debian's armhf mosquitto takes under qemu-arm to write its store
# when it stops and to read it when it starts, with an empty store and with
# 10,000 and 100,000 retained messages of 100 bytes: the figures the broker
# stop's grace before SIGKILL is sized from. Each row is the median of ROUNDS
# stop + start cycles by bench/probe (the stop woken by a connection, as the
# daemon's runner does). Asserts nothing. Runs as root (it downloads the armhf
# packages into a scratch directory).
#
#   scripts/bench_store_arm.sh     # about a minute
# QEV_STORE_ROUNDS (default 3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
use_reachable_checkout "$@"
cd "$QEV_ROOT"

ensure_packages "${QEV_BUILD_PACKAGES[@]}" "${QEV_RUN_PACKAGES[@]}" qemu-user
ROUNDS="${QEV_STORE_ROUNDS:-3}"
BUILD="$QEV_ROOT/build-bench"
build_bench "$BUILD"
dpkg --print-foreign-architectures | grep -qx armhf || { dpkg --add-architecture armhf && apt-get update -qq; }

WORK="$(mktemp -d /tmp/qev-store-arm.XXXXXX)"
trap 'stop_pidfiles "$WORK"/*.pid; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/debs" "$WORK/root" "$WORK/bin" "$WORK/store"
chmod 0755 "$WORK"
chmod 0777 "$WORK/debs"
(cd "$WORK/debs" && apt-get download -qq mosquitto:armhf libmosquitto1:armhf libcjson1:armhf \
  libc6:armhf libcap2:armhf libdlt2:armhf libssl3:armhf libsystemd0:armhf libwrap0:armhf \
  libnsl2:armhf libtirpc3:armhf libgssapi-krb5-2:armhf libkrb5-3:armhf libk5crypto3:armhf \
  libcom-err2:armhf libkrb5support0:armhf libkeyutils1:armhf liblz4-1:armhf liblzma5:armhf \
  libzstd1:armhf libgcrypt20:armhf libgpg-error0:armhf libgcc-s1:armhf)
for deb in "$WORK"/debs/*.deb; do dpkg -x "$deb" "$WORK/root"; done
[ -e "$WORK/root/lib" ] || ln -s usr/lib "$WORK/root/lib"
# bench/probe starts "mosquitto" from the PATH; qemu passes the signals on.
printf '#!/bin/sh\nexec qemu-arm -L %s %s/usr/sbin/mosquitto "$@"\n' "$WORK/root" "$WORK/root" \
  >"$WORK/bin/mosquitto"
chmod +x "$WORK/bin/mosquitto"
give_to_app_user "$WORK"
# A fresh port for each broker, so one still closing never collides with the next.
new_port() {
  PORT="$(free_port)"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nlog_type error\npersistence true\npersistence_location %s/\n' \
    "$PORT" "$WORK/store" >"$WORK/store.conf"
  give_to_app_user "$WORK/store.conf"
}
arm() { as_app_user env PATH="$WORK/bin:$PATH" "$@"; }

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "| retained messages | store | start (reads it) | stop (writes it) |"
echo "|---|---|---|---|"
for count in 0 10000 100000; do
  if [ "$count" -gt 0 ]; then
    new_port
    spawn_as_app "$WORK/fill.pid" "$WORK/fill.log" "$WORK/bin/mosquitto" -c "$WORK/store.conf"
    for _ in $(seq 200); do accepts "$PORT" && break; sleep 0.05; done
    arm "$BUILD/ref/probe" retain "$PORT" - - "$count" 100
    stop_pid "$(wait_for_pidfile "$WORK/fill.pid")"
    rm -f "$WORK/fill.pid"
  fi
  starts=() stops=()
  for _ in $(seq "$ROUNDS"); do
    new_port
    read -r start stop _ < <(arm "$BUILD/ref/probe" bare-cycle "$WORK/store.conf" "$PORT")
    starts+=("$start") stops+=("$stop")
  done
  echo "| $count | $(stat -c %s "$WORK/store/mosquitto.db") bytes" \
    "| $(printf '%s\n' "${starts[@]}" | median) ms | $(printf '%s\n' "${stops[@]}" | median) ms |"
done

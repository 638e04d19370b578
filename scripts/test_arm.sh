#!/usr/bin/env bash
# Builds the daemon and its tests for the camera's 32-bit ARM (armhf) and runs
# the whole suite with the ARM binaries under user-mode emulation (qemu-arm).
# The daemon under test starts the build machine's mosquitto and
# mosquitto_passwd as usual.
#
#   scripts/test_arm.sh               prepare, build, test, then package.sh
#   scripts/test_arm.sh --build-only  prepare and build (used by package.sh)
#   scripts/test_arm.sh -R Regex      only the tests that match (ctest -R)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$QEV_ROOT"

ARM_BUILD="${QEV_ARM_BUILD:-$QEV_ROOT/build-arm}"
ARM_SYSROOT="$ARM_BUILD/sysroot"
ARM_TOOLCHAIN="$QEV_ROOT/cmake/arm-linux-gnueabihf.cmake"
ARM_LIBDIR="$ARM_SYSROOT/usr/lib/arm-linux-gnueabihf"

# Installed on the build machine: they have no armhf twin to clash with.
ARM_HOST_PACKAGES=(g++-arm-linux-gnueabihf qemu-user googletest cmake pkg-config file)
# Unpacked into the sysroot instead of installed: liburiparser-dev (and more)
# cannot be installed for amd64 and armhf at once, and the x86-64 build needs
# the amd64 ones. Runtime libraries are here too, with the C library and its
# loader, so that the sysroot is a complete armhf root for qemu-arm -L.
ARM_SYSROOT_PACKAGES=(libglib2.0-dev libpcre2-dev libfcgi-dev liburiparser-dev libssl-dev
  libglib2.0-0 libpcre2-8-0 libffi8 libmount1 libblkid1 libselinux1 zlib1g
  libfcgi0ldbl liburiparser1 libc6 libstdc++6 libgcc-s1)

build_only=false
ctest_args=()
# package.sh builds here and picks up build-arm/ in place; only the tests run
# as the app user.
[[ " $* " == *" --build-only "* ]] || use_reachable_checkout "$@"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-only) build_only=true ;;
    *) ctest_args+=("$1") ;;
  esac
  shift
done

elapsed() { echo "$((SECONDS - $1))s"; }

ensure_armhf_architecture() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "The armhf package architecture is missing. Run as root:" >&2
      echo "  dpkg --add-architecture armhf && apt-get update" >&2
      return 1
    fi
    dpkg --add-architecture armhf
    apt-get update -qq
  elif ! apt-cache show libc6:armhf >/dev/null 2>&1; then
    [ "$(id -u)" -eq 0 ] && apt-get update -qq
  fi
}

# Downloads the armhf packages and unpacks them into the sysroot, unless the
# sysroot already holds exactly this list.
prepare_sysroot() {
  local stamp="$ARM_SYSROOT/.packages"
  local want="${ARM_SYSROOT_PACKAGES[*]}"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  rm -rf "$ARM_SYSROOT" "$ARM_BUILD/debs"
  mkdir -p "$ARM_SYSROOT" "$ARM_BUILD/debs"
  local pkg names=()
  for pkg in "${ARM_SYSROOT_PACKAGES[@]}"; do names+=("$pkg:armhf"); done
  # apt drops privileges to _apt for downloads; let it write here.
  chmod 0777 "$ARM_BUILD/debs"
  (cd "$ARM_BUILD/debs" && apt-get download -qq "${names[@]}")
  local deb
  for deb in "$ARM_BUILD"/debs/*.deb; do
    dpkg -x "$deb" "$ARM_SYSROOT"
  done
  # Merged /usr: the loader and libc sit under /lib, which the armhf programs
  # and the sysroot's own symbolic links expect.
  local link
  for link in lib bin sbin; do
    if [ -d "$ARM_SYSROOT/usr/$link" ] && [ ! -e "$ARM_SYSROOT/$link" ]; then
      ln -s "usr/$link" "$ARM_SYSROOT/$link"
    fi
  done
  # Absolute symbolic links point at the build machine; make them relative.
  find "$ARM_SYSROOT" -type l -lname '/*' | while read -r link; do
    local target
    target="$(readlink "$link")"
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$ARM_SYSROOT$target")" "$link"
  done
  rm -rf "$ARM_BUILD/debs"
  echo "$want" >"$stamp"
}

# GoogleTest from Debian's source package, built by the cross compiler and
# installed into the sysroot, where find_package(GTest) of the main build finds it.
# Same file offset width as the project, so that both agree on struct stat.
build_googletest() {
  local flags="-D_FILE_OFFSET_BITS=64"
  local stamp="$ARM_SYSROOT/.googletest"
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$flags" ] && return 0
  local dir="$ARM_BUILD/googletest"
  rm -rf "$dir"
  cmake -S /usr/src/googletest -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$ARM_TOOLCHAIN" \
    -DQEV_ARM_SYSROOT="$ARM_SYSROOT" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_INSTALL_PREFIX="$ARM_SYSROOT/usr" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$dir" -j 2 >/dev/null
  cmake --install "$dir" >/dev/null
  echo "$flags" >"$stamp"
}

build_arm() {
  # libcrypto goes in statically; uriparser has no static library in Debian,
  # so it ships beside the binary in lib/, which the binary's run path names.
  cmake -S "$QEV_ROOT" -B "$ARM_BUILD" -DCMAKE_TOOLCHAIN_FILE="$ARM_TOOLCHAIN" \
    -DQEV_ARM_SYSROOT="$ARM_SYSROOT" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCRYPTO_LIBRARY="$ARM_LIBDIR/libcrypto.a" \
    -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON -DCMAKE_INSTALL_RPATH='$ORIGIN/lib' >/dev/null
  cmake --build "$ARM_BUILD" -j 2
}

run_arm_tests() {
  local log="$ARM_BUILD/ctest-arm.log"
  give_to_app_user "$ARM_BUILD"
  local status=0
  # The ARM test binary runs under qemu-arm (the emulator that the toolchain
  # file gives ctest); it starts the ARM daemon through QEV_EMULATOR, since
  # without binfmt_misc an emulated program cannot start an ARM program itself.
  local qemu
  qemu="$(command -v qemu-arm || command -v qemu-arm-static)"
  as_app_user env HOME=/tmp QEV_EMULATOR="$qemu -L $ARM_SYSROOT" \
    ctest --test-dir "$ARM_BUILD" --output-on-failure -j 2 "${ctest_args[@]}" 2>&1 |
    tee "$log" || status=$?
  local summary passed failed total
  summary="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)"
  if [ -z "$summary" ]; then
    echo "armhf: no test summary from ctest" >&2
    return 1
  fi
  failed="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")"
  total="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")"
  passed=$((total - failed))
  echo "armhf: $passed passed, $failed failed"
  [ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
}

start=$SECONDS
ensure_packages "${ARM_HOST_PACKAGES[@]}"
ensure_armhf_architecture
prepare_sysroot
build_googletest
echo "armhf toolchain and sysroot ready in $(elapsed $start)"

step=$SECONDS
build_arm
file -b "$ARM_BUILD/mqttbroker_qev"
echo "armhf build took $(elapsed $step)"

$build_only && exit 0

step=$SECONDS
test_status=0
run_arm_tests || test_status=$?
echo "armhf tests took $(elapsed $step)"
if [ "$test_status" -eq 0 ] && [ ${#ctest_args[@]} -eq 0 ]; then
  # What goes onto the camera, from the binary that just passed.
  "$QEV_ROOT/scripts/package.sh"
fi
echo "whole ARM part took $(elapsed $start)"
exit "$test_status"

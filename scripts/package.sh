#!/usr/bin/env bash
# Puts together what goes onto the camera: the stripped armhf daemon, uriparser
# beside it (libcrypto is linked in), the control page and INSTALL.md, as
# dist/mqttbroker_qev-<version>-armhf.tar.gz. The version is the release tag
# (vX.Y.Z) when the commit has one, otherwise the commit; QEV_VERSION overrides.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$QEV_ROOT"

ARM_BUILD="${QEV_ARM_BUILD:-$QEV_ROOT/build-arm}"
ARM_LIBDIR="$ARM_BUILD/sysroot/usr/lib/arm-linux-gnueabihf"
STRIP=arm-linux-gnueabihf-strip
READELF=arm-linux-gnueabihf-readelf

start=$SECONDS
"$QEV_ROOT/scripts/test_arm.sh" --build-only

version="${QEV_VERSION:-$(git describe --tags --always --dirty 2>/dev/null || echo unknown)}"
version="${version#v}"
name="mqttbroker_qev-$version-armhf"
stage="$ARM_BUILD/package/$name"
rm -rf "$ARM_BUILD/package"
mkdir -p "$stage/lib" "$QEV_ROOT/dist"

"$STRIP" --strip-all -o "$stage/mqttbroker_qev" "$ARM_BUILD/mqttbroker_qev"
# Shipped under its soname, the name the loader looks for.
cp -L "$ARM_LIBDIR/liburiparser.so.1" "$stage/lib/liburiparser.so.1"
"$STRIP" --strip-unneeded "$stage/lib/liburiparser.so.1"
cp -r "$QEV_ROOT/html" "$stage/html"
cp "$QEV_ROOT/INSTALL.md" "$stage/INSTALL.md"

binary="$stage/mqttbroker_qev"
if ! file -b "$binary" | grep -q 'ELF 32-bit LSB .*ARM'; then
  echo "not an ELF 32-bit ARM executable: $(file -b "$binary")" >&2
  exit 1
fi
if "$READELF" -d "$binary" | grep -q 'libfcgi'; then
  echo "the daemon needs libfcgi; it reads and writes the FastCGI records itself" >&2
  exit 1
fi
if "$READELF" -d "$binary" | grep -q 'libcrypto'; then
  echo "libcrypto is linked dynamically; it should be linked in" >&2
  exit 1
fi

newest_version() {
  "$READELF" -V "$binary" | grep -oE "$1_[0-9.]+" | sort -u -V | tail -1
}
{
  echo
  echo "## This build"
  echo
  echo "- version: $version ($(git rev-parse --short HEAD 2>/dev/null || echo unknown))"
  echo "- binary: $(file -b "$binary" | cut -d, -f1-2)"
  echo "- shared libraries it needs: $("$READELF" -d "$binary" | sed -nE 's/.*Shared library: \[(.*)\]/\1/p' | paste -sd ' ')"
  echo "- run path: $("$READELF" -d "$binary" | sed -nE 's/.*(RUNPATH|RPATH).*\[(.*)\]/\2/p')"
  echo "- newest symbol versions: $(newest_version GLIBC), $(newest_version GLIBCXX), $(newest_version GCC)"
} >>"$stage/INSTALL.md"

archive="$QEV_ROOT/dist/$name.tar.gz"
tar -C "$ARM_BUILD/package" --owner=0 --group=0 --numeric-owner -czf "$archive" "$name"

echo "=== $archive"
tar -tvzf "$archive" | awk '{ printf "%10s  %s\n", $3, $6 }'
echo "archive: $(stat -c %s "$archive") bytes; binary: $(file -b "$binary" | cut -d, -f1-2)"
echo "packaging took $((SECONDS - start))s"

#!/usr/bin/env bash
# Checks what zelk installs: `cmake --install` to a scratch prefix gives exactly the program,
# its manual page, the README and the licence; the manual page renders without warnings; and,
# where this runs as root with dpkg, the Debian package installs, runs from PATH, shows its
# manual page and removes cleanly.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed=$(cd "$scratch/prefix" && find . -type f -o -type l | sort | tr '\n' ' ')
expected="./bin/zelk ./share/doc/zelk/LICENSE ./share/doc/zelk/README.md ./share/man/man1/zelk.1 "
[ "$installed" = "$expected" ] || fail "installed files: $installed"

warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$build/zelk.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "manual page warnings: $warnings"

printf 'Zelk (c) 2026 the Zelk authors, written by the Zelk authors V1.1\nUsage: Zelk lbmfile(s)\ni.e. Zelk poo q*.lbm f*.*.\n' >"$scratch/usage"
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
  echo "installed files and manual page checked; the package needs root and dpkg"
  exit 0
fi
if dpkg -s zelk >/dev/null 2>&1; then
  echo "a zelk package is installed already: leaving it alone"
  exit 0
fi
(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/zelk_1.1.0_*.deb)
dpkg -i "$deb" >/dev/null
trap 'dpkg -r zelk >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
[ "$(command -v zelk)" = /usr/bin/zelk ] || fail "zelk is not on PATH as /usr/bin/zelk"
(cd "$scratch" && zelk >"$scratch/out") || fail "zelk with no arguments failed"
cmp -s "$scratch/out" "$scratch/usage" || fail "usage text: $(cat "$scratch/out")"
[ "$(man -w zelk)" = /usr/share/man/man1/zelk.1 ] || fail "man -w zelk: $(man -w zelk 2>&1)"
dpkg -r zelk >/dev/null
[ ! -e /usr/bin/zelk ] || fail "/usr/bin/zelk is left after removal"
! dpkg -s zelk >/dev/null 2>&1 || fail "the package is still installed"
echo "installed files, manual page and Debian package checked"

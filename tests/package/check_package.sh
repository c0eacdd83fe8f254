#!/usr/bin/env bash
# Checks what zelk installs: `cmake --install` to a scratch prefix gives exactly the program,
# its compressed manual page, the README, the changelog and the copyright file; the manual page
# renders without warnings. Where dpkg is, the Debian package is built, holds those files
# under /usr and passes lintian without errors or warnings; as root it is also installed, run
# from PATH, its manual page shown, and removed cleanly.
# A cross build (ZELK_EMULATOR set: its programs run here only under an emulator) gets the
# checks of the installed files only.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed=$(cd "$scratch/prefix" && find . -type f -o -type l | sort | tr '\n' ' ')
expected="./bin/zelk ./share/doc/zelk/README.md ./share/doc/zelk/changelog.gz ./share/doc/zelk/copyright ./share/man/man1/zelk.1.gz "
[ "$installed" = "$expected" ] || fail "installed files: $installed"

warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$scratch/prefix/share/man/man1/zelk.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "manual page warnings: $warnings"

# That every message and option is in the manual page is the doc test's (tests/doc/test_doc.py).

if [ -n "${ZELK_EMULATOR:-}" ]; then
  echo "installed files and manual page checked; skipped: the Debian package, which is for another processor"
  exit 0
fi
if ! command -v dpkg-deb >/dev/null; then
  echo "installed files and manual page checked; the package needs dpkg"
  exit 0
fi
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/zelk_1.1.0_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
[ "$contents" = "./usr/bin/zelk ./usr/share/doc/zelk/README.md ./usr/share/doc/zelk/changelog.gz ./usr/share/doc/zelk/copyright ./usr/share/man/man1/zelk.1.gz " ] ||
  fail "package contents: $contents"
command -v lintian >/dev/null || fail "lintian is needed to check the package"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  # lintian advises against running as root: run it as nobody, on a copy nobody may read.
  chmod 755 "$scratch" "$scratch/package"
  chmod 644 "$deb"
  lint() { (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$scratch" TMPDIR=/tmp lintian "$@"); }
else
  lint() { lintian "$@"; }
fi
lint --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1 || fail "lintian: $(cat "$scratch/lintian")"

printf 'Zelk (c) 2026 the Zelk authors, written by the Zelk authors V1.1\nUsage: Zelk lbmfile(s)\ni.e. Zelk poo q*.lbm f*.*.\n' >"$scratch/usage"
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
  echo "installed files, manual page and package checked, lintian included; installing it needs root"
  exit 0
fi
if dpkg -s zelk >/dev/null 2>&1; then
  echo "a zelk package is installed already: leaving it alone"
  exit 0
fi
dpkg -i "$deb" >/dev/null
trap 'dpkg -r zelk >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
[ "$(command -v zelk)" = /usr/bin/zelk ] || fail "zelk is not on PATH as /usr/bin/zelk"
(cd "$scratch" && zelk >"$scratch/out") || fail "zelk with no arguments failed"
cmp -s "$scratch/out" "$scratch/usage" || fail "usage text: $(cat "$scratch/out")"
[ "$(cd "$scratch" && zelk --version)" = "Zelk 1.1.0" ] || fail "zelk --version: $(zelk --version)"
[ "$(man -w zelk)" = /usr/share/man/man1/zelk.1.gz ] || fail "man -w zelk: $(man -w zelk 2>&1)"
dpkg -r zelk >/dev/null
[ ! -e /usr/bin/zelk ] || fail "/usr/bin/zelk is left after removal"
! dpkg -s zelk >/dev/null 2>&1 || fail "the package is still installed"
echo "installed files, manual page and Debian package checked, lintian included"

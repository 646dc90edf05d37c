#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and checks what lands there,
# then builds the Debian package, checks its fields and contents, unpacks it
# into a scratch root and runs torvik from there.
#
#   tests/package_test.sh BUILD     BUILD: a configured and built folder
set -euo pipefail
build="$(cd "$1" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() { echo "package test: $*"; exit 1; }

# runs_version ROOT: torvik from ROOT prints the version report, status 12.
runs_version() {
    local status=0
    "$1/torvik" -V >"$scratch/version" || status=$?
    [ "$status" -eq 12 ] || fail "$1/torvik -V ended with $status, not 12"
    grep -q '^\$Id: torvik.cpp ' "$scratch/version" || fail "$1/torvik -V printed no revision"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
expected="./bin/torvik
./share/bash-completion/completions/torvik
./share/man/man1/torvik.1"
got="$(cd "$scratch/prefix" && find . -type f | sort)"
[ "$got" = "$expected" ] || fail "install tree holds:
$got"
[ -x "$scratch/prefix/bin/torvik" ] || fail "bin/torvik is not executable"
runs_version "$scratch/prefix/bin"
echo "install tree ok"

(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/torvik_*.deb)"
info="$(dpkg-deb --info "$deb")"
echo "$info" | grep -q '^ Package: torvik$' || fail "no package name"
echo "$info" | grep -q '^ Version: 1\.0' || fail "no version"
echo "$info" | grep -q '^ Section: graphics$' || fail "no section"
echo "$info" | grep -Eq '^ Depends: .*libpng16-16' || fail "no dependency on libpng: $info"
echo "$info" | grep -q '^ Description: convert raw 32-bit float height maps' || fail "no description"
contents="$(dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -v '/$' | sort)"
[ "$contents" = "./usr/bin/torvik
./usr/share/bash-completion/completions/torvik
./usr/share/man/man1/torvik.1" ] || fail "package holds:
$contents"
dpkg -x "$deb" "$scratch/root"
runs_version "$scratch/root/usr/bin"
echo "package ok: $(basename "$deb")"
echo "$info" | grep -E '^ (Package|Version|Architecture|Depends|Installed-Size):'

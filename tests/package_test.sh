#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and checks what lands there,
# then builds the Debian package, checks its fields and contents, runs
# lintian on it, unpacks it into a scratch root and runs torvik from there.
#
#   tests/package_test.sh BUILD     BUILD: a configured and built folder
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() { echo "package test: $*"; exit 1; }

version="$(sed -n 's/^TORVIK_VERSION:INTERNAL=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

# runs_version ROOT: torvik from ROOT prints the version report, status 12.
runs_version() {
    local status=0
    "$1/torvik" -V >"$scratch/version" || status=$?
    [ "$status" -eq 12 ] || fail "$1/torvik -V ended with $status, not 12"
    grep -q "^\\\$Id: torvik.cpp $version " "$scratch/version" ||
        fail "$1/torvik -V printed no revision of $version"
}

# documented ROOT: the manual page and the documents under ROOT/share.
documented() {
    local page="$1/share/man/man1/torvik.1.gz"
    zcat "$page" | grep -q "^\\.TH TORVIK 1 [0-9-]* \"torvik $version\"" ||
        fail "$page does not name torvik $version"
    if command -v man >/dev/null; then
        [ -z "$(man --warnings -l "$page" 2>&1 >/dev/null)" ] || fail "man warns on $page"
    fi
    grep -q '^License: Expat$' "$1/share/doc/torvik/copyright" || fail "no licence in copyright"
    zcat "$1/share/doc/torvik/changelog.gz" | head -1 | grep -q "^torvik ($version) " ||
        fail "changelog.gz does not begin with $version"
    zcat "$page" | grep -q '/share/doc/torvik' || fail "$page does not say where the README is"
    cmp -s "$1/share/doc/torvik/README.md" "$source/README.md" ||
        fail "$1/share/doc/torvik/README.md is not the README"
    local page
    for page in "$source"/docs/*.md; do
        cmp -s "$1/share/doc/torvik/docs/${page##*/}" "$page" ||
            fail "$1/share/doc/torvik/docs/${page##*/} is not docs/${page##*/}"
    done
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
expected="./bin/torvik
./share/bash-completion/completions/torvik
./share/doc/torvik/README.md
./share/doc/torvik/changelog.gz
./share/doc/torvik/copyright
./share/doc/torvik/docs/inputs.md
./share/doc/torvik/docs/installing.md
./share/doc/torvik/docs/many-tiles.md
./share/doc/torvik/docs/releasing.md
./share/doc/torvik/docs/windows.md
./share/doc/torvik/docs/working-on-the-code.md
./share/man/man1/torvik.1.gz"
got="$(cd "$scratch/prefix" && find . -type f | sort)"
[ "$got" = "$expected" ] || fail "install tree holds:
$got"
[ -x "$scratch/prefix/bin/torvik" ] || fail "bin/torvik is not executable"
runs_version "$scratch/prefix/bin"
documented "$scratch/prefix"
echo "install tree ok"

rm -f "$build"/torvik_*.deb
# Under a Debian user's umask (002, a group of their own) as well as root's: the
# package's folders must be 0755 either way.
(cd "$build" && umask 002 && cpack -G DEB >/dev/null)
deb="$(ls "$build"/torvik_*.deb)"
info="$(dpkg-deb --info "$deb")"
echo "$info" | grep -q '^ Package: torvik$' || fail "no package name"
echo "$info" | grep -q "^ Version: $version\$" || fail "no version $version"
echo "$info" | grep -q '^ Section: graphics$' || fail "no section"
echo "$info" | grep -Eq '^ Depends: .*libpng16-16' || fail "no dependency on libpng: $info"
echo "$info" | grep -q '^ Description: convert raw 32-bit float height maps' || fail "no description"
contents="$(dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -v '/$' | sort)"
[ "$contents" = "$(echo "$expected" | sed 's|^\./|./usr/|')" ] || fail "package holds:
$contents"
# No error and no warning; the informational tags are listed.
lintian_status=0
lintian --fail-on error,warning --display-info "$deb" >"$scratch/lintian" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$scratch/lintian" || true
[ "$lintian_status" -eq 0 ] || fail "lintian finds errors or warnings"
dpkg -x "$deb" "$scratch/root"
runs_version "$scratch/root/usr/bin"
documented "$scratch/root/usr"
echo "package ok: $(basename "$deb")"
echo "$info" | grep -E '^ (Package|Version|Architecture|Depends|Installed-Size):'

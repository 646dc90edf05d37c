#!/usr/bin/env bash
# Builds torvik twice from this source tree, in two build folders of
# different names and depths, with the same SOURCE_DATE_EPOCH, and checks
# that the stripped programs are the same bytes, that they print the same
# version report, and that no build folder is named inside them. Says
# whether the two Debian packages are the same bytes too.
#
#   tests/reproducible_test.sh SCRATCH     SCRATCH: a folder for the builds
set -euo pipefail
cd "$(dirname "$0")/.."
scratch="$1"
rm -rf "$scratch"
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"
fail() { echo "reproducible build: $*"; exit 1; }

# The commit's own time where there is one, so that -V names it.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1798243200)}"
folders=("$scratch/one" "$scratch/a-second-build/deeper")
for dir in "${folders[@]}"; do
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVIK_TESTS=OFF -DTORVIK_BENCH=OFF \
        >/dev/null
    cmake --build "$dir" -j "$(nproc)" >/dev/null
    strip -o "$dir/torvik.stripped" "$dir/converter/torvik"
    status=0
    "$dir/converter/torvik" -V >"$dir/version" || status=$?
    [ "$status" -eq 12 ] || fail "$dir: torvik -V ended with $status"
    (cd "$dir" && cpack -G DEB >/dev/null 2>&1)
done
a="${folders[0]}" b="${folders[1]}"
cmp "$a/torvik.stripped" "$b/torvik.stripped" || fail "the stripped programs differ"
cmp "$a/version" "$b/version" || fail "the version reports differ"
for dir in "${folders[@]}" "$PWD"; do
    if grep -qF "$dir" "$a/converter/torvik" "$b/converter/torvik"; then
        fail "a build names $dir"
    fi
done
echo "reproducible: the same stripped program, $(stat -c %s "$a/torvik.stripped") bytes," \
    "and version report ($(grep '^Compiled on' "$a/version"))"
if cmp -s "$a"/torvik_*.deb "$b"/torvik_*.deb; then
    echo "the Debian packages are the same bytes too"
else
    echo "the Debian packages differ (not checked): $(cmp "$a"/torvik_*.deb "$b"/torvik_*.deb || true)"
fi

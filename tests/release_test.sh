#!/usr/bin/env bash
# Checks a release of this tree's commit, made by scripts/release:
#
#   tests/release_test.sh LINUX_BUILD WINDOWS_BUILD [RELEASE]
#
# Without RELEASE, it first makes one with the recipe of docs/releasing.md
# (the block after <!-- recipe: release -->), run as written at the top of
# the repository, into the folder that names, build-dist/ (emptied first), and
# says how long that took. LINUX_BUILD is a build of this tree, whose PNG
# of the example every artifact's program must give, byte for byte;
# WINDOWS_BUILD a build of the windows preset, in whose Wine prefix the
# zip's torvik.exe runs (through scripts/wine-run, so as nobody when run as
# root). It checks the sums; each package lintian-clean, its fields, its
# program made for its architecture with a dependency for every library it
# needs, and converting the example (i386 here, arm64 and s390x under qemu
# in the sysroots that scripts/release used); the zip's files, with CR LF
# line ends, and its torvik.exe run from the unpacked folder; the source
# archive holding the commit's files and nothing else, building, and its
# program converting the example; and, when it made the release, that a
# second one is the same bytes. Ends with status 77 when all it could
# check passed but the release lacks a part for want of what the Debian
# archive serves (the s390x package, or everything when the arm64 libraries
# or the Windows sources are not served), having said so.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/tests/doc_recipe.sh"
linux="$(cd "$1" && pwd)/converter/torvik"
windows_build="$2"
fail() { echo "release test: $*"; exit 1; }
scratch="$(mktemp -d)"
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT

if [ $# -ge 3 ]; then
    release="$(cd "$3" && pwd)"
else
    doc_recipe "$here/docs/releasing.md" release >"$scratch/recipe" ||
        fail "no fenced block after <!-- recipe: release --> in docs/releasing.md"
    rm -rf "$here/build-dist"
    started="$SECONDS"
    status=0
    (cd "$here" && bash -e "$scratch/recipe") || status=$?
    if [ "$status" -eq 2 ]; then
        echo "SKIPPED: the release, for want of what scripts/release said above"
        exit 77
    fi
    [ "$status" -eq 0 ] || fail "the release recipe ended with status $status"
    [ -d "$here/build-dist" ] || fail "the release recipe made no build-dist/"
    echo "the release was made in $((SECONDS - started)) s"
    release="$here/build-dist"
    # Made again, the same bytes.
    "$here/scripts/release" "$scratch/again" 2>/dev/null
    (cd "$release" && for f in *; do
        cmp "$f" "$scratch/again/$f" || fail "made twice, $f differs"
    done)
    [ "$(ls "$release")" = "$(ls "$scratch/again")" ] || fail "made twice, the release holds other files"
    echo "made twice, the release is the same bytes: $(sha256sum "$release/SHA256SUMS" | cut -c 1-16) the sum of its sums"
fi
wine_prefix="$(cd "$windows_build" && pwd)/wine"
version="$(sed -n 's/^project(torvik VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")"
# The Windows side's files belong to the user that wine-run runs it as.
give_to_runner() { [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$@"; }

# converts NAME COMMAND...: COMMAND, run in a folder of its own holding the
# example, turns it into terrain.png (the name is in the PNG), which must be
# the Linux build's.
mkdir "$scratch/reference"
(cd "$scratch/reference" && "$linux" "$here/examples/terrain.r32" terrain.png >/dev/null 2>&1)
converts() {
    local name="$1" d="$scratch/run-$1" status=0
    shift
    mkdir -p "$d"
    cp "$here/examples/terrain.r32" "$d/"
    give_to_runner "$d"
    (cd "$d" && "$@" terrain.r32 terrain.png >"$d.out" 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "$name ended with status $status: $(tail -c 300 "$d.out")"
    cmp "$scratch/reference/terrain.png" "$d/terrain.png" ||
        fail "the PNG of the example that $name makes is not the Linux build's"
    echo "$name: the PNG of the example is the Linux build's, byte for byte"
}

# The files and their sums.
cd "$release"
debs=(amd64 i386 arm64 s390x)
expected="SHA256SUMS torvik-$version-win64.zip torvik-$version.tar.gz"
s390x=1
[ -f "torvik_${version}_s390x.deb" ] || { s390x=0; debs=(amd64 i386 arm64); }
for arch in "${debs[@]}"; do expected+=" torvik_${version}_$arch.deb"; done
got="$(ls | tr '\n' ' ')"
[ "$got" = "$(tr ' ' '\n' <<<"$expected" | sort | tr '\n' ' ')" ] || fail "the release holds $got"
sha256sum --strict -c SHA256SUMS || fail "sha256sum -c does not accept SHA256SUMS"
[ "$(awk '{print $2}' SHA256SUMS | sort | tr '\n' ' ')" = "$(ls | grep -vx SHA256SUMS | tr '\n' ' ')" ] ||
    fail "SHA256SUMS does not name every file of the release"

# The packages.
declare -A machine=([amd64]="Advanced Micro Devices X86-64" [i386]="Intel 80386" [arm64]=AArch64
                    [s390x]="IBM S/390")
declare -A package_of=([libc.so.6]=libc6 [libm.so.6]=libc6 [libstdc++.so.6]=libstdc++6
                       [libgcc_s.so.1]=libgcc-s1 [libpng16.so.16]=libpng16-16 [libz.so.1]=zlib1g)
declare -A run=([amd64]="" [i386]="" [arm64]="qemu-aarch64 -L $here/build-aarch64-sysroot/run"
                [s390x]="qemu-s390x -L $here/build-s390x-sysroot/run")
for arch in "${debs[@]}"; do
    deb="torvik_${version}_$arch.deb"
    lintian --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1 ||
        fail "lintian finds errors or warnings in $deb: $(cat "$scratch/lintian")"
    [ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = \
      "Package: torvik Version: $version Architecture: $arch " ] || fail "$deb: $(dpkg-deb -f "$deb")"
    root="$scratch/$arch"
    dpkg -x "$deb" "$root"
    program="$root/usr/bin/torvik"
    made_for="$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')"
    [ "$made_for" = "${machine[$arch]}" ] || fail "$deb holds a program for $made_for"
    # One dependency for each library the program needs, and none else.
    depends="$(dpkg-deb -f "$deb" Depends)"
    needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
    wanted=""
    for library in $needed; do
        [ -n "${package_of[$library]-}" ] || fail "$deb: no package known for $library"
        wanted+="${package_of[$library]}"$'\n'
    done
    [ "$(sort -u <<<"${wanted%$'\n'}")" = "$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends" | sort)" ] ||
        fail "$deb depends on $depends, its program needs $(echo $needed)"
    # shellcheck disable=SC2086 # the emulator and its options
    converts "the $arch package's torvik" ${run[$arch]} "$program"
    echo "$deb: lintian-clean, Depends: $depends"
done

# The Windows zip: one folder, every text in it with CR LF line ends.
name="torvik-$version-win64"
unzip -q "$name.zip" -d "$scratch/zip"
[ "$(cd "$scratch/zip" && find . | sort | tr '\n' ' ')" = \
  ". ./$name ./$name/LIBRARIES.txt ./$name/LICENSE.txt ./$name/NEWS.md ./$name/README.md ./$name/docs$(
      cd "$here" && git ls-files 'docs/*.md' | sed "s|^| ./$name/|" | tr -d '\n') ./$name/licences ./$name/licences/gcc.txt ./$name/licences/libpng.txt ./$name/licences/mingw-w64.txt ./$name/licences/zlib.txt ./$name/torvik-manual.txt ./$name/torvik.exe " ] ||
    fail "$name.zip holds $(cd "$scratch/zip" && find . | sort | tr '\n' ' ')"
folder="$scratch/zip/$name"
pages="$(cd "$here" && git ls-files 'docs/*.md')"
for text in LIBRARIES.txt LICENSE.txt NEWS.md README.md $pages torvik-manual.txt licences/{gcc,libpng,mingw-w64,zlib}.txt; do
    [ "$(tr -cd '\n' <"$folder/$text" | wc -c)" -gt 0 ] &&
    [ "$(tr -cd '\n' <"$folder/$text" | wc -c)" = "$(grep -c $'\r$' "$folder/$text")" ] ||
        fail "$name.zip: a line of $text ends without CR LF"
done
# The texts are the release's own (the source archive's), but for the line ends.
tar -xzf "torvik-$version.tar.gz" -C "$scratch"
source="$scratch/torvik-$version"
for text in README.md:README.md NEWS.md:NEWS.md LICENSE.txt:LICENSE $(for page in $pages; do echo "$page:$page"; done); do
    cmp -s <(sed 's/\r$//' "$folder/${text%%:*}") "$source/${text#*:}" ||
        fail "$name.zip: ${text%%:*} is not the source's ${text#*:}"
done
grep -q '^WINDOWS' "$folder/torvik-manual.txt" || fail "$name.zip: the manual has no WINDOWS section"
converts "the zip's torvik.exe" "$here/scripts/wine-run" "$wine_prefix" "$folder/torvik.exe"
# The revisions it names are those of the libraries inside.
status=0
"$here/scripts/wine-run" "$wine_prefix" "$folder/torvik.exe" -V >"$scratch/version" 2>&1 || status=$?
[ "$status" -eq 12 ] || fail "the zip's torvik.exe -V ended with status $status"
zlib="$(sed -n 's/^ *zlib \([0-9]*:\)\?\([0-9.]*\)[.-].*/\2/p' "$folder/LIBRARIES.txt")"
png="$(sed -n 's/^ *libpng1.6 \([0-9.]*\)-.*/\1/p' "$folder/LIBRARIES.txt")"
grep -q "^zlib version $zlib"$'\r$' "$scratch/version" &&
    grep -q "^libpng version $png"$'\r$' "$scratch/version" ||
    fail "LIBRARIES.txt names zlib \"$zlib\" and libpng \"$png\", torvik.exe -V says $(grep -E '^(zlib|libpng) version' "$scratch/version" | tr -d '\r' | tr '\n' ' ')"
echo "$name.zip: its texts end lines with CR LF; its torvik.exe holds zlib $zlib and libpng $png, as LIBRARIES.txt says"

# The source archive: the commit's files, under torvik-VERSION/.
if git -C "$here" rev-parse --verify -q HEAD >/dev/null; then
    commit="$(git get-tar-commit-id < <(gzip -dc "torvik-$version.tar.gz"))"
    cmp <(cd "$source" && find . -type f -o -type l | sed 's|^\./||' | sort) \
        <(git -C "$here" ls-tree -r --name-only "$commit" | sort) ||
        fail "torvik-$version.tar.gz does not hold the files of commit $commit"
fi
cmake -S "$source" -B "$source/build" >/dev/null
cmake --build "$source/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
converts "torvik built from torvik-$version.tar.gz" "$source/build/converter/torvik"

if [ "$s390x" -eq 0 ]; then
    echo "release test: passed, but the release has no s390x package"
    exit 77
fi
echo "release test: passed"

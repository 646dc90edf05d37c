#!/usr/bin/env bash
# Checks the release as its releaser and its users meet it:
#
#   tests/release_test.sh WINDOWS_BUILD
#
# WINDOWS_BUILD is a build of the windows preset, in whose Wine prefix the
# zip's torvik.exe runs (through scripts/wine-run, as nobody when run as
# root). In a scratch clone of this tree's commit (with the working tree's
# changes, if any, committed there), with a throwaway signing key, it makes
# with the documents' recipe a snapshot, then again in a second clone (the
# same bytes but for the signatures), then a tagged release after it. It
# sees the refusals: another system than Debian 12 amd64, a dirty tree, a
# tag that is not the version, a Windows library older than the installed
# revision. Each release: its files, sums and signatures; the source
# archive, its VERSION, and the program built from it, whose PNG of the
# example every other program must give; each package lintian-clean,
# made for its architecture, with a dependency for each library, run (arm64
# and s390x under qemu); the static programs alone in an empty root (the
# aarch64 one with a static qemu beside it); the zip's texts, its
# torvik.exe's version resource and manifest, and its run under Wine. Then,
# in fresh Debian 12 and 13 roots that debootstrap makes (cached in
# build-release-roots/), never on this machine: the older package replaced
# by the newer with the documents' apt-get command, and the release folder
# served over HTTP on the loopback as an apt repository, added as the
# documents say, installed, upgraded to the newer release, and a tampered
# repository refused; a tampered SHA256SUMS refused by gpgv.
#
# Ends with status 77 (a skip, said loudly) where the release cannot be
# made: not in a git clone, not on Debian 12 amd64 (having checked the
# refusal), or where the Debian archive lacks what a part downloads.
set -euo pipefail
trap 'echo "release test: stopped by a failed command at line $LINENO" >&2' ERR
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/tests/doc_recipe.sh"
[ $# -eq 1 ] || { echo "usage: tests/release_test.sh WINDOWS_BUILD" >&2; exit 1; }
wine_prefix="$(cd "$1" && pwd)/wine"
fail() { echo "release test: $*" >&2; exit 1; }
skip() { echo "release test: SKIPPED: $*"; exit 77; }
say() { echo "release test: $*"; }
scratch="$(mktemp -d)"
chmod 755 "$scratch"
server=""
cleanup() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
started="$SECONDS"

# recipe NAME: the fenced block after <!-- recipe: NAME --> in the page of
# docs/ (or the README) that has it.
recipe() {
    local page
    page="$( (grep -l -F "<!-- recipe: $1 -->" "$here"/docs/*.md "$here/README.md" 2>/dev/null || true) | head -n 1)"
    [ -n "$page" ] && doc_recipe "$page" "$1" || fail "no recipe \"$1\" in docs/ or the README"
}

[ "$(git -C "$here" rev-parse --show-toplevel 2>/dev/null)" = "$here" ] ||
    skip "a release is made of a commit, and $here is not a git clone (a source archive, say)"

# Another system than Debian 12 amd64 is refused; where this is one, the
# rest cannot be made.
refused() {  # WHAT MESSAGE COMMAND...: COMMAND ends with status 1 saying MESSAGE
    local what="$1" message="$2" status=0
    shift 2
    "$@" >"$scratch/refusal" 2>&1 || status=$?
    [ "$status" -eq 1 ] && grep -qF -- "$message" "$scratch/refusal" ||
        fail "$what: status $status, not 1 with \"$message\": $(cat "$scratch/refusal")"
    say "refused, $what: $(grep -F -- "$message" "$scratch/refusal" | head -n 1 | cut -c 1-160)"
}
printf 'ID=debian\nVERSION_ID="13"\n' >"$scratch/os-release-13"
refused "on Debian 13" "releases are made on Debian 12 amd64" \
    env TORVIK_OS_RELEASE="$scratch/os-release-13" "$here/scripts/release" --key k --url u "$scratch/no"
if [ "$(. /etc/os-release && echo "${ID-} ${VERSION_ID-}") $(dpkg --print-architecture)" != "debian 12 amd64" ]; then
    refused "on this system" "releases are made on Debian 12 amd64" \
        "$here/scripts/release" --key k --url u "$scratch/no"
    skip "releases are made on Debian 12 amd64, which this is not: only the refusal was checked"
fi

# The throwaway signing key, and the folder that publishes the releases.
export GNUPGHOME="$scratch/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "torvik release test <release-test@example.org>" \
    default default never 2>/dev/null
KEY="$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" && !k {k = $10} END {print k}')"
export KEY
mkdir -p "$scratch/published/torvik"
/usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$scratch/published" 0 \
    >"$scratch/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
    port="$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$scratch/server.log")"
    [ -z "$port" ] || break
    sleep 0.1
done
[ -n "$port" ] || fail "python3 -m http.server did not start: $(cat "$scratch/server.log")"
URL="http://127.0.0.1:$port/torvik"
export URL
# publish RELEASE: the release's files replace those published.
publish() { rm -rf "$scratch/published/torvik"; cp -a "$1" "$scratch/published/torvik"; }

# A clone of this tree: its commit, and the working tree's changes as a
# commit of their own; the cross builds' sysroots and the Windows libraries
# are this tree's (made there once, as tests/check makes them).
commit_all() { git -c user.name="torvik release test" -c user.email=release-test@example.org commit -q "$@"; }
clone() {
    git clone -q "$1" "$2"
    local part
    for part in build-aarch64-sysroot build-s390x-sysroot build-windows-libraries; do
        ln -s "$here/$part" "$2/$part"
    done
}
one="$scratch/one/torvik"
clone "$here" "$one"
if [ -n "$(git -C "$here" status --porcelain)" ]; then
    (cd "$here" && git diff HEAD --binary) | (cd "$one" && git apply --index --allow-empty)
    (cd "$here" && git ls-files -z --others --exclude-standard) |
        (cd "$here" && xargs -0 -r cp --parents -t "$one")
    (cd "$one" && git add -A && commit_all -m "The working tree's changes")
    say "the working tree has changes: the release is made of them, committed in the scratch clone"
fi

# make DIR: the documents' recipe, run as written at the top of clone DIR;
# its release moved to DIR.release.
make_release() {
    recipe release >"$scratch/recipe"
    local status=0 began="$SECONDS"
    (cd "$1" && bash -e "$scratch/recipe") >"$scratch/make.log" 2>&1 || status=$?
    if [ "$status" -eq 2 ]; then
        cat "$scratch/make.log"
        skip "the release, for want of what scripts/release names above"
    fi
    [ "$status" -eq 0 ] || fail "the release recipe ended with status $status: $(tail -n 20 "$scratch/make.log")"
    [ -d "$1/build-dist" ] || fail "the release recipe made no build-dist/"
    mv "$1/build-dist" "$1.release"
    say "made $(ls "$1.release" | sed -n 's/^torvik-\(.*\)\.tar\.gz$/\1/p' | grep -v -- -linux-) in $((SECONDS - began)) s"
}
make_release "$one"
snapshot="$one.release"
base="$(sed -n 's/^project(torvik VERSION \([0-9.]*\).*/\1/p' "$one/CMakeLists.txt")"
commit="$(git -C "$one" rev-parse HEAD)"
old="$(ls "$snapshot" | sed -n 's/^torvik-\(.*\)\.tar\.gz$/\1/p' | grep -v -- -linux-)"
case "$old" in
    "$base+git"[0-9]*.[0-9]*."${commit:0:7}") ;;
    *) fail "the snapshot of commit $commit is $old" ;;
esac
dpkg --compare-versions "$old" gt "$base" || fail "$old does not sort after $base"
grep -q "the snapshot $old, which sorts after $base" "$scratch/make.log" || fail "the recipe did not say it made a snapshot"

# Made again in another clone, in another folder: the same bytes, but for
# the signatures.
two="$scratch/a-second/clone/torvik"
mkdir -p "$(dirname "$two")"
clone "$one" "$two"
make_release "$two"
for f in "$snapshot"/*; do
    name="${f##*/}"
    case "$name" in InRelease | Release.gpg | SHA256SUMS.asc) continue ;; esac
    cmp "$f" "$two.release/$name" || fail "made twice, $name differs"
done
[ "$(ls "$snapshot")" = "$(ls "$two.release")" ] || fail "made twice, the release holds other files"
say "made twice, the release is the same bytes but for its signatures: $(sha256sum "$snapshot/SHA256SUMS" | cut -c 1-16) the sum of its sums"

# The refusals of a snapshot's clone.
echo >>"$one/NEWS.md"
refused "a dirty tree" "changes that are not committed" "$one/scripts/release" --key "$KEY" --url "$URL" "$scratch/no"
git -C "$one" checkout -q NEWS.md
git -C "$one" tag v9.9
refused "a tag that is not the version" "is tagged v9.9, but CMakeLists.txt names version $base" \
    "$one/scripts/release" --key "$KEY" --url "$URL" "$scratch/no"
git -C "$one" tag -d v9.9 >/dev/null
rm "$one/build-windows-libraries"
mkdir "$one/build-windows-libraries"
touch "$one/build-windows-libraries/.ready"
printf 'libpng1.6 %s\nzlib 1:1.2.13.dfsg-0\n' "$(dpkg-query -W -f '${Version}' libpng16-16:amd64)" \
    >"$one/build-windows-libraries/REVISIONS"
refused "an old Windows library" "torvik.exe would hold zlib 1:1.2.13.dfsg-0, older than the zlib1g" \
    "$one/scripts/release" --key "$KEY" --url "$URL" "$scratch/no"
# An architecture whose libraries the archive does not serve (here: an apt
# that knows no package at all, for the one sysroot not made yet) fails the
# release, saying what is missing; asked to leave it out, the recipe goes on
# (to the old Windows library's refusal, which comes next).
rm "$one/build-s390x-sysroot"
mkdir -p "$scratch/no-lists/partial" "$scratch/no-cache/archives/partial"
printf 'Dir::State::lists "%s/";\nDir::Cache "%s/";\n' "$scratch/no-lists" "$scratch/no-cache" \
    >"$scratch/apt-knowing-nothing.conf"
status=0
APT_CONFIG="$scratch/apt-knowing-nothing.conf" "$one/scripts/release" --key "$KEY" --url "$URL" \
    "$scratch/no" >"$scratch/refusal" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -qF "the release would lack s390x" "$scratch/refusal" ||
    fail "an architecture the archive does not serve: status $status: $(cat "$scratch/refusal")"
say "refused, an architecture the archive does not serve: $(grep -F 'would lack' "$scratch/refusal" | cut -c 1-160)"
refused "an old Windows library, s390x left out as asked" \
    "torvik.exe would hold zlib 1:1.2.13.dfsg-0, older than the zlib1g" \
    "$one/scripts/release" --key "$KEY" --url "$URL" --skip s390x "$scratch/no"
rm -rf "$one/build-s390x-sysroot"
ln -s "$here/build-s390x-sysroot" "$one/build-s390x-sysroot"
rm -r "$one/build-windows-libraries"
ln -s "$here/build-windows-libraries" "$one/build-windows-libraries"

# The next release, tagged, after the snapshot.
new="${base%.*}.$((${base##*.} + 1))"
today="$(date -u +%Y-%m-%d)"
sed -i "s/^project(torvik VERSION $base /project(torvik VERSION $new /; s/^set(TORVIK_RELEASE_DATE .*/set(TORVIK_RELEASE_DATE $today)/" \
    "$one/CMakeLists.txt"
sed -i "s/^## Since $base\$/## $new ($today)/" "$one/NEWS.md"
grep -q "^## $new ($today)" "$one/NEWS.md" || printf '\n## %s (%s)\n\nA test release.\n' "$new" "$today" >>"$one/NEWS.md"
(cd "$one" && commit_all -am "torvik $new" && git tag "v$new")
mv "$snapshot" "$one.snapshot"
snapshot="$one.snapshot"
make_release "$one"
release="$one.release"
grep -q "torvik $new, the release tagged v$new" "$scratch/make.log" || fail "the recipe did not say it made release $new"
dpkg --compare-versions "$new" gt "$old" || fail "$new does not sort after $old"

# converts NAME COMMAND...: COMMAND, run in a folder of its own holding the
# example, turns it into terrain.png (the name is in the PNG), which must be
# $reference.
give_to_runner() { [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$@"; }
converts() {
    local name="$1" d="$scratch/run-$RANDOM$RANDOM" status=0
    shift
    mkdir -p "$d"
    cp "$here/examples/terrain.r32" "$d/"
    give_to_runner "$d"
    (cd "$d" && "$@" terrain.r32 terrain.png >"$d.out" 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "$name ended with status $status: $(tail -c 300 "$d.out")"
    cmp "$reference" "$d/terrain.png" || fail "the PNG of the example that $name makes is not $reference_name's"
    echo "  $name: the PNG of the example is $reference_name's, byte for byte"
}
# alone NAME PROGRAM [QEMU]: PROGRAM (and QEMU, which runs it) the only
# files of a root folder but the example, run chrooted there.
alone() {
    local root="$scratch/alone-$RANDOM$RANDOM"
    mkdir -p "$root"
    cp "$2" "$root/torvik"
    local run=(/torvik)
    if [ -n "${3-}" ]; then
        cp "$3" "$root/qemu"
        run=(/qemu /torvik)
    fi
    cp "$here/examples/terrain.r32" "$root/"
    (cd "$root" && chroot "$root" "${run[@]}" terrain.r32 terrain.png >"$root.out" 2>&1) ||
        fail "$1, alone in a root: $(tail -c 300 "$root.out")"
    [ "$(cd "$root" && find . | LC_ALL=C sort | tr '\n' ' ')" = ". ${3:+./qemu }./terrain.png ./terrain.r32 ./torvik " ] ||
        fail "$1's root holds $(cd "$root" && find . | sort | tr '\n' ' ')"
    cmp "$reference" "$root/terrain.png" || fail "the PNG of the example that $1 makes alone is not $reference_name's"
    echo "  $1, alone in an empty root: the PNG of the example is $reference_name's, byte for byte"
}
# A static qemu-aarch64: qemu-user-static's on Debian 12, qemu-user's on 13.
static_qemu=""
for q in qemu-aarch64-static qemu-aarch64; do
    q="$(command -v "$q" || true)"
    if [ -n "$q" ] && file -L "$q" | grep -qE 'statically linked|static-pie linked'; then static_qemu="$q"; break; fi
done
[ -n "$static_qemu" ] || fail "no static qemu-aarch64 (qemu-user-static): ./install-dependencies installs it"

declare -A machine=([amd64]="Advanced Micro Devices X86-64" [i386]="Intel 80386" [arm64]=AArch64
                    [s390x]="IBM S/390")
declare -A package_of=([libc.so.6]=libc6 [libm.so.6]=libc6 [libstdc++.so.6]=libstdc++6
                       [libgcc_s.so.1]=libgcc-s1 [libpng16.so.16]=libpng16-16 [libz.so.1]=zlib1g)
declare -A run=([amd64]="" [i386]="" [arm64]="qemu-aarch64 -L $here/build-aarch64-sysroot/run"
                [s390x]="qemu-s390x -L $here/build-s390x-sysroot/run")

# The README's pages, which the zip and the static programs carry.
pages="$(cd "$one" && git ls-files 'docs/*.md' | LC_ALL=C sort)"
# check RELEASE VERSION: everything in it.
check() {
    local dir="$1" version="$2" kind=snapshot
    [ "$version" = "${version%+*}" ] && kind=release
    say "checking the $kind $version"
    cd "$dir"
    local expected
    expected="BUILDINFO.txt InRelease Packages Release Release.gpg SHA256SUMS SHA256SUMS.asc"
    expected+=" torvik-$version-linux-aarch64.tar.gz torvik-$version-linux-x86_64.tar.gz"
    expected+=" torvik-$version-win64.zip torvik-$version.tar.gz torvik-archive-keyring.gpg torvik.sources"
    local arch
    for arch in amd64 arm64 i386 s390x; do expected+=" torvik_${version}_$arch.deb"; done
    [ "$(ls | tr '\n' ' ')" = "$(tr ' ' '\n' <<<"$expected" | LC_ALL=C sort | tr '\n' ' ')" ] ||
        fail "the release holds $(ls | tr '\n' ' ')"

    # The sums, as the documents check them, and the signatures.
    recipe check-sums >"$scratch/check-sums"
    bash -e "$scratch/check-sums" >"$scratch/check-sums.out" 2>&1 ||
        fail "the documents' check of the sums fails: $(cat "$scratch/check-sums.out")"
    [ "$(awk '{print $2}' SHA256SUMS | tr '\n' ' ')" = "$(ls | grep -vx -e SHA256SUMS -e SHA256SUMS.asc -e InRelease -e Release.gpg | tr '\n' ' ')" ] ||
        fail "SHA256SUMS does not name every file but the signatures"
    gpgv --keyring ./torvik-archive-keyring.gpg InRelease >/dev/null 2>&1 || fail "InRelease's signature is bad"
    gpgv --keyring ./torvik-archive-keyring.gpg Release.gpg Release >/dev/null 2>&1 || fail "Release.gpg is bad"
    cmp -s <(gpg --batch --decrypt InRelease 2>/dev/null) Release || fail "InRelease does not sign Release"
    grep -qx "URIs: $URL/" torvik.sources && grep -qx "Signed-By: /etc/apt/keyrings/torvik-archive-keyring.gpg" torvik.sources ||
        fail "torvik.sources: $(cat torvik.sources)"
    echo "  the sums and the signatures are good"

    # The source archive: the commit's files and VERSION, and what it builds.
    local source="$scratch/source-$version"
    mkdir "$source"
    tar -xzf "torvik-$version.tar.gz" -C "$source" --strip-components=1
    local commit
    gzip -dc "torvik-$version.tar.gz" >"$scratch/source.tar"
    commit="$(git get-tar-commit-id <"$scratch/source.tar")"
    cmp <(cd "$source" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) \
        <( (git -C "$one" ls-tree -r --name-only "$commit"; echo VERSION) | LC_ALL=C sort) ||
        fail "torvik-$version.tar.gz does not hold the files of commit $commit and VERSION"
    grep -qx "version $version" "$source/VERSION" && grep -qx "commit $commit" "$source/VERSION" ||
        fail "VERSION: $(cat "$source/VERSION")"
    cmake -S "$source" -B "$source/build" >/dev/null
    cmake --build "$source/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
    local status=0
    "$source/build/converter/torvik" -V >"$scratch/version" || status=$?
    [ "$status" -eq 12 ] && grep -qF "\$Id: torvik.cpp $version " "$scratch/version" &&
        grep -qx "commit $commit" "$scratch/version" ||
        fail "torvik built from torvik-$version.tar.gz -V: $(cat "$scratch/version")"
    reference="$scratch/reference-$version.png"
    reference_name="torvik-$version.tar.gz's build"
    mkdir "$scratch/reference-$version"
    (cd "$scratch/reference-$version" && "$source/build/converter/torvik" "$here/examples/terrain.r32" terrain.png \
        >/dev/null 2>&1 && mv terrain.png "$reference")
    echo "  torvik-$version.tar.gz holds commit $commit and VERSION, builds, and its torvik -V names both"

    # The packages.
    for arch in amd64 i386 arm64 s390x; do
        local deb="torvik_${version}_$arch.deb"
        lintian --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1 ||
            fail "lintian finds errors or warnings in $deb: $(cat "$scratch/lintian")"
        [ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = \
          "Package: torvik Version: $version Architecture: $arch " ] || fail "$deb: $(dpkg-deb -f "$deb")"
        local root="$scratch/$version-$arch"
        dpkg -x "$deb" "$root"
        local program="$root/usr/bin/torvik" made_for depends needed wanted="" library
        made_for="$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')"
        [ "$made_for" = "${machine[$arch]}" ] || fail "$deb holds a program for $made_for"
        depends="$(dpkg-deb -f "$deb" Depends)"
        needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
        for library in $needed; do
            [ -n "${package_of[$library]-}" ] || fail "$deb: no package known for $library"
            wanted+="${package_of[$library]}"$'\n'
        done
        [ "$(sort -u <<<"${wanted%$'\n'}")" = "$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends" | sort)" ] ||
            fail "$deb depends on $depends, its program needs $(echo $needed)"
        zcat "$root/usr/share/man/man1/torvik.1.gz" | grep -q "^\.TH TORVIK 1 [0-9-]* \"torvik $version\"" ||
            fail "$deb: the manual page does not name torvik $version"
        # shellcheck disable=SC2086 # the emulator and its options
        converts "the $arch package's torvik" ${run[$arch]} "$program"
    done
    # The changelog: a snapshot's names its commit and the notes since the
    # last release, as NEWS.md does; a release's is its own entry.
    local changelog
    changelog="$(zcat "$scratch/$version-amd64/usr/share/doc/torvik/changelog.gz")"
    [ "$(head -n 1 <<<"$changelog")" = "torvik ($version) unstable; urgency=medium" ] ||
        fail "the changelog begins: $(head -n 1 <<<"$changelog")"
    local heading="## $version ("
    if [ "$kind" = snapshot ]; then
        grep -qF "A snapshot of commit $commit, after ${version%+*}." <<<"$changelog" ||
            fail "the snapshot's changelog does not name its commit: $changelog"
        heading="## Since ${version%+*}"
    fi
    local first
    first="$(awk -v h="$heading" 'index($0, h) == 1 {on = 1; next} on && /^## / {exit} on && NF {print; exit}' "$source/NEWS.md")"
    [ -n "$first" ] && grep -qF -- "  $first" <<<"$changelog" ||
        fail "the changelog lacks the notes under \"$heading\" of NEWS.md: $changelog"
    echo "  the packages are lintian-clean, name $version, depend on what their programs need; the changelog is NEWS.md's \"$heading\""

    # The static programs.
    local m
    for m in x86_64 aarch64; do
        local name="torvik-$version-linux-$m"
        tar -xzf "$name.tar.gz" -C "$scratch"
        [ "$(cd "$scratch/$name" && find . | LC_ALL=C sort | tr '\n' ' ')" = \
          ". ./LICENSE ./NEWS.md ./README.md ./docs$(printf ' ./%s' $pages) ./licences ./licences/gcc.txt ./licences/glibc.txt ./licences/libpng.txt ./licences/zlib.txt ./torvik ./torvik.1 " ] ||
            fail "$name.tar.gz holds $(cd "$scratch/$name" && find . | sort | tr '\n' ' ')"
        ! readelf -l "$scratch/$name/torvik" | grep -q 'INTERP' && ! readelf -d "$scratch/$name/torvik" | grep -q NEEDED ||
            fail "$name's torvik is not static"
        grep -q "^\.TH TORVIK 1 [0-9-]* \"torvik $version\"" "$scratch/$name/torvik.1" || fail "$name: torvik.1"
    done
    alone "the x86_64 static torvik" "$scratch/torvik-$version-linux-x86_64/torvik"
    alone "the aarch64 static torvik, under $(basename "$static_qemu")" "$scratch/torvik-$version-linux-aarch64/torvik" "$static_qemu"

    # The Windows zip: one folder, every text in it with CR LF line ends.
    local zip="torvik-$version-win64"
    unzip -q "$zip.zip" -d "$scratch/zip-$version"
    [ "$(cd "$scratch/zip-$version" && find . | sort | tr '\n' ' ')" = \
      ". ./$zip ./$zip/LIBRARIES.txt ./$zip/LICENSE.txt ./$zip/NEWS.md ./$zip/README.md ./$zip/docs$(printf " ./$zip/%s" $pages) ./$zip/licences ./$zip/licences/gcc.txt ./$zip/licences/libpng.txt ./$zip/licences/mingw-w64.txt ./$zip/licences/zlib.txt ./$zip/torvik-manual.txt ./$zip/torvik.exe " ] ||
        fail "$zip.zip holds $(cd "$scratch/zip-$version" && find . | sort | tr '\n' ' ')"
    local folder="$scratch/zip-$version/$zip" text
    for text in LIBRARIES.txt LICENSE.txt NEWS.md README.md $pages torvik-manual.txt licences/{gcc,libpng,mingw-w64,zlib}.txt; do
        [ "$(tr -cd '\n' <"$folder/$text" | wc -c)" -gt 0 ] &&
        [ "$(tr -cd '\n' <"$folder/$text" | wc -c)" = "$(grep -c $'\r$' "$folder/$text")" ] ||
            fail "$zip.zip: a line of $text ends without CR LF"
    done
    for text in README.md:README.md NEWS.md:NEWS.md LICENSE.txt:LICENSE $(for page in $pages; do echo "$page:$page"; done); do
        cmp -s <(sed 's/\r$//' "$folder/${text%%:*}") "$source/${text#*:}" ||
            fail "$zip.zip: ${text%%:*} is not the source's ${text#*:}"
    done
    grep -q '^WINDOWS' "$folder/torvik-manual.txt" || fail "$zip.zip: the manual has no WINDOWS section"
    # Its version resource and manifest, as Windows reads them.
    /usr/bin/python3 - "$folder/torvik.exe" "$version" "${version%%[+~]*}" <<'EOF' || fail "$zip.zip: torvik.exe's resources"
import sys, pefile
path, version, numbers = sys.argv[1:]
pe = pefile.PE(path)
strings = {}
for info in pe.FileInfo[0]:
    if info.Key == b"StringFileInfo":
        for table in info.StringTable:
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
fixed = pe.VS_FIXEDFILEINFO[0]
parts = [int(p) for p in numbers.split(".")] + [0, 0, 0]
want = {"FileVersion": version, "ProductVersion": version, "ProductName": "torvik"}
problems = [f"{k} is {strings.get(k)!r}, not {v!r}" for k, v in want.items() if strings.get(k) != v]
if not strings.get("LegalCopyright", "").startswith("(c) "):
    problems.append(f"LegalCopyright is {strings.get('LegalCopyright')!r}")
if (fixed.FileVersionMS, fixed.FileVersionLS) != (parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]):
    problems.append("the numeric file version is not " + numbers)
manifests = [e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == 24]
if not manifests:
    problems.append("no manifest")
else:
    data = manifests[0].directory.entries[0].directory.entries[0].data.struct
    manifest = pe.get_data(data.OffsetToData, data.Size).decode()
    for needle in ['level="asInvoker"', ">true</longPathAware>",
                   "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                   "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]:
        if needle not in manifest:
            problems.append("the manifest lacks " + needle)
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
EOF
    echo "  torvik.exe: version $version, product torvik, a copyright, a manifest for Windows 7 to 11, long paths, as the invoker"
    give_to_runner "$scratch/zip-$version"
    converts "the zip's torvik.exe" "$here/scripts/wine-run" "$wine_prefix" "$folder/torvik.exe"
    status=0
    "$here/scripts/wine-run" "$wine_prefix" "$folder/torvik.exe" -V >"$scratch/version" 2>&1 || status=$?
    [ "$status" -eq 12 ] || fail "the zip's torvik.exe -V ended with status $status"
    local zlib png
    zlib="$(sed -n 's/^ *zlib \([0-9]*:\)\?\([0-9.]*\)[.-].*/\2/p' "$folder/LIBRARIES.txt")"
    png="$(sed -n 's/^ *libpng1.6 \([0-9.]*\)-.*/\1/p' "$folder/LIBRARIES.txt")"
    grep -q "^zlib version $zlib"$'\r$' "$scratch/version" &&
        grep -q "^libpng version $png"$'\r$' "$scratch/version" ||
        fail "LIBRARIES.txt names zlib \"$zlib\" and libpng \"$png\", torvik.exe -V says $(grep -E '^(zlib|libpng) version' "$scratch/version" | tr -d '\r' | tr '\n' ' ')"
    grep -q "^source zlib \|^  source zlib " BUILDINFO.txt || fail "BUILDINFO.txt does not name the Windows zlib source"

    # The record names the compilers, the C library and libpng of each program.
    local label
    for label in "torvik_${version}_amd64.deb:libc6-dev:amd64 g++-12:amd64 libpng-dev:amd64" \
                 "torvik_${version}_arm64.deb:libc6-dev-arm64-cross:all libpng-dev:arm64" \
                 "torvik-$version-linux-aarch64.tar.gz:g++-12-aarch64-linux-gnu:amd64 zlib1g-dev:arm64" \
                 "torvik-$version-win64.zip:g++-mingw-w64-x86-64-posix:amd64 mingw-w64-x86-64-dev:all"; do
        local section
        section="$(awk -v l="${label%%:*}:" '$0 == l {on = 1; next} on && /^$/ {exit} on' BUILDINFO.txt)"
        for package in ${label#*:}; do
            grep -q "^  $package [0-9]" <<<"$section" || fail "BUILDINFO.txt names no $package for ${label%%:*}: $section"
        done
    done
    echo "  BUILDINFO.txt names the compilers, C libraries and libraries of each program"
    cd "$here"
}
check "$snapshot" "$old"
check "$release" "$new"
# A tree with neither git nor VERSION says that it names no commit.
cp -a "$scratch/source-$new" "$scratch/bare"
rm -rf "$scratch/bare/VERSION" "$scratch/bare/build"
cmake -S "$scratch/bare" -B "$scratch/bare/build" -DTORVIK_TESTS=OFF >"$scratch/bare.log" 2>&1 ||
    fail "a tree without git or VERSION does not configure: $(tail -n 5 "$scratch/bare.log")"
grep -q "torvik $new+unknown: the source is neither a git clone nor a release's source archive" "$scratch/bare.log" &&
    grep -q "^#define TORVIK_COMMIT \"unknown (built neither in a git clone nor from a release's source archive)\"" \
        "$scratch/bare/build/generated/version.h" ||
    fail "a tree without git or VERSION does not say it names no commit: $(grep torvik "$scratch/bare.log")"
say "a tree without git or VERSION builds as $new+unknown and says it names no commit"
# The documents' check of the sums refuses a package altered with its sum
# recomputed.
cp -a "$release" "$scratch/altered"
(cd "$scratch/altered" && printf 'x' >>"torvik_${new}_amd64.deb" &&
    sed -i "s/^[0-9a-f]*  torvik_${new}_amd64.deb\$/$(printf 'x' | cat "$release/torvik_${new}_amd64.deb" - | sha256sum | cut -d ' ' -f 1)  torvik_${new}_amd64.deb/" SHA256SUMS &&
    sha256sum -c --ignore-missing SHA256SUMS >/dev/null)
status=0
(cd "$scratch/altered" && bash -e "$scratch/check-sums") >"$scratch/altered.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the documents' check of the sums takes an altered package with its sum recomputed"
say "refused, an altered package with its sum recomputed: $(grep -m 1 -i 'bad\|fail' "$scratch/altered.out")"

# Fresh Debian 12 and 13 roots, made once by debootstrap, each run in a
# copy of its own.
mirror="$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)"
[ -n "$mirror" ] || mirror="$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list)"
fresh_root() {  # SUITE: prints the folder of a fresh copy
    local cache="$here/build-release-roots/$1" copy="$scratch/root-$1-$RANDOM"
    if [ ! -f "$cache/.ready" ]; then
        rm -rf "$cache"
        mkdir -p "$cache"
        say "making a Debian $1 root with debootstrap (once, in build-release-roots/)" >&2
        debootstrap --variant=minbase --include=wget "$1" "$cache" "$mirror" >"$cache.log" 2>&1 ||
            fail "debootstrap $1 failed: $(tail -n 5 "$cache.log")"
        touch "$cache/.ready"
    fi
    cp -a "$cache" "$copy"
    echo "$copy"
}
# as_root RECIPE: the documents' recipe as root runs it, without sudo.
as_root() { recipe "$1" >"$scratch/recipe.$1"; sed 's/\bsudo //g' "$scratch/recipe.$1"; }
inside() {  # ROOT COMMAND: COMMAND run by sh in ROOT, as root, with "y" to every question
    # The root's own /dev (debootstrap makes its nodes) and no /proc: nothing
    # of the host's is reached, and it works where this already runs in a
    # chroot.
    chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive URL="$URL" sh -c "$2" < <(yes)
}
installed_version() { inside "$1" "dpkg-query -W -f '\${Version}' torvik"; }
for suite in bookworm trixie; do
    root="$(fresh_root "$suite")"
    say "in a fresh Debian $suite root"
    # The older package, then the newer, each installed by the documents' command.
    cp "$snapshot/torvik_${old}_amd64.deb" "$release/torvik_${new}_amd64.deb" "$root/tmp/"
    chmod 644 "$root"/tmp/*.deb
    for v in "$old" "$new"; do
        inside "$root" "cd /tmp && apt-get install -y -q ./torvik_${v}_amd64.deb" >"$scratch/apt.log" 2>&1 ||
            fail "apt-get install ./torvik_${v}_amd64.deb on $suite: $(tail -n 5 "$scratch/apt.log")"
        [ "$(installed_version "$root")" = "$v" ] || fail "on $suite, after installing $v, torvik $(installed_version "$root") is installed"
    done
    echo "  apt-get install ./torvik_${new}_amd64.deb replaces $old"
    inside "$root" "apt-get remove -y -q torvik" >"$scratch/apt.log" 2>&1 || fail "apt-get remove torvik on $suite"
    # The repository, added as the documents say, then upgraded.
    publish "$snapshot"
    as_root apt-repository >"$scratch/apt-recipe"
    inside "$root" "$(cat "$scratch/apt-recipe")" >"$scratch/apt.log" 2>&1 ||
        fail "the documents' apt recipe on $suite: $(tail -n 8 "$scratch/apt.log")"
    [ "$(installed_version "$root")" = "$old" ] || fail "on $suite the repository installed torvik $(installed_version "$root")"
    mkdir -p "$root/tmp/run"
    cp "$here/examples/terrain.r32" "$root/tmp/run/"
    inside "$root" "cd /tmp/run && torvik terrain.r32 terrain.png" >"$scratch/run.log" 2>&1 ||
        fail "the installed torvik on $suite: $(tail -n 3 "$scratch/run.log")"
    cmp "$scratch/reference-$old.png" "$root/tmp/run/terrain.png" || fail "the installed torvik on $suite makes another PNG"
    echo "  the repository served at $URL, added as the documents say, installs torvik $old, which converts the example as its source's build does"
    publish "$release"
    as_root apt-upgrade >"$scratch/apt-recipe"
    inside "$root" "$(cat "$scratch/apt-recipe")" >"$scratch/apt.log" 2>&1 ||
        fail "the documents' upgrade on $suite: $(tail -n 8 "$scratch/apt.log")"
    [ "$(installed_version "$root")" = "$new" ] || fail "on $suite the upgrade left torvik $(installed_version "$root")"
    echo "  the next release published there, the documents' upgrade brings torvik $new"
    if [ "$suite" = bookworm ]; then
        # A tampered repository: a package altered, its index and Release
        # made again and signed by another key.
        tampered="$scratch/tampered"
        cp -a "$release" "$tampered"
        cp "$tampered/torvik_${new}_amd64.deb" "$scratch/original.deb"
        printf 'x' >>"$tampered/torvik_${new}_amd64.deb"
        (cd "$tampered" && apt-ftparchive packages . >Packages 2>/dev/null && apt-ftparchive release . >Release.new &&
            mv Release.new Release)
        mkdir -m 700 "$scratch/attacker"
        GNUPGHOME="$scratch/attacker" gpg --batch --quiet --passphrase '' --quick-gen-key "attacker <a@example.org>" default default never 2>/dev/null
        GNUPGHOME="$scratch/attacker" gpg --batch --yes --quiet --clearsign -o "$tampered/InRelease" "$tampered/Release"
        GNUPGHOME="$scratch/attacker" gpg --batch --yes --quiet --armor --detach-sign -o "$tampered/Release.gpg" "$tampered/Release"
        publish "$tampered"
        # apt keeps the index it had and says why; the altered package,
        # fetched against that index, is refused too.
        status=0
        inside "$root" "apt-get clean && apt-get update -q && apt-get install -y -q --reinstall torvik" \
            >"$scratch/apt.log" 2>&1 || status=$?
        grep -q "NO_PUBKEY" "$scratch/apt.log" && grep -q "The repository is not updated" "$scratch/apt.log" ||
            fail "apt took a repository signed by another key: $(tail -n 8 "$scratch/apt.log")"
        [ "$status" -ne 0 ] && grep -q "Hash Sum mismatch\|File has unexpected size" "$scratch/apt.log" ||
            fail "apt installed an altered package (status $status): $(tail -n 8 "$scratch/apt.log")"
        cmp -s "$root/usr/bin/torvik" "$scratch/$new-amd64/usr/bin/torvik" || fail "the tampered package replaced torvik"
        say "refused, a tampered repository: $(grep -m 1 'NO_PUBKEY' "$scratch/apt.log" | cut -c 1-150);" \
            "its package: $(grep -m 1 'Hash Sum mismatch\|unexpected size' "$scratch/apt.log" | cut -c 1-100)"
    fi
    as_root apt-remove >"$scratch/apt-recipe"
    inside "$root" "$(cat "$scratch/apt-recipe")" >"$scratch/apt.log" 2>&1 ||
        fail "the documents' removal on $suite: $(tail -n 8 "$scratch/apt.log")"
    [ ! -e "$root/usr/bin/torvik" ] && [ ! -e "$root/etc/apt/sources.list.d/torvik.sources" ] ||
        fail "the documents' removal left torvik or its repository on $suite"
    echo "  the documents' removal takes torvik and its repository away"
    rm -rf "$root"
done

say "passed in $((SECONDS - started)) s"

#!/usr/bin/env bash
# Runs the Windows torvik.exe under Wine and the Linux torvik side by side on
# the same cases, each in a folder of its own holding the same files, and
# checks that both end with the same status, print the same text (the
# Windows console's CR LF read as LF; it must be CR LF) and leave the same
# files with the same bytes:
#
#   tests/windows_test.sh LINUX_BUILD WINDOWS_BUILD
#
# WINDOWS_BUILD is a build of the windows preset, whose Wine prefix
# (WINDOWS_BUILD/wine) the runs use through scripts/wine-run: Wine's debugger
# off, so that a crash is a failure, not status 0, and as nobody when run as
# root, so the Windows side's folders are given to nobody.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
linux="$(cd "$1" && pwd)/converter/torvik"
windows="$(cd "$2" && pwd)/converter/torvik.exe"
wine_prefix="$(cd "$2" && pwd)/wine"
wine_run() { "$here/scripts/wine-run" "$wine_prefix" "$@"; }
# The Windows side's files belong to the user that wine-run runs it as.
give_to_runner() { [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$@"; }
export LC_ALL=C.UTF-8  # Wine reads the command line's bytes as UTF-8
work="$(mktemp -d)"
chmod 755 "$work"
failures=0
passed=0

# Four little-endian floats: a 2 x 2 image.
printf '\x00\x00\x00\x00\x00\x00\x80\x3f\x00\x00\x00\x3f\x00\x00\x80\x3e' >"$work/square.raw"
# Three: no square.
head -c 12 "$work/square.raw" >"$work/three.raw"

skipped=0
mounts=()
trap 'wine_run wineserver -k 2>/dev/null || true; for m in "${mounts[@]}"; do umount "$m"; done
      rm -rf "$work"' EXIT

# The Wine session is started here, before the first case, with its own log
# for standard output and error, and kept until the end. Its programs
# (wineserver, wineboot, services.exe, the desktop's explorer.exe and the
# others) are started by the first program of a session and keep that
# program's standard streams for as long as the session lives, writing
# into them what they have to say, whenever they say it: Wine 10's desktop,
# finding no X display, tries its Wayland driver, whose library prints
# "error: XDG_RUNTIME_DIR is invalid or not set in the environment." and a
# bare LF straight to that standard error (no Wine debug channel, so
# WINEDEBUG=-all does not hide it). Started by a case, the session would
# write into that case's streams; and since a session ends once its last
# program has (Debian's wineserver command starts the server with -p0),
# taking a second or two to shut down, the case after any other could
# start the next one. Kept here, a case's streams hold what its torvik.exe
# writes and nothing else. A session left by an earlier run (ctest's) ends
# first, so that this one is persistent (-p: until it is ended at exit).
wine_run wineserver -w
wine_run wineserver -p >"$work/wine-session.log" 2>&1
wine_run wineboot --init >>"$work/wine-session.log" 2>&1

# run NAME SETUP ARGS...: SETUP (a shell command) fills the folder; ARGS
# are torvik's arguments; "@NULL@" stands for the null device's name. With
# DISK set (say DISK=64k), each side's folder is a tmpfs of that size.
run() {
    local name="$1" setup="$2"
    shift 2
    local side
    for side in linux windows; do
        mkdir -p "$work/$name/$side"
        if [ -n "${DISK-}" ]; then
            local why
            if ! why="$(mount -t tmpfs -o "size=$DISK" tmpfs "$work/$name/$side" 2>&1)"; then
                printf 'skip %s: cannot mount a tmpfs here: %s\n' "$name" "$why"
                skipped=$((skipped + 1))
                return 0
            fi
            mounts+=("$work/$name/$side")
        fi
        (cd "$work/$name/$side" && eval "$setup")
        [ "$side" = linux ] || give_to_runner "$work/$name/$side"
        local args=() a null=/dev/null
        [ "$side" = windows ] && null=NUL
        for a in "$@"; do args+=("${a//@NULL@/$null}"); done
        local status=0
        if [ "$side" = linux ]; then
            (cd "$work/$name/$side" && "$linux" "${args[@]}" >../$side.out 2>../$side.err) || status=$?
        else
            (cd "$work/$name/$side" && wine_run "$windows" "${args[@]}" >../$side.out 2>../$side.err) ||
                status=$?
        fi
        echo "$status" >"$work/$name/$side.status"
    done
    local d="$work/$name" problems=()
    [ "$(cat "$d/linux.status")" = "$(cat "$d/windows.status")" ] ||
        problems+=("status $(cat "$d/linux.status") on Linux, $(cat "$d/windows.status") on Windows")
    local stream
    for stream in out err; do
        # Only CR LF, never a bare LF, ends a line on Windows.
        [ "$(tr -cd '\n' <"$d/windows.$stream" | wc -c)" = "$(grep -c $'\r$' "$d/windows.$stream")" ] ||
            problems+=("a line of standard $stream ends without CR on Windows: $(grep -n -v $'\r$' "$d/windows.$stream" | head -n 2 | od -c | head -n 8 | tr "\n" " " || true)")
        sed "s/\r$//; s|NUL|/dev/null|g" "$d/windows.$stream" >"$d/windows.$stream.lf"
        cmp -s "$d/linux.$stream" "$d/windows.$stream.lf" ||
            problems+=("standard $stream differs: $(diff <(od -c "$d/linux.$stream") <(od -c "$d/windows.$stream.lf") | head -n 6 | tr "\n" " " || true)")
    done
    (cd "$d/linux" && find . -type f | sort >../linux.files)
    (cd "$d/windows" && find . -type f | sort >../windows.files)
    cmp -s "$d/linux.files" "$d/windows.files" ||
        problems+=("files differ: $(diff "$d/linux.files" "$d/windows.files" | tr "\n" " " || true)")
    local f
    while read -r f; do
        if [ -f "$d/windows/$f" ] && ! cmp -s "$d/linux/$f" "$d/windows/$f"; then
            problems+=("$f differs")
        fi
    done <"$d/linux.files"
    if [ "${#problems[@]}" -eq 0 ]; then
        printf 'ok   %s (status %s)\n' "$name" "$(cat "$d/linux.status")"
        passed=$((passed + 1))
    else
        printf 'FAIL %s\n' "$name"
        printf '       %s\n' "${problems[@]}"
        failures=$((failures + 1))
    fi
}

run example "cp '$here/examples/terrain.r32' ." -v terrain.r32 terrain.png
run missing-input "" missing.r32 out.png
run non-square "cp '$work/three.raw' in.raw" in.raw out.png
run size-mismatch "cp '$work/square.raw' in.raw" -h3 -w2 in.raw out.png
run folder-as-input "mkdir in.raw" in.raw out.png
run output-is-input "cp '$work/square.raw' in.raw" in.raw in.raw
run output-is-input-by-another-name "cp '$work/square.raw' in.raw && ln in.raw same.png" in.raw same.png
run replaced-output "cp '$work/square.raw' in.raw && echo old >out.png" in.raw out.png
run derived-name "cp '$work/square.raw' map.r32" map.r32
run non-ascii-name "cp '$work/square.raw' höhe.r32" höhe.r32
run non-ascii-output "cp '$work/square.raw' высота.r32 && echo old >карта.png" высота.r32 карта.png
mkdir -p "$work/big"
for i in $(seq 64); do cat "$here/examples/terrain.r32"; done >"$work/big/big.r32"  # 2048 x 2048
DISK=64k run full-disk "echo old >out.png" ../../big/big.r32 out.png
run null-device "cp '$work/square.raw' in.raw" in.raw @NULL@
run missing-folder "cp '$work/square.raw' in.raw" in.raw nowhere/out.png

# A backslash ends a folder on Windows: the output name made from d.x\a is
# d.x\a.png, not d.png.
d="$work/backslash"
mkdir -p "$d/d.x"
cp "$work/square.raw" "$d/d.x/a"
give_to_runner "$d"
status=0
(cd "$d" && wine_run "$windows" 'd.x\a' >/dev/null 2>&1) || status=$?
left="$(cd "$d" && find . -type f | sort | tr '\n' ' ')"
if [ "$status" = 0 ] && [ "$left" = "./d.x/a ./d.x/a.png " ]; then
    printf 'ok   backslash-folder (status 0)\n'
    passed=$((passed + 1))
else
    printf 'FAIL backslash-folder: status %s, left %s\n' "$status" "$left"
    failures=$((failures + 1))
fi

# Ctrl-C while the PNG is written (Wine turns SIGINT into the console's
# Ctrl-C event): the run fails, and only the input and the old output, as
# it was, are left. Standard error goes into a pipe, read as it comes: the
# messages must be there while the run goes on, the output's among them,
# and stay in the log of the stopped run (held back, they would come only
# at the end, or be lost).
d="$work/interrupted"
mkdir -p "$d"
cp "$work/big/big.r32" "$d/"
echo old >"$d/big.png"
give_to_runner "$d"
mkfifo "$work/interrupted.pipe"
cat "$work/interrupted.pipe" >"$work/interrupted.log" &
reader=$!
(cd "$d" && exec "$here/scripts/wine-run" "$wine_prefix" "$windows" big.r32 big.png \
    >/dev/null 2>"$work/interrupted.pipe") &
writer=$!
for i in $(seq 500); do
    grep -qF 'Writing PNG file ...' "$work/interrupted.log" && break
    sleep 0.01
done
seen="$(ls -a "$d" | grep -c '^\.torvik-' || true)"
running="$(tr '\r\n' '  ' <"$work/interrupted.log")"  # what had come through the pipe
kill -INT "$writer" 2>/dev/null || true  # a run that holds its messages back has ended by now
status=0
wait "$writer" || status=$?
wait "$reader"
left="$(cd "$d" && ls -a | grep -v '^\.\.\?$' | tr '\n' ' ')"
if [ "$seen" = 1 ] && [ "$status" != 0 ] && [ "$left" = "big.png big.r32 " ] &&
   [ "$(cat "$d/big.png")" = old ] &&
   [[ "$running" == *'big.r32 opened for reading    Assuming image is square with side 2048'* ]] &&
   [[ "$running" == *'Loading image DONE  big.png opened for writing  Writing PNG file ...'* ]] &&
   grep -qF 'big.png opened for writing' "$work/interrupted.log"; then
    printf 'ok   interrupted-write (status %s)\n' "$status"
    passed=$((passed + 1))
else
    printf 'FAIL interrupted-write: temporary seen %s, status %s, left %s, standard error while it ran ending "%s", at the end "%s"\n' \
        "$seen" "$status" "$left" "${running: -120}" "$(tr '\r\n' '  ' <"$work/interrupted.log" | tail -c 120)"
    failures=$((failures + 1))
fi

if [ -s "$work/wine-session.log" ]; then
    echo "Wine's session printed (into its own log, not into any case's streams):"
    sed 's/^/    /' "$work/wine-session.log"
fi
printf '%d passed, %d failed, %d skipped\n' "$passed" "$failures" "$skipped"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# The bash completion offers the options, then raw inputs and folders, then
# PNG outputs, and nothing after a number option; an option whose number is
# attached to it is completed without a space after it.
set -euo pipefail
source "$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
touch a.r32 b.RAW c.f32 d.png e.txt
mkdir tiles

failures=0
# compopt works only inside a completion that bash runs; here it notes what
# the completion asked of it.
compopt() { options+=" $*"; }
# expect "WORDS..." "EXPECTED" [nospace]: completes the last word of WORDS;
# with nospace, bash is to add no space after it.
expect() {
    read -r -a COMP_WORDS <<<"$1"
    [[ "$1" == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    options=""
    _torvik
    local got spacing="space"
    got="$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)"
    [[ "$options" == *"-o nospace"* ]] && spacing="nospace"
    if [ "$got" != "$2" ] || [ "$spacing" != "${3:-space}" ]; then
        echo "completing '$1': expected '$2' ${3:-space}, got '$got' $spacing"
        failures=$((failures + 1))
    fi
}

expect "torvik --h" "--height= --help"
expect "torvik --hei" "--height=" nospace
expect "torvik --w" "--width=" nospace
expect "torvik -h" "-h" nospace
expect "torvik -w" "-w" nospace
expect "torvik -v" "-v"
expect "torvik --v" "--verbose --version"
expect "torvik -" "--height= --help --verbose --version --width= -V -h -v -w"
expect "torvik " "a.r32 b.RAW c.f32 tiles"
expect "torvik -h5 " "a.r32 b.RAW c.f32 tiles"
expect "torvik a.r32 " "d.png tiles"
expect "torvik a.r32 d.png " ""
expect "torvik --width=3" ""
expect "torvik -h51" ""
[ "$failures" -eq 0 ] && echo "completion ok"

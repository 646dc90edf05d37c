#!/usr/bin/env bash
# The bash completion offers the options, then raw inputs and folders, then
# PNG outputs, and nothing after a number option.
set -euo pipefail
source "$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
touch a.r32 b.RAW c.f32 d.png e.txt
mkdir tiles

failures=0
# expect "WORDS..." "EXPECTED": completes the last word of WORDS.
expect() {
    read -r -a COMP_WORDS <<<"$1"
    [[ "$1" == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _torvik
    local got
    got="$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)"
    if [ "$got" != "$2" ]; then
        echo "completing '$1': expected '$2', got '$got'"
        failures=$((failures + 1))
    fi
}

expect "torvik --h" "--height= --help"
expect "torvik --v" "--verbose --version"
expect "torvik -" "--height= --help --verbose --version --width= -V -h -v -w"
expect "torvik " "a.r32 b.RAW c.f32 tiles"
expect "torvik -h5 " "a.r32 b.RAW c.f32 tiles"
expect "torvik a.r32 " "d.png tiles"
expect "torvik a.r32 d.png " ""
expect "torvik --width=3" ""
expect "torvik -h51" ""
[ "$failures" -eq 0 ] && echo "completion ok"

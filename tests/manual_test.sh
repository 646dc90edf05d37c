#!/bin/sh
# The manual page renders without a single warning, with groff and, where
# man is installed, with man at three widths; with the source folder given,
# its DIAGNOSTICS section explains every message the program prints.
#
#   tests/manual_test.sh PAGE [SOURCE]
set -eu
page="$1"
if ! command -v groff >/dev/null; then
    echo "groff is not installed: the manual page test needs it (Debian's groff-base, which ./install-dependencies installs)"
    exit 1
fi
out="$(groff -t -ww -man -z "$page" 2>&1)"
if [ -n "$out" ]; then
    printf 'groff warns:\n%s\n' "$out"
    exit 1
fi
if command -v man >/dev/null; then
    for width in 60 80 132; do
        out="$(MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null)"
        if [ -n "$out" ]; then
            printf 'man warns at width %s:\n%s\n' "$width" "$out"
            exit 1
        fi
    done
fi
# Every section a reader looks for is there.
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "INPUT FORMAT" OUTPUT "EXIT STATUS" DIAGNOSTICS \
    EXAMPLES NOTES FILES; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" || { echo "no section $section"; exit 1; }
done
# Each error and warning of the program (its fixed text, up to the first
# conversion) and each command-line error of the option library is named
# under DIAGNOSTICS.
if [ $# -ge 2 ]; then
    src="$2"
    diagnostics="$(groff -t -man -Tascii -P-cbou -rLL=1000n "$page" | sed -n '/^DIAGNOSTICS/,/^[A-Z]/p')"
    messages="$(
        for file in "$src"/converter/*.cpp; do
            case "$file" in *_test.cpp) continue ;; esac
            grep -ohE '"\\n(ERROR|WARNING|Cannot|Error)[^"%]*' "$file" | sed 's/^"\\n//; s/\\n$//'
            sed -n 's/.*cmderror("\([^"]*\)", 0);.*/\1/p' "$file"
        done
        sed -n 's/^ *return "\(.*\)";$/\1/p' "$src/cmdline/cmdline.cpp")"
    [ "$(printf '%s\n' "$messages" | wc -l)" -ge 20 ] || { echo "found too few messages in $src"; exit 1; }
    printf '%s\n' "$messages" | sed 's/ *$//' | sort -u | while IFS= read -r message; do
        printf '%s\n' "$diagnostics" | grep -qF -- "$message" ||
            { echo "DIAGNOSTICS does not explain: $message"; exit 1; }
    done
fi
echo "manual page clean"

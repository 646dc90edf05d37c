#!/bin/sh
# The manual page renders without a single warning, with groff and, where
# man is installed, with man at three widths.
set -eu
page="$1"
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
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "INPUT FORMAT" OUTPUT "EXIT STATUS" EXAMPLES NOTES; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" || { echo "no section $section"; exit 1; }
done
echo "manual page clean"

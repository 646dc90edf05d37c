#!/usr/bin/env bash
# Runs the recipe of docs/many-tiles.md for converting a folder of tiles on
# one machine (the fenced block after <!-- recipe: batch -->, as written,
# with the built torvik first on the PATH) over six 64 x 64 tiles, one of them in a
# subfolder and one with a space in its name: a truncated tile (status 6),
# a tile in metres (4096 warnings), a tile with three values above 1, and
# three good ones. Checks that failed.txt names exactly the truncated tile
# with its status, warned.txt exactly the two that warned with their counts,
# that xargs ends with 123, that every tile but the truncated one has its
# PNG and every tile its log, also when run a second time; and that the manual's EXAMPLES show the same
# recipe, line for line.
#
#   tests/batch_recipe_test.sh BUILD   BUILD: a built folder (torvik, its
#                                      manual page, bench/make_heights)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/tests/doc_recipe.sh"
build="$(cd "$1" && pwd)"

fail() { echo "batch recipe test: $*" >&2; exit 1; }

# recipe NAME: the fenced block of docs/many-tiles.md marked NAME.
recipe() {
    doc_recipe "$root/docs/many-tiles.md" "$1" ||
        fail "no fenced block after <!-- recipe: $1 --> in docs/many-tiles.md"
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
recipe batch >"$scratch/recipe"
[ -s "$scratch/recipe" ] || fail "the recipe batch in docs/many-tiles.md is empty"

# The manual renders the same lines, indented.
groff -t -man -Tascii -P-cbou -rLL=1000n "$build/converter/torvik.1" |
    sed -n '/^EXAMPLES/,/^[A-Z]/p' >"$scratch/examples"
first="$(head -n1 "$scratch/recipe")"
indent="$(grep -m1 -F -- "$first" "$scratch/examples" | sed 's/[^ ].*//')" ||
    fail "the manual's EXAMPLES lack the batch recipe of docs/many-tiles.md (no line \"$first\")"
awk -v indent="$indent" -v first="$first" -v lines="$(wc -l <"$scratch/recipe")" '
    !started && $0 == indent first { started = 1 }
    started && n < lines { print substr($0, length(indent) + 1); n++ }' \
    "$scratch/examples" >"$scratch/manual-recipe"
diff -u "$scratch/recipe" "$scratch/manual-recipe" >&2 ||
    fail "the manual's EXAMPLES show another batch recipe than docs/many-tiles.md (diff above)"

tiles="$scratch/work/tiles"
mkdir -p "$tiles/sub"
make_heights="$build/bench/make_heights"
"$make_heights" terrain 64 1 "$tiles/a.r32"
"$make_heights" terrain 64 2 "$tiles/b c.r32"
"$make_heights" terrain 64 3 "$tiles/sub/d.r32"
"$make_heights" terrain 64 4 "$scratch/whole.r32"
head -c 16000 "$scratch/whole.r32" >"$tiles/truncated.r32"  # 4000 floats: not square
"$make_heights" metres 64 5 "$tiles/metres.r32"
"$make_heights" terrain 64 6 "$tiles/sub/three.r32"
for at in 0 100 4095; do  # 1.5, little-endian, over three of its values
    printf '\000\000\300\077' | dd of="$tiles/sub/three.r32" bs=4 seek="$at" conv=notrunc status=none
done

# Twice, so that the second run's lists replace the first's.
for run in first second; do
    status=0
    (cd "$scratch/work" && PATH="$build/converter:$PATH" sh "$scratch/recipe") || status=$?
    [ "$status" -eq 123 ] || fail "$run run: the recipe ended with status $status, not xargs's 123"
    (
        cd "$scratch/work"
        [ "$(sort failed.txt)" = "tiles/truncated.r32: status 6" ] ||
            fail "$run run: failed.txt holds $(cat failed.txt), not the truncated tile alone with status 6"
        [ "$(sort warned.txt)" = "tiles/metres.r32: 4096 warnings
tiles/sub/three.r32: 3 warnings" ] ||
            fail "$run run: warned.txt holds $(cat warned.txt), not metres.r32 with 4096 and three.r32 with 3"
        for tile in a "b c" sub/d metres sub/three; do
            [ -s "tiles/$tile.png" ] || fail "$run run: no tiles/$tile.png"
            grep -q 'Everything went OK!' "tiles/$tile.log" || fail "$run run: tiles/$tile.log does not end well"
        done
        [ ! -e tiles/truncated.png ] || fail "$run run: the truncated tile left a PNG"
        grep -q 'Image is not square' tiles/truncated.log || fail "$run run: tiles/truncated.log lacks its error"
    )
done
echo "batch recipe test ok: failed.txt names the truncated tile, warned.txt the two that warned"

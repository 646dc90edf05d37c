#!/usr/bin/env bash
# Runs scripts/mutate on a project made here: one file of two functions and
# one test that checks next() whole but never asks above() about a value at
# its limit. Of the two faults, + 1 for - 1 in next() must be caught and >
# loosened to >= in above() must survive, and be listed; the run ends with
# status 1. The committed files are what is tested: a change not committed
# to the test, which would catch the survivor, is not seen, and the work
# tree is as it was afterwards. With --lines over next() alone, the one
# fault is caught and the run ends with status 0. As root the script says
# that /dev was read-only for the builds.
#
#   tests/mutate_test.sh
set -euo pipefail
mutate="$(cd "$(dirname "$0")/.." && pwd)/scripts/mutate"
fail() { echo "mutate test: $*" >&2; exit 1; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
project="$scratch/project"
mkdir "$project"
cd "$project"

cat >CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.13)
project(fixture CXX)
add_library(lib STATIC lib.cpp)
add_executable(lib_test lib_test.cpp)
target_link_libraries(lib_test PRIVATE lib)
enable_testing()
add_test(NAME lib_test COMMAND lib_test)
EOF
cat >lib.cpp <<'EOF'
int next(int v)
{
    return v + 1;
}

int above(int v, int limit)
{
    return v > limit;
}
EOF
cat >lib_test.cpp <<'EOF'
int next(int v);
int above(int v, int limit);

int main()
{
    return next(1) == 2 && next(-1) == 0 && above(5, 3) && !above(1, 3) ? 0 : 1;
}
EOF
git init -q .
git add .
git -c user.name=test -c user.email=test@localhost commit -q -m fixture
# Not committed: this would catch the survivor.
sed -i 's/!above(1, 3)/!above(1, 3) \&\& !above(3, 3)/' lib_test.cpp
cp lib.cpp lib_test.cpp "$scratch/"

status=0
"$mutate" lib.cpp >"$scratch/out" 2>&1 || status=$?
cat "$scratch/out"
[ "$status" -eq 1 ] || fail "ended with status $status, not 1 for a survivor"
grep -qx 'mutate: 2 faults in lib.cpp at [0-9a-f]*' "$scratch/out" || fail "did not find the two faults"
grep -qx 'mutate: the work tree has changes not committed: the committed HEAD is tested, not them' \
    "$scratch/out" || fail "did not say that the change not committed is not tested"
grep -qx '\[1/2\] lib.cpp:3: + 1 for - 1: caught' "$scratch/out" || fail "did not report + 1 for - 1 caught"
grep -qx '\[2/2\] lib.cpp:8: > loosened to >=: SURVIVED' "$scratch/out" || fail "did not report > loosened to >= surviving"
grep -qx 'mutate: 1 caught, 1 survived, 0 did not build, of 2 planted' "$scratch/out" || fail "no summary"
grep -qx 'survived: lib.cpp:8: > loosened to >=' "$scratch/out" || fail "the survivor is not listed"
grep -qx '    + return v >= limit;' "$scratch/out" || fail "the survivor's line is not shown"
if [ "$(id -u)" -eq 0 ]; then
    grep -q 'as root, with /dev read-only$' "$scratch/out" || fail "as root, did not say /dev was read-only"
fi
cmp -s lib.cpp "$scratch/lib.cpp" && cmp -s lib_test.cpp "$scratch/lib_test.cpp" ||
    fail "the work tree changed"
[ "$(git status --porcelain)" = " M lib_test.cpp" ] || fail "the work tree holds: $(git status --porcelain)"

status=0
"$mutate" --lines 1-4 lib.cpp >"$scratch/out" 2>&1 || status=$?
cat "$scratch/out"
[ "$status" -eq 0 ] || fail "with --lines 1-4, ended with status $status, not 0"
grep -qx 'mutate: 1 caught, 0 survived, 0 did not build, of 1 planted' "$scratch/out" ||
    fail "with --lines 1-4, not the one fault in next() caught"
echo "mutate test ok: the survivor listed, the caught fault not, the work tree untouched"

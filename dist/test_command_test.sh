#!/usr/bin/env bash
# test_command_test.sh <source-dir> — the README's Install configure, then the test command
# (scripts/test) in the same checkout runs the tests; and the test command fails when it finds no
# test to run, whether the build holds none or none matches. The real scripts/build and
# scripts/test run in a scratch copy of the top of the source tree (CMakeLists.txt, cmake/,
# scripts/), whose components are narrowed with QUARNEL_ONLY to a one-line fixture, so that each
# configure and build takes a second or two and the real build directories stay untouched.
# scripts/deps is a stub there: the packages it would install are present, or this build would
# not exist.
set -euo pipefail
source_dir="$1"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tree="$scratch/tree"
mkdir -p "$tree/scripts" "$tree/one-test" "$tree/no-test"
cp -r "$source_dir/CMakeLists.txt" "$source_dir/cmake" "$tree/"
cp "$source_dir/scripts/build" "$source_dir/scripts/test" "$tree/scripts/"
printf '#!/bin/sh\n' >"$tree/scripts/deps"
chmod +x "$tree/scripts/deps"
# Components as the real ones declare their tests: only with BUILD_TESTING.
printf 'if(BUILD_TESTING)\n  add_test(NAME one_test COMMAND true)\nendif()\n' >"$tree/one-test/CMakeLists.txt"
: >"$tree/no-test/CMakeLists.txt"

# The configure command of the README's Install section, as written there.
install_configure="$(sed -n '/^## Install/,/^## /s/^    \(cmake -S .*\)$/\1/p' "$source_dir/README.md" | head -n 1)"
echo "== README Install: $install_configure"
if [[ "$install_configure" != *"-DBUILD_TESTING=OFF"* ]]; then
  fail "no configure with -DBUILD_TESTING=OFF in the README's Install section"
fi
read -ra install_words <<<"$install_configure"

# <what> | <component built> | <arguments to scripts/test> | <status: 0 or fail> | <line of its output>
cases=(
  "Install, then the test command|one-test||0|100% tests passed, 0 tests failed out of 1"
  "a build without tests|no-test||fail|No tests were found"
  "no test matches|one-test|-R no-such-test|fail|No tests were found"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what component args want_status want_line <<<"$c"
  echo "== $what"
  rm -rf "$tree/build"
  if ! out="$(cd "$tree" && "${install_words[@]}" -DQUARNEL_ONLY="$component" 2>&1)"; then
    fail "$what: the Install configure failed: $out"
    continue
  fi
  read -ra test_args <<<"$args"
  status=0
  out="$("$tree/scripts/test" ${test_args[@]+"${test_args[@]}"} 2>&1)" || status=$?
  if [ "$want_status" = 0 ] && [ "$status" -ne 0 ]; then
    fail "$what: scripts/test ended with status $status: $out"
  elif [ "$want_status" = fail ] && [ "$status" -eq 0 ]; then
    fail "$what: scripts/test reported success: $out"
  elif ! grep -qF -- "$want_line" <<<"$out"; then
    fail "$what: no '$want_line' in: $out"
  else
    echo "status $status: $want_line"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "test_command_test: ok"

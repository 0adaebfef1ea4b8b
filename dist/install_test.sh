#!/usr/bin/env bash
# install_test.sh <build-dir> <configured-prefix> <source-dir> — installs the build into scratch
# DESTDIRs, once with the prefix the build was configured with and once with
# -DCMAKE_INSTALL_PREFIX=/usr (as a packager does), and checks that the unit's ExecStart= names the
# installed binary, that the unit and the D-Bus policy lie where systemd and the system bus read
# them (as their pkg-config files say), that what Documentation= names is installed, that the unit
# allows the descriptors of 1,000 connected clusters and restarts nothing that a restart cannot
# mend, and, where systemd-analyze exists, that the unit verifies and its exposure stays at 5.0 or
# below. Then it configures the sources with -DBUILD_TESTING=OFF, the test packages hidden from
# CMake (configure only: a build would double the test's time), and checks that only the service
# and the libraries it links would be compiled.
set -euo pipefail
build="$1"
configured_prefix="$2"
source_dir="$3"
max_exposure=5.0
# 1,000 connected clusters at 5 descriptors each, beside the 1,024 a service has by default.
min_nofile=$((1000 * 5 + 1024))
# No usable host identifier (or a broken invariant); the dynamic loader found no vendor library.
no_restart_statuses="2 127"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

pc_var() {  # <module> <variable> <fallback>
  local v=""
  if command -v pkg-config >/dev/null; then v="$(pkg-config --variable="$2" "$1" 2>/dev/null || true)"; fi
  echo "${v:-$3}"
}
unit_dir="$(pc_var systemd systemdsystemunitdir /usr/lib/systemd/system)"
policy_dir="$(pc_var dbus-1 datadir /usr/share)/dbus-1/system.d"

check_tree() {  # <name> <destdir> <prefix>
  local name="$1" dest="$2" prefix="$3"
  local unit="$dest$unit_dir/quarnel-dbus.service"
  local binary="$prefix/sbin/quarnel-dbus"
  echo "== $name: prefix $prefix"
  [ -x "$dest$binary" ] || fail "$name: no executable $binary"
  [ -f "$dest$policy_dir/io.corvane.Quarnel1.conf" ] || fail "$name: no policy in $policy_dir"
  if [ ! -f "$unit" ]; then
    fail "$name: no unit in $unit_dir"
    return
  fi
  local exec doc
  exec="$(sed -n 's/^ExecStart=//p' "$unit")"
  [ "$exec" = "$binary" ] || fail "$name: ExecStart=$exec, installed binary $binary"
  doc="$(sed -n 's|^Documentation=file://||p' "$unit")"
  [ -n "$doc" ] && [ -f "$dest$doc" ] || fail "$name: Documentation= names '$doc', which is not installed"
  local nofile prevent st
  nofile="$(sed -n 's/^LimitNOFILE=//p' "$unit")"
  if ! [[ "$nofile" =~ ^[0-9]+$ ]] || [ "$nofile" -lt "$min_nofile" ]; then
    fail "$name: LimitNOFILE='$nofile', want at least $min_nofile"
  fi
  prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$unit" | tr '\n' ' ') "
  for st in $no_restart_statuses; do
    [[ "$prevent" == *" $st "* ]] || fail "$name: RestartPreventExitStatus= lacks $st"
  done
  local stray
  stray="$(cd "$dest" && find . -type f | grep -v -e "^\.$prefix/" -e "^\.$unit_dir/" -e "^\.$policy_dir/" || true)"
  [ -z "$stray" ] || fail "$name: installed outside the prefix and the two service directories: $stray"

  if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not found: verify and security checks skipped"
    return
  fi
  # systemd-analyze looks for ExecStart= on the host: a copy of the unit that points into the
  # scratch tree verifies the installed binary.
  mkdir -p "$dest.check"
  sed "s|^ExecStart=|ExecStart=$dest|" "$unit" >"$dest.check/quarnel-dbus.service"
  local out
  if ! out="$(systemd-analyze verify "$dest.check/quarnel-dbus.service" 2>&1)"; then
    fail "$name: systemd-analyze verify: $out"
  elif grep -q quarnel-dbus <<<"$out"; then
    fail "$name: systemd-analyze verify warns: $out"
  fi
  local exposure
  exposure="$(systemd-analyze security --offline=true "$dest.check/quarnel-dbus.service" 2>&1 |
    sed -n 's/.*Overall exposure level for quarnel-dbus.service: \([0-9.]*\).*/\1/p')"
  echo "exposure: ${exposure:-?}"
  if [ -z "$exposure" ]; then
    fail "$name: no exposure from systemd-analyze security"
  elif ! awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
    fail "$name: exposure $exposure above $max_exposure"
  fi
}

DESTDIR="$scratch/default" cmake --install "$build" >/dev/null
check_tree default "$scratch/default" "$configured_prefix"
DESTDIR="$scratch/usr" cmake -DCMAKE_INSTALL_PREFIX=/usr -P "$build/cmake_install.cmake" >/dev/null
check_tree usr "$scratch/usr" /usr

echo "== BUILD_TESTING=OFF without the test packages"
notest="$scratch/notest"
generator="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")"
if ! out="$(cmake -S "$source_dir" -B "$notest" ${generator:+-G "$generator"} -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_GMock=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON 2>&1)"; then
  fail "BUILD_TESTING=OFF: configure failed: $out"
else
  compiled="$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$notest/compile_commands.json")"
  grep -qx "$source_dir/src/main.cpp" <<<"$compiled" || fail "BUILD_TESTING=OFF: the service is not built"
  not_service="$(grep -v -e "^$source_dir/src/" -e "^$source_dir/platform/juq/src/" <<<"$compiled" || true)"
  test_only="$(grep -E -e '_(test|bench|fuzz)\.cpp$' -e '/testing/' <<<"$compiled" || true)"
  [ -z "$not_service$test_only" ] || fail "BUILD_TESTING=OFF compiles more than the service: $not_service $test_only"
fi

[ "$failures" -eq 0 ] || exit 1
echo "install_test: ok"

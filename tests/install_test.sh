#!/bin/sh
# An install stays where it is told. From one build: into two prefixes and under a DESTDIR,
# every path the install manifest lists lies under the prefix (under DESTDIR, as the prefix
# will be), the manifest lists every file the install wrote, the files a client and a user
# need are there, the pkg-config files and the user unit name that prefix, and systemd reads
# the installed unit. An install by a user who is not root into a folder of theirs succeeds (as
# nobody when the test runs as root). GM_SYSTEMD_USER_UNIT_DIR puts the unit elsewhere.
#
#   install_test.sh CMAKE BUILD_DIR VERIFY_UNIT_SCRIPT
set -eu
cmake=$1 build=$2 verify=$3
work=$(mktemp -d)
manifest="$build/install_manifest.txt"
cleanup() {
  [ -e "$manifest" ] && chown "$(id -u):$(id -g)" "$manifest" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }

expected="bin/glyphmill
libexec/glyphmill/glyphmill-worker
libexec/glyphmill/glyphmill-parser
lib/libGlyphmillAccess.so
lib/libGlyphmillPlatform.so
include/glyphmill/client/glyphmill.h
include/glyphmill/platform/value/value.h
lib/cmake/Glyphmill/GlyphmillConfig.cmake
lib/pkgconfig/glyphmill-access.pc
lib/pkgconfig/glyphmill-platform.pc
lib/systemd/user/glyphmill-worker.service
share/doc/glyphmill/answers.md
share/doc/glyphmill/example/font_info.cpp
share/doc/glyphmill/example/CMakeLists.txt
share/man/man1/glyphmill.1
share/man/man8/glyphmill-worker.8
share/bash-completion/completions/glyphmill
share/zsh/site-functions/_glyphmill"

# check ROOT PREFIX: the install that just ran put the files of PREFIX under ROOT (ROOT is
# PREFIX, or DESTDIR followed by it).
check() {
  root=$1 prefix=$2
  [ -s "$manifest" ] || fail "no install manifest"
  while IFS= read -r path; do
    case "$path" in
      "$prefix"/*) ;;
      *) fail "installed outside $prefix: $path" ;;
    esac
    [ -e "$root${path#"$prefix"}" ] || [ -L "$root${path#"$prefix"}" ] ||
      fail "listed, not there: $path"
  done <"$manifest"
  (cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/found"
  sed "s|^$prefix/||" "$manifest" | sort >"$work/listed"
  cmp -s "$work/found" "$work/listed" ||
    { diff "$work/listed" "$work/found"; fail "files not in the manifest"; }
  printf '%s\n' "$expected" | while IFS= read -r file; do
    [ -e "$root/$file" ] || fail "missing: $file"
  done
  unit="$root/lib/systemd/user/glyphmill-worker.service"
  grep -qx "ExecStart=$prefix/libexec/glyphmill/glyphmill-worker --foreground" "$unit" ||
    fail "the unit names another worker: $(grep ExecStart "$unit")"
  grep -qx "prefix=$prefix" "$root/lib/pkgconfig/glyphmill-access.pc" ||
    fail "the pkg-config file names another prefix"
  [ -x "$root/libexec/glyphmill/glyphmill-worker" ] || fail "the worker is not executable"
}

for name in one two; do
  "$cmake" --install "$build" --prefix "$work/$name" >/dev/null
  check "$work/$name" "$work/$name"
done
"$verify" "$work/two/lib/systemd/user/glyphmill-worker.service"

# Staged: the paths are those of the configured prefix, the files under DESTDIR.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$work/stage" "$cmake" --install "$build" >/dev/null
check "$work/stage$configured" "$configured"
outside=$(find "$work/stage" ! -type d | grep -v "^$work/stage$configured/" || true)
[ -z "$outside" ] || fail "staged outside the prefix: $outside"

# The unit elsewhere, still naming the worker of the prefix.
"$cmake" -DCMAKE_INSTALL_PREFIX="$work/three" \
  -DGM_UNIT_SOURCE="$(dirname "$verify")/glyphmill-worker.service.in" \
  -DGM_UNIT_DIR="$work/units" -DGM_WORKER_INSTALL_DIR=libexec/glyphmill \
  -P "$(dirname "$verify")/install_unit.cmake" >/dev/null
grep -qx "ExecStart=$work/three/libexec/glyphmill/glyphmill-worker --foreground" \
  "$work/units/glyphmill-worker.service" ||
  fail "GM_SYSTEMD_USER_UNIT_DIR: the unit is not where it was told, or names another worker"

# Not root: the user's own prefix (and the manifest in the build folder, which is theirs).
if [ "$(id -u)" = 0 ]; then
  if command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
    mkdir "$work/user"
    chown nobody "$work/user"
    chmod 755 "$work"
    : >"$manifest"
    chown nobody "$manifest"
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
      "$cmake" --install "$build" --prefix "$work/user" >"$work/user.log" 2>&1 ||
        { cat "$work/user.log"; fail "an install as nobody failed"; }
    check "$work/user" "$work/user"
  else
    echo "no setpriv or no user nobody: the install as a user who is not root is not tried"
  fi
fi
echo "installs stay under their prefixes"

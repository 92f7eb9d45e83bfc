#!/bin/sh
# Installs the client libraries into a temporary prefix, builds a program outside the tree
# against them twice (CMake's find_package, then pkg-config) and the example program installed
# with the documentation, and runs all three against a scripted worker on a private runtime
# directory, which is ended by its process id.
#
#   package_test.sh CMAKE BUILD_DIR OUTSIDE_SOURCE_DIR WORKER CXX "EXTRA_FLAGS"
set -eu
cmake=$1 build=$2 outside=$3 worker=$4 cxx=$5 flags=$6
work=$(mktemp -d)
worker_pid=
cleanup() {
  if [ -n "$worker_pid" ]; then
    kill "$worker_pid" 2>/dev/null || true
    wait "$worker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

echo "== find_package"
"$cmake" -S "$outside" -B "$work/cmake-build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log"
"$cmake" --build "$work/cmake-build" >"$work/build.log"

echo "== the installed example"
example="$prefix/share/doc/glyphmill/example"
"$cmake" -S "$example" -B "$work/example-build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/example-configure.log"
"$cmake" --build "$work/example-build" >"$work/example-build.log"

echo "== pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
pkg-config --exists --print-errors glyphmill-access
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags "$outside/outside.cpp" -o "$work/outside-pc" \
  $(pkg-config --cflags --libs glyphmill-access) \
  -Wl,-rpath,"$prefix/lib"

# Both programs must load the installed libraries, not the tree's.
for program in "$work/cmake-build/outside" "$work/outside-pc"; do
  if ! ldd "$program" | grep -q "$prefix/lib/libGlyphmillAccess.so"; then
    echo "$program does not load the installed libGlyphmillAccess"
    exit 1
  fi
done

export GLYPHMILL_RUNTIME_DIR="$work/run"
mkdir -m 0700 "$GLYPHMILL_RUNTIME_DIR"
mkfifo "$work/ready"
"$worker" >"$work/ready" &
worker_pid=$!
read -r line <"$work/ready"
[ "$line" = ready ] || { echo "the scripted worker did not start"; exit 1; }

"$work/cmake-build/outside"
"$work/outside-pc"
# The scripted worker answers a file with {"answer": its URL}.
answer=$("$work/example-build/font_info" "$outside/outside.cpp")
echo "$answer"
case "$answer" in
  *"answer"*"file://"*"/outside.cpp"*) ;;
  *) echo "the example program printed no answer"; exit 1 ;;
esac
echo "the three programs were answered"

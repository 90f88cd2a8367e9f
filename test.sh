#!/usr/bin/env bash
# Builds everything (Debug, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# every test through CTest. Installs missing Debian packages first. A compiler cache
# (ccache, kept in ~/.cache/ccache) makes a rebuild of unchanged sources cheap; its paths
# are taken relative to the checkout, so clones in other folders share it.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install_deps.sh
build=build/debug
# Line tables are all the sanitizers' reports need; full debug information would double
# the size of every object and the time of every link. lld links the large test programs
# several times faster than the default linker.
options=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
if command -v ld.lld >/dev/null; then
  for kind in EXE SHARED MODULE; do options+=("-DCMAKE_${kind}_LINKER_FLAGS=-fuse-ld=lld"); done
fi
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

start=$(date +%s)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON "${options[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
built=$(date +%s)
# CTest starts the tests it knows to take longest first, from the times of its earlier runs
# in this build folder; a new checkout starts from those of a run kept beside the tests.
costs=$build/Testing/Temporary/CTestCostData.txt
if [[ ! -f $costs ]]; then
  mkdir -p "$(dirname "$costs")" && cp tests/ctest_costs.txt "$costs"
fi
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?
tested=$(date +%s)
echo "test.sh: building took $((built - start)) s, testing $((tested - built)) s"
exit $status

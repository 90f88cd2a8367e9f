#!/usr/bin/env bash
# Builds everything (Debug, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# every test through CTest. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install_deps.sh
build=build/debug
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"

#!/usr/bin/env bash
# Builds the broker (Release) and runs it in the foreground on port 6015 with the sample
# settings of sample/. Ctrl-C (or SIGTERM) stops it in order. Installs missing Debian
# packages first. Extra arguments go to the broker (e.g. -NOMSG).
set -euo pipefail
cd "$(dirname "$0")"

scripts/install_deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qelbroker

# The broker reads its settings from its own folder and writes trace/ there.
program_folder="$build/apps/qelbroker"
cp sample/qelserver.ini "$program_folder/"
echo "qelbroker on port 6015; logs in $program_folder/trace/ (Ctrl-C stops it)"
exec "$program_folder/qelbroker" -PORT 6015 "$@"

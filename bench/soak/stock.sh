#!/usr/bin/env bash
# The 200-client stock load of bench/stock_driver.cpp with its per-second invariant
# monitor, each run on a fresh sample database: the invariants must hold in every run.
#   bench/soak/stock.sh [runs, default 2] [clients, default 200] [seconds, default 240]
source "$(dirname "$0")/lib.sh"
runs="${1:-2}"
clients="${2:-200}"
seconds="${3:-240}"
soak_build
folder="$soak_work/stock"
failed=0
for run in $(seq 1 "$runs"); do
  soak_install "$folder"
  port=$((16000 + RANDOM % 500 * 8))
  soak_start "$folder" "$port"
  output="$soak_work/stock-run-$run.txt"
  status=0
  "${soak_pin[@]}" "$stock_driver" "$port" "$clients" "$seconds" >"$output" || status=$?
  soak_stop "$folder"
  echo "run $run: $(grep -E 'calls in' "$output" | tail -1)"
  echo "run $run: $(grep -E 'acknowledged live orders' "$output" | tail -1)"
  grep -E 'BROKEN|BELOW ZERO|unexpected' "$output" | head -5 || true
  echo "run $run: $(tail -1 "$output")"
  [ "$status" -eq 0 ] || failed=$((failed + 1))
done
echo "$runs runs, $failed with a broken invariant"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# System calls and context switches per second of an idle broker: its master and each of
# its worker processes apart, counted by the kernel (perf stat on raw_syscalls:sys_enter)
# over the same window. Start the broker, make a few calls so that workers run, let it
# rest, then run this with the master's process id. Each process should stay under one
# system call per second when nothing calls it.
#
#   bench/idle_syscalls.sh MASTER_PID [seconds, default 20]
set -euo pipefail
master=${1:?usage: $0 MASTER_PID [seconds]}
seconds=${2:-20}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pids=("$master" $(pgrep -P "$master" || true))
for pid in "${pids[@]}"; do
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$pid" -o "$out/$pid" -- sleep "$seconds" &
done
wait
for pid in "${pids[@]}"; do
  role=worker
  [ "$pid" = "$master" ] && role=master
  calls=$(awk -F, '/raw_syscalls/ {print $1}' "$out/$pid")
  switches=$(awk -F, '/context-switches/ {print $1}' "$out/$pid")
  awk -v r="$role" -v p="$pid" -v c="$calls" -v s="$switches" -v t="$seconds" \
    'BEGIN { if (c ~ /^[0-9]+$/) printf "%-6s pid=%-8s syscalls/s=%6.2f switches/s=%6.2f\n", r, p, c / t, s / t;
             else printf "%-6s pid=%-8s ended during the window\n", r, p }'
done

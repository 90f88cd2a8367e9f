#!/usr/bin/env bash
# 25,000 connections that never send a package, held past the broker's silent-connection
# limit (60 s) while one client calls every 100 ms: the broker must go on answering, close
# the silent ones and never spin.
#   bench/soak/silent.sh [connections, default 25000] [seconds held, default 75]
source "$(dirname "$0")/lib.sh"
connections="${1:-25000}"
seconds="${2:-75}"
# As high as this machine lets: where the hard limit stays below the count, the broker
# meets more connections than it has descriptors (it must refuse the rest cleanly) and the
# clients spread theirs over several processes.
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
per_process=$(( $(ulimit -n) - 200 ))
echo "descriptor limit $(ulimit -n) for the broker and each client process"
soak_build
folder="$soak_work/silent"
soak_install "$folder"
port=$((28000 + RANDOM % 500 * 8))
soak_start "$folder" "$port"
pid=$(cat "$folder/pid")
# The broker's descriptors and CPU share every 5 s while the connections are held.
(
  for _ in $(seq 1 $((seconds / 5 + 2))); do
    sleep 5
    kill -0 "$pid" 2>/dev/null || break
    echo "broker: $(ls /proc/"$pid"/fd 2>/dev/null | wc -l) descriptors, $(ps -o %cpu= -p "$pid") % CPU"
  done
) &
watcher=$!
status=0
holders=()
left=$connections
while [ "$left" -gt "$per_process" ]; do
  "${soak_pin[@]}" "$soak_driver" silent "$port" "$per_process" "$seconds" 0 &
  holders+=($!)
  left=$((left - per_process))
done
"${soak_pin[@]}" "$soak_driver" silent "$port" "$left" "$seconds" 1 || status=$?
for holder in "${holders[@]+"${holders[@]}"}"; do wait "$holder" || true; done
wait "$watcher" 2>/dev/null || true
cpu_ticks() { awk '{ print $14 + $15 }' /proc/"$pid"/stat; }
before=$(cpu_ticks)
sleep 5
echo "broker after the connections went: $(( ($(cpu_ticks) - before) * 100 / $(getconf CLK_TCK) / 5 )) % CPU over 5 s"
grep -rhoE 'CONNECTION_[A-Z_]+' "$folder"/trace 2>/dev/null | sort | uniq -c | head -10 || true
soak_stop "$folder"
exit $status

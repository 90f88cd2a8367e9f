#!/usr/bin/env bash
# SIGKILL cycles of a broker under writing clients, with the change log on: afterwards the
# day files must hold every committed change once and nothing that rolled back, checked
# against the database and against what the clients were answered.
#   bench/soak/sigkill.sh [cycles, default 20] [clients, default 24]
source "$(dirname "$0")/lib.sh"
cycles="${1:-20}"
clients="${2:-24}"
soak_build
folder="$soak_work/killed"
# Changes are logged for replication where counters serve several databases.
soak_install "$folder" "RangeMax=2"
port=$((24000 + RANDOM % 500 * 8))
acks="$soak_work/acknowledged"
: >"$acks"
"${soak_pin[@]}" "$soak_driver" writes "$port" "$clients" $((cycles * 30 + 60)) "$acks" &
writers=$!
for cycle in $(seq 1 "$cycles"); do
  soak_start "$folder" "$port"
  # Killed once it is answering writes again (its first connections can take seconds),
  # at a random moment after that.
  acknowledged=$(wc -l <"$acks")
  for _ in $(seq 1 600); do
    [ "$(wc -l <"$acks")" -ge $((acknowledged + 20)) ] && break
    sleep 0.1
  done
  sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  pid=$(cat "$folder/pid")
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  echo "cycle $cycle: killed; $(wc -l <"$acks") acknowledged writes so far"
done
kill "$writers" 2>/dev/null || true
wait "$writers" 2>/dev/null || true
# The next start settles what the kills left; then the check reads through it.
soak_start "$folder" "$port"
sleep 1
status=0
"$soak_driver" check "$port" "$folder" "$acks" || status=$?
soak_stop "$folder"
grep -rh CRITICAL "$folder"/trace 2>/dev/null | head -5 || true
exit $status

#!/usr/bin/env bash
# Soak of the worker processes (not part of CI): the broker in multi-process mode with the
# sample application, 64 clients calling it in loops while worker processes are killed
# at random. Every call must be answered, with its result or with the error of a call
# whose worker died ("Remote Call Error:"), none may hang (each call is bounded by
# `timeout`), and after the broker's stop no worker process and no descriptor of the
# master may be left over.
#   bench/worker_soak.sh [build folder, default build/debug] [seconds, default 60] [clients, default 64]
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/debug}"
seconds="${2:-60}"
clients="${3:-64}"
for program in apps/qelbroker/qelbroker apps/qelcall/qelcall apps/qelmkdb/qelmkdb sample/sample.qel; do
  [ -e "$build/$program" ] || { echo "missing $build/$program: build qelbroker qelcall qelmkdb sample_library" >&2; exit 2; }
done

folder="$(mktemp -d /tmp/qelworkersoak.XXXXXX)"
export XDG_RUNTIME_DIR="$folder/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cp "$build/apps/qelbroker/qelbroker" "$build/apps/qelcall/qelcall" "$build/sample/sample.qel" \
   "$build/sample/castelwyn.qel" "$folder/"
cp "$build"/src/foundation/libqelbrokerbridge.so "$folder/" 2>/dev/null || true
sed 's/^multi_process_mode=.*/multi_process_mode=2/; s/^HTTP=.*/HTTP=0/' sample/qelserver.ini > "$folder/qelserver.ini"
mkdir -m 700 "$folder/data" "$folder/calls"
"$build/apps/qelmkdb/qelmkdb" "$folder/data/sample.fdb" sample/schema.sql >/dev/null 2>&1
(umask 077 && printf '[DataSources]\nsample="%s",DBTYPE=FIREBIRD\n' "$folder/data/sample.fdb" > "$folder/qeldatasources.ini")

port=$((20000 + RANDOM % 20000))
QEL_LISTEN_ADDRESS=127.0.0.1 "$folder/qelbroker" -PORT "$port" -NOMSG 2>"$folder/stderr.txt" &
master=$!
for _ in $(seq 300); do
  "$folder/qelcall" "127.0.0.1:$port" sample.customers.get ID=2 >/dev/null 2>&1 && break
  sleep 0.1
done
descriptors_before=$(ls /proc/$master/fd | wc -l)
workers_at_start=$(pgrep -P "$master" | wc -l)

end=$((SECONDS + seconds))
client() {
  local n=$1 calls=0 answered=0 failed=0 hung=0 other=0
  while [ $SECONDS -lt $end ]; do
    calls=$((calls + 1))
    timeout 120 "$folder/qelcall" "127.0.0.1:$port" sample.customers.get "ID=$((1 + RANDOM % 3))" \
      >"$folder/calls/$n.out" 2>"$folder/calls/$n.err"
    case $? in
      0) answered=$((answered + 1)) ;;
      124) hung=$((hung + 1)) ;;
      *) if grep -q "Remote Call Error:" "$folder/calls/$n.err"; then failed=$((failed + 1));
           grep -a -m1 "Remote Call Error:" "$folder/calls/$n.err" >> "$folder/calls/$n.texts";
         else other=$((other + 1)); cp "$folder/calls/$n.err" "$folder/calls/$n.other.$calls"; fi ;;
    esac
  done
  echo "$calls $answered $failed $hung $other" > "$folder/calls/$n.sum"
}
for n in $(seq "$clients"); do client "$n" & done

kills=0
while [ $SECONDS -lt $end ]; do
  sleep "0.$((2 + RANDOM % 8))"
  workers=($(pgrep -P "$master"))
  if [ ${#workers[@]} -gt 0 ]; then
    kill -9 "${workers[RANDOM % ${#workers[@]}]}" 2>/dev/null && kills=$((kills + 1))
  fi
done
wait $(jobs -p | grep -v "^$master$") 2>/dev/null
sleep 1
descriptors_after=$(ls /proc/$master/fd | wc -l)
workers_before_stop=$(pgrep -P "$master" | tr '\n' ' ')
workers_at_end=$(echo $workers_before_stop | wc -w)
kill -TERM "$master"
wait "$master"
exit_code=$?
sleep 1
left=""
for pid in $workers_before_stop; do [ -d "/proc/$pid" ] && left="$left $pid"; done

read -r calls answered failed hung other < <(cat "$folder"/calls/*.sum | awk '{c+=$1;a+=$2;f+=$3;h+=$4;o+=$5} END {print c,a,f,h,o}')
echo "clients=$clients seconds=$seconds workers killed=$kills"
echo "calls=$calls answered=$answered worker-died errors=$failed hung=$hung other errors=$other"
echo "master descriptors: $descriptors_before before ($workers_at_start workers), $descriptors_after after ($workers_at_end workers); exit code $exit_code"
echo "workers left after the stop:${left:- none}"
echo "errors by text:"
cat "$folder"/calls/*.texts 2>/dev/null | tr -d '\r' | sort | uniq -c | sort -rn
status=0
[ "$hung" -eq 0 ] && [ "$other" -eq 0 ] && [ -z "$left" ] && [ "$exit_code" -eq 0 ] || status=1
# Each live worker holds a few of the master's descriptors (its pipe, its process handle).
[ "$descriptors_after" -le $((descriptors_before + 4 * (workers_at_end - workers_at_start) + 8)) ] || status=1
if [ $status -eq 0 ]; then rm -rf "$folder"; echo PASSED; else echo "FAILED (kept $folder)"; fi
exit $status

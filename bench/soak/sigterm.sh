#!/usr/bin/env bash
# SIGTERM cycles of a broker under load while a second broker of the same user serves its
# own clients: each stop must end within the broker's shutdown bound, and the second
# broker's calls per second during the stops are printed beside those without.
#   bench/soak/sigterm.sh [cycles, default 30] [seconds of load before each stop, default 4]
source "$(dirname "$0")/lib.sh"
cycles="${1:-30}"
load_seconds="${2:-4}"
bound_ms=20000  # the broker's own shutdown limit
soak_build
stopped="$soak_work/stopped"
steady="$soak_work/steady"
soak_install "$stopped"
soak_install "$steady"
port_a=$((20000 + RANDOM % 500 * 8))
port_b=$((port_a + 4))
soak_start "$steady" "$port_b"
# The steady broker's clients run through every cycle, with time to spare.
windows="$soak_work/stop-windows"
rates="$soak_work/steady-rates"
: >"$windows"
"${soak_pin[@]}" "$soak_driver" rate "$port_b" 8 $((cycles * (load_seconds + 25) + 30)) 20 >"$rates" &
steady_driver=$!
sleep 10  # a baseline before the first stop

worst=0
hung=0
for cycle in $(seq 1 "$cycles"); do
  soak_start "$stopped" "$port_a"
  "${soak_pin[@]}" "$soak_driver" rate "$port_a" 16 $((load_seconds + 30)) 50 >/dev/null &
  load=$!
  sleep "$load_seconds"
  pid=$(cat "$stopped/pid")
  sent=$(date +%s%3N)
  kill -TERM "$pid"
  took=$(soak_wait_end "$pid" "$bound_ms")
  echo "$sent $(date +%s%3N)" >>"$windows"
  kill "$load" 2>/dev/null || true
  wait "$load" 2>/dev/null || true
  if [ "$took" = hung ]; then
    hung=$((hung + 1))
    echo "cycle $cycle: no end within $bound_ms ms (killed)"
  else
    [ "$took" -gt "$worst" ] && worst=$took
    echo "cycle $cycle: ended $took ms after SIGTERM"
  fi
  sleep 2  # time without a stop between the cycles
done
kill "$steady_driver" 2>/dev/null || true
wait "$steady_driver" 2>/dev/null || true
soak_stop "$steady"

echo "$cycles SIGTERMs under load: $hung beyond $bound_ms ms; slowest end $worst ms"
# Each second of the steady broker's clients is "during a stop" when it overlaps a window
# from a SIGTERM to the end of that broker.
awk -v windows="$windows" '
  BEGIN { n = 0; while ((getline line < windows) > 0) { split(line, w, " "); from[n] = w[1]; to[n] = w[2]; n++ } }
  $1 ~ /^[0-9]+$/ && NF == 2 {
    end = $1; start = end - 1000; inside = 0
    for (i = 0; i < n; i++) if (start < to[i] && end > from[i]) inside = 1
    if (inside) { s_in += $2; c_in++; if (min_in == "" || $2 < min_in) min_in = $2 }
    else { s_out += $2; c_out++ }
  }
  END {
    printf "second broker: %.0f calls/s without a stop (%d s), %.0f calls/s during the stops (%d s, lowest %d)\n",
      c_out ? s_out / c_out : 0, c_out, c_in ? s_in / c_in : 0, c_in, min_in
  }' "$rates"
[ "$hung" -eq 0 ]

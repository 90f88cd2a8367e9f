# Shared by the soak runs (sourced): the release build with the drivers, and brokers
# installed from the built sample, each in a folder of its own as run.sh places one
# beside the program, and started pinned to the cores the runs may use.
#   SOAK_WORK   where the brokers' folders go (default /tmp/qel-soak-<uid>)
#   SOAK_PIN    the CPU list every program of a run is pinned to (default 2-7)
#   SOAK_BUILD  the build folder (default build/release); SOAK_NO_BUILD=1 uses it as it is
set -euo pipefail

soak_source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
soak_build_dir="$(cd "$soak_source" && mkdir -p "${SOAK_BUILD:-build/release}" && cd "${SOAK_BUILD:-build/release}" && pwd)"
soak_work="${SOAK_WORK:-/tmp/qel-soak-$(id -u)}"
soak_pin=(taskset -c "${SOAK_PIN:-2-7}")
soak_driver="$soak_build_dir/bench/soak_driver"
stock_driver="$soak_build_dir/bench/stock_driver"

soak_build() {
  [ "${SOAK_NO_BUILD:-0}" = 1 ] && return 0
  cmake -S "$soak_source" -B "$soak_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=ON >/dev/null
  "${soak_pin[@]}" cmake --build "$soak_build_dir" -j2 \
    --target qelbroker qelbrokerbridge qelmkdb sample_library stock_driver soak_driver >/dev/null
}

# soak_install <folder> [settings lines appended to the sample's]
soak_install() {
  local folder="$1"
  shift
  rm -rf "$folder"
  mkdir -p -m 700 "$folder/data"
  local program_folder="$soak_build_dir/apps/qelbroker"
  for file in "$program_folder"/qelbroker "$program_folder"/*.so; do
    cp "$file" "$folder/"  # a copy: a later build must not change a running broker
  done
  cp "$soak_source/sample/qelserver.ini" "$soak_source/sample/qelODataGateway.conf" "$folder/"
  # The soaks call the sample's methods without a login, which its shipped settings refuse.
  sed -i 's/^anonymous_methods=.*$/anonymous_methods=sample.*/' "$folder/qelserver.ini"
  local line
  for line in "$@"; do printf '%s\n' "$line" >>"$folder/qelserver.ini"; done
  cp "$soak_build_dir/sample/sample.qel" "$soak_build_dir/sample/castelwyn.qel" "$folder/"
  "$soak_build_dir/apps/qelmkdb/qelmkdb" "$folder/data/sample.fdb" "$soak_source/sample/schema.sql" >/dev/null
  (umask 077 && printf '[DataSources]\nsample="%s",DBTYPE=FIREBIRD,USER=SYSDBA\n' \
    "$folder/data/sample.fdb" >"$folder/qeldatasources.ini")
}

# How many times the broker of the folder has logged the text.
soak_count() {
  { grep -rh -- "$2" "$1/trace" 2>/dev/null || true; } | wc -l
}

# soak_start <folder> <port> [VAR=value...]: starts the broker in the background (its id
# in <folder>/pid) and waits, at most 60 s, for its BROKER_STARTED line.
soak_start() {
  local folder="$1" port="$2"
  shift 2
  local before
  before=$(soak_count "$folder" BROKER_STARTED)
  (
    cd "$folder"
    export QEL_LISTEN_ADDRESS=127.0.0.1
    exec env "$@" "${soak_pin[@]}" ./qelbroker -PORT "$port" -NOMSG 2>>stderr.txt >>stdout.txt
  ) &
  echo $! >"$folder/pid"
  local waited=0
  while [ "$(soak_count "$folder" BROKER_STARTED)" -le "$before" ]; do
    if ! kill -0 "$(cat "$folder/pid")" 2>/dev/null || [ $waited -ge 600 ]; then
      echo "broker in $folder did not start; stderr:" >&2
      tail -5 "$folder/stderr.txt" >&2 || true
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# soak_wait_end <pid> <bound ms>: waits for the process to end; prints the milliseconds
# it took, or "hung" (and kills it) past the bound.
soak_wait_end() {
  local pid="$1" bound="$2" start now
  start=$(date +%s%3N)
  while kill -0 "$pid" 2>/dev/null; do
    now=$(date +%s%3N)
    if [ $((now - start)) -gt "$bound" ]; then
      kill -9 "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo hung
      return 0
    fi
    sleep 0.02
  done
  wait "$pid" 2>/dev/null || true
  echo $(($(date +%s%3N) - start))
}

# Stops the broker of the folder (SIGTERM, then SIGKILL after 30 s).
soak_stop() {
  local pid
  pid=$(cat "$1/pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || return 0
  soak_wait_end "$pid" 30000 >/dev/null
}

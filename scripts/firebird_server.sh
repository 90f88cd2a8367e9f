#!/usr/bin/env bash
# Starts and stops a private Firebird server on loopback for the tests that reach a
# database through a server. The Debian server package would start a system service with
# a password of its own, so its files are unpacked instead (download and extract, nothing
# installed) and the server runs in the foreground of a private root: its own
# firebird.conf (loopback address and port), its own security database whose SYSDBA
# password this script sets, its own lock folder. The engine and client library come from
# the packages that scripts/install_deps.sh installs.
#
#   firebird_server.sh start DIR [PORT]   prints "127.0.0.1/PORT"; DIR/port and
#                                         DIR/password tell the tests where to connect
#   firebird_server.sh stop DIR           stops the server by its process id
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR [PORT]" >&2; exit 2; }

engine_dir=""
for d in /usr/lib/x86_64-linux-gnu/firebird/3.0 /usr/lib/firebird/3.0; do
  [ -f "$d/plugins/libEngine12.so" ] && engine_dir=$d && break
done

stop_server() {
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/server.pid"
  fi
}

# The server binary, unpacked once per DIR from the distribution's package.
unpack_server() {
  local unpacked="$dir/package"
  [ -x "$unpacked/usr/sbin/firebird" ] && return
  mkdir -p "$dir/download" "$unpacked"
  (cd "$dir/download" && rm -f ./*.deb && apt-get download firebird3.0-server >/dev/null 2>&1) || {
    echo "cannot download firebird3.0-server" >&2; exit 1; }
  dpkg-deb -x "$dir"/download/firebird3.0-server_*.deb "$unpacked"
}

free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

case "$cmd" in
  start)
    [ -n "$engine_dir" ] || { echo "Firebird engine not installed (scripts/install_deps.sh)" >&2; exit 1; }
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_server
    unpack_server
    root="$dir/root"
    rm -rf "$root"
    mkdir -p "$root/lock" "$dir/data"
    for item in plugins intl lib UDF firebird.msg plugins.conf; do
      [ -e "$engine_dir/$item" ] && ln -s "$engine_dir/$item" "$root/$item"
    done
    port=$(free_port "${3:-30515}")
    password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    cat > "$root/firebird.conf" <<CONF
RemoteBindAddress = 127.0.0.1
RemoteServicePort = $port
SecurityDatabase = $root/security3.fdb
AuthServer = Srp
UserManager = Srp
ServerMode = Super
CONF
    : > "$root/databases.conf"
    # The security database, made embedded under the server's own settings.
    export FIREBIRD="$root" FIREBIRD_LOCK="$root/lock"
    printf "create database '%s' user 'SYSDBA';\ncommit;\n" "$root/security3.fdb" |
      isql-fb -q >/dev/null
    printf "create user SYSDBA password '%s' using plugin Srp;\ncommit;\n" "$password" |
      isql-fb -q -user SYSDBA "$root/security3.fdb" >/dev/null
    "$dir/package/usr/sbin/firebird" -p "$port" >"$dir/server.log" 2>&1 &
    echo $! > "$dir/server.pid"
    for _ in $(seq 1 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      sleep 0.1
    done
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || {
      echo "server did not start:" >&2; cat "$dir/server.log" >&2; stop_server; exit 1; }
    umask 077
    echo "$port" > "$dir/port"
    echo "$password" > "$dir/password"
    echo "127.0.0.1/$port"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    stop_server
    rm -rf "$dir/root" "$dir/data" "$dir/port" "$dir/password"
    ;;
  *)
    echo "usage: $0 start|stop DIR [PORT]" >&2
    exit 2
    ;;
esac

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
#   firebird_server.sh kill DIR           ends the server with SIGKILL, keeping its files
#   firebird_server.sh resume DIR         starts the server again on the same files, port
#                                         and password (after kill)
#   firebird_server.sh unpack DIR         only unpacks the server program and prints its
#                                         path (for a broker that starts its own server)
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|kill|resume|unpack DIR [PORT]" >&2; exit 2; }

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

# The server binary, unpacked once per DIR from the distribution's package (or once into
# QEL_FB_SERVER_PACKAGE, which several DIRs then share).
package="${QEL_FB_SERVER_PACKAGE:-$dir/package}"
unpack_server() {
  mkdir -p "$(dirname "$package")"
  (
    flock 9
    [ -x "$package/usr/sbin/firebird" ] && exit 0
    mkdir -p "$package.download" "$package"
    (cd "$package.download" && rm -f ./*.deb && apt-get download firebird3.0-server >/dev/null 2>&1) || {
      echo "cannot download firebird3.0-server" >&2; exit 1; }
    dpkg-deb -x "$package".download/firebird3.0-server_*.deb "$package"
  ) 9>"$package.lock"
}

# Runs the server of DIR's root on PORT in the background and waits until it listens;
# fails (server stopped, its logs on stderr) when it does not within 30 s.
run_server() {
  local port=$1 root="$dir/root"
  export FIREBIRD="$root" FIREBIRD_LOCK="$root/lock"
  # The port and address come from its firebird.conf: "-p" would listen on every address.
  "$package/usr/sbin/firebird" >>"$dir/server.log" 2>&1 8>&- &
  echo $! > "$dir/server.pid"
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
    sleep 0.1
  done
  # Listening, and by this server: one that lost the port to another has ended.
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
    echo "server did not start on port $port:" >&2
    cat "$dir/server.log" >&2
    [ -f "$root/firebird.log" ] && tail -n 20 "$root/firebird.log" >&2
    stop_server
    return 1
  fi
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
    # Servers of test programs running side by side: the port is chosen and taken under
    # one lock, from a random start below the range of outgoing connections' local ports,
    # so that two never pick the same one.
    exec 8>"$package.ports.lock"
    flock 8
    port=$(free_port "${3:-$((20000 + RANDOM % 12000))}")
    # Letters first: a data-source entry reads an unquoted value as one name.
    password=qel$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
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
    : > "$dir/server.log"
    # A port that is free when chosen can still be taken before the server binds it (an
    # outgoing connection's local port): then the next one is tried.
    for attempt in 1 2 3; do
      sed -i "s/^RemoteServicePort = .*/RemoteServicePort = $port/" "$root/firebird.conf"
      run_server "$port" && break
      [ "$attempt" = 3 ] && exit 1
      port=$(free_port $((port + 1)))
    done
    flock -u 8
    umask 077
    echo "$port" > "$dir/port"
    echo "$password" > "$dir/password"
    echo "127.0.0.1/$port"
    ;;
  kill)
    dir=$(cd "$dir" && pwd)
    if [ -f "$dir/server.pid" ]; then
      pid=$(cat "$dir/server.pid")
      kill -9 "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      rm -f "$dir/server.pid"
    fi
    ;;
  resume)
    dir=$(cd "$dir" && pwd)
    [ -f "$dir/port" ] || { echo "no server was started in $dir" >&2; exit 1; }
    stop_server
    run_server "$(cat "$dir/port")" || exit 1
    ;;
  unpack)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    package="${QEL_FB_SERVER_PACKAGE:-$dir/package}"
    unpack_server
    echo "$package/usr/sbin/firebird"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    stop_server
    rm -rf "$dir/root" "$dir/data" "$dir/port" "$dir/password"
    ;;
  *)
    echo "usage: $0 start|stop|kill|resume|unpack DIR [PORT]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Starts and stops a private PostgreSQL cluster on loopback for the tests of the ODBC back
# end: initdb in a folder of its own, a free port on 127.0.0.1, its socket in its own
# folder, password logins only (a random password for the user "qel"), and an ODBC data
# source "qeltest" over the psqlODBC driver in DIR/odbc.ini (point ODBCINI at it). As root
# the cluster belongs to, and the server runs as, the unprivileged "postgres" account.
#
#   pg_test_server.sh start DIR   prints the port; DIR/port, DIR/password, DIR/odbc.ini
#                                 tell the tests where to connect
#   pg_test_server.sh stop DIR    stops the server by its process id and removes the cluster
#   pg_test_server.sh pause DIR   stops the server, keeping its cluster and port
#   pg_test_server.sh resume DIR  starts a paused server again
#   pg_test_server.sh restart DIR pg_ctl restart -m fast: the sessions are cut and the
#                                 server is back when the command returns
#
# QEL_PG_MAX_CONNECTIONS sets the server's max_connections (default 200), QEL_PG_TEST_PORT
# its port (default: a free one the system picks). With
# QEL_PG_TEMPLATE naming a folder, the cluster is made there once (initdb is most of
# the start's time) and each start copies it.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

bin=""
for d in /usr/lib/postgresql/*/bin; do
  [ -x "$d/initdb" ] && bin=$d
done
driver=""
for f in /usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so /usr/lib/odbc/psqlodbca.so \
         /usr/lib/*/odbc/psqlodbca.so; do
  [ -f "$f" ] && driver=$f && break
done

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop_server() {
  [ -f "$dir/cluster" ] || return 0
  local cluster
  cluster=$(cat "$dir/cluster")
  if [ -f "$cluster/data/postmaster.pid" ]; then
    local pid
    pid=$(head -1 "$cluster/data/postmaster.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -INT "$pid" 2>/dev/null || true   # fast shutdown
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  case "$cluster" in
    */qel-pg.*) rm -rf "$cluster" ;;
  esac
  rm -f "$dir/cluster"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

case "$cmd" in
  start)
    [ -n "$bin" ] || { echo "PostgreSQL server not installed (scripts/install_deps.sh)" >&2; exit 1; }
    [ -n "$driver" ] || { echo "psqlODBC not installed (scripts/install_deps.sh)" >&2; exit 1; }
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_server
    # The cluster lives outside DIR, whose parents the server's account may not enter.
    cluster=$(mktemp -d "${TMPDIR:-/tmp}/qel-pg.XXXXXX")
    echo "$cluster" > "$dir/cluster"
    umask 077
    make_cluster() {  # $1: the folder that gets data/ and password
      local target=$1 password
      password=qel$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
      printf '%s\n' "$password" > "$target/pwfile"
      [ "$(id -u)" -eq 0 ] && chown -R postgres "$target"
      as_owner "$bin/initdb" -D "$target/data" -U qel --pwfile="$target/pwfile" \
        --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$target/initdb.log" 2>&1 || {
        cat "$target/initdb.log" >&2; return 1; }
      mv "$target/pwfile" "$target/password"
    }
    if [ -n "${QEL_PG_TEMPLATE:-}" ]; then
      mkdir -p "$QEL_PG_TEMPLATE"
      chmod 711 "$QEL_PG_TEMPLATE"
      (
        flock 9
        if [ ! -f "$QEL_PG_TEMPLATE/cluster/password" ]; then
          rm -rf "$QEL_PG_TEMPLATE/cluster"
          mkdir -p "$QEL_PG_TEMPLATE/cluster"
          make_cluster "$QEL_PG_TEMPLATE/cluster"
        fi
      ) 9>"$QEL_PG_TEMPLATE/lock"
      cp -a "$QEL_PG_TEMPLATE/cluster/data" "$cluster/data"
      cp "$QEL_PG_TEMPLATE/cluster/password" "$cluster/password"
      [ "$(id -u)" -eq 0 ] && chown -R postgres "$cluster"
    else
      make_cluster "$cluster"
    fi
    password=$(cat "$cluster/password")
    rm -f "$cluster/data/postmaster.pid"
    cat >> "$cluster/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$cluster'
max_connections = ${QEL_PG_MAX_CONNECTIONS:-200}
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
    [ "$(id -u)" -eq 0 ] && chown postgres "$cluster/data/postgresql.conf"
    # A free port can be taken by another process before the server binds it: the start
    # is tried again on a new port (the last "port" line of the file is the one in force).
    started=""
    for attempt in 1 2 3 4 5; do
      port=${QEL_PG_TEST_PORT:-$(free_port)}
      echo "port = $port" >> "$cluster/data/postgresql.conf"
      log="$cluster/server.log"
      [ -f "$log" ] && : > "$log"  # this attempt's lines only
      if as_owner "$bin/pg_ctl" -D "$cluster/data" -l "$log" -w -t 60 start >/dev/null; then
        started=1
        break
      fi
      grep -q "could not bind" "$log" 2>/dev/null || break
      rm -f "$cluster/data/postmaster.pid"
    done
    [ -n "$started" ] || { cat "$log" >&2; stop_server; exit 1; }
    PGPASSWORD=$password "$bin/createdb" -h 127.0.0.1 -p "$port" -U qel qeltest 2>/dev/null || true
    echo "$port" > "$dir/port"
    printf '%s\n' "$password" > "$dir/password"
    cat > "$dir/odbc.ini" <<INI
[qeltest]
Driver = $driver
Servername = 127.0.0.1
Port = $port
Database = qeltest
Username = qel
INI
    echo "$port"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    dir=$(cd "$dir" && pwd)
    stop_server
    rm -f "$dir/port" "$dir/password" "$dir/odbc.ini"
    ;;
  pause)
    # The server stops (fast: its sessions are cut) and keeps its cluster and port.
    dir=$(cd "$dir" && pwd)
    as_owner "$bin/pg_ctl" -D "$(cat "$dir/cluster")/data" -m fast -w -t 60 stop >/dev/null
    ;;
  resume)
    dir=$(cd "$dir" && pwd)
    cluster=$(cat "$dir/cluster")
    as_owner "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w -t 60 start >/dev/null
    ;;
  restart)
    dir=$(cd "$dir" && pwd)
    cluster=$(cat "$dir/cluster")
    as_owner "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -m fast -w -t 60 restart >/dev/null
    ;;
  *)
    echo "usage: $0 start|stop|pause|resume|restart DIR" >&2
    exit 2
    ;;
esac

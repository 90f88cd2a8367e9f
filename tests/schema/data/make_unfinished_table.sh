#!/bin/bash
# Makes unfinished_table.fdb.gz: the sample's database with a qelsys_upd that a killed
# commit left in the catalogue without its record format. Firebird leaves such a table now
# and then when a process is killed while it commits a CREATE TABLE, mostly after earlier
# kills on the same file, so this kills isql over and over until one appears.
# Usage: make_unfinished_table.sh QELMKDB SCHEMA_SQL OUTPUT_GZ
set -eu
mkdb=$1 schema=$2 output=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$mkdb" "$work/x.fdb" "$schema" > /dev/null
printf 'create table qelsys_upd(scriptname varchar(50));\ncommit;\n' > "$work/create.sql"
ask() { isql-fb -q -user SYSDBA "$work/x.fdb" | grep -v '=\|COUNT\|^$' | tr -d ' \n'; }
for attempt in $(seq 1 2000); do
  isql-fb -q -user SYSDBA "$work/x.fdb" -i "$work/create.sql" > /dev/null 2>&1 &
  pid=$!
  sleep "0.$(printf '%03d' $((RANDOM % 140)))"
  kill -9 "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  listed=$(echo "select count(*) from rdb\$relations where rdb\$relation_name='QELSYS_UPD';" | ask)
  unfinished=$(echo "select count(*) from rdb\$relations where rdb\$format is null;" | ask)
  if [ "$listed$unfinished" = 11 ]; then
    gzip -9 -c "$work/x.fdb" > "$output"
    echo "made after $attempt kills"
    exit 0
  fi
  if [ "$listed" = 1 ]; then
    printf 'drop table qelsys_upd;\ncommit;\n' | isql-fb -q -user SYSDBA "$work/x.fdb"
  fi
done
echo "no unfinished table after $attempt kills" >&2
exit 1

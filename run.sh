#!/usr/bin/env bash
# Builds the broker (Release) and runs it in the foreground with the sample application:
# on the first run it makes, beside the program, the sample's embedded Firebird database
# (data/sample.fdb, from sample/schema.sql), "qeldatasources.ini" naming it as the data
# sources "sample" and "castelwyn", and the sample's security items (a signing key, groups, an access list
# and the users "admin", "vendas" and "guard" with random passwords, which it prints once
# and keeps in the owner-only file "sample_users.txt" there, the guard's login also in
# "qelguard_login.ini"); every run puts the sample's interface
# libraries (sample.qel built from sample/library, castelwyn.qel, its security methods,
# from sample/security), settings and universe documents (mdmeta/) there. Later runs find
# the database and the users as they left them. Each start brings the sample database to
# the sample's dictionary (sample.dbd, built from sample/dictionary) with the dictionary
# tool qeldbd.
# Ctrl-C (or SIGTERM) stops the broker in order. Installs missing Debian packages first.
#   ./run.sh [-PORT p] [other broker arguments]   (port 6015 unless given; the last wins)
set -euo pipefail
cd "$(dirname "$0")"

port=6015
passed=()
while [ $# -gt 0 ]; do
  if [ "${1^^}" = "-PORT" ] && [ $# -ge 2 ]; then
    port="$2"
    shift 2
  else
    passed+=("$1")
    shift
  fi
done
case "$port" in
  ''|*[!0-9]*) echo "run.sh: -PORT needs a number, not '$port'" >&2; exit 2 ;;
esac

scripts/install_deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qelbroker qelguard qelcall qelcontrol qelmkdb qelmkusers \
  qeltlcheck qelupdate qeldbd sample_library sample_dictionary

# The broker reads its settings, libraries and data sources from its own folder and
# writes trace/ there.
program_folder="$(cd "$build/apps/qelbroker" && pwd)"
cp sample/qelserver.ini sample/qelODataGateway.conf "$program_folder/"
cp "$build/sample/sample.qel" "$build/sample/castelwyn.qel" "$program_folder/"
# The sample's methods that are not scripts: its extension library and JavaScript module.
cp "$build/sample/libsample.so" "$build/sample/sample.jsdemo.js" "$program_folder/"
# The sample's web application and help pages (files/web-apps and doc beside the program).
mkdir -p "$program_folder/files"
rm -rf "$program_folder/files/web-apps" "$program_folder/doc"
cp -r sample/web-apps "$program_folder/files/web-apps"
cp -r sample/doc "$program_folder/doc"
# The sample's universe documents (the multidimensional model's "mdmeta" folder): the
# shipped ones are put back, documents written there since through qelsystem.mdmeta.write
# under other names stay.
mkdir -p "$program_folder/mdmeta"
cp sample/mdmeta/* "$program_folder/mdmeta/"
# The guard runs from the broker's folder (README: running the broker under the guard).
cp --remove-destination "$build/apps/qelguard/qelguard" "$program_folder/"
# The client finds the method's parameter types in the library beside it.
cp "$build/sample/sample.qel" "$build/sample/castelwyn.qel" "$build/apps/qelcall/"

mkdir -p -m 700 "$program_folder/data"
"$build/apps/qelmkdb/qelmkdb" "$program_folder/data/sample.fdb" sample/schema.sql
users="$program_folder/sample_users.txt"
"$build/apps/qelmkusers/qelmkusers" "$program_folder/data/sample.fdb" "$users" sample/library
sources="$program_folder/qeldatasources.ini"
if [ ! -f "$sources" ]; then
  (umask 077 && printf '[DataSources]\nsample="%s",DBTYPE=FIREBIRD,USER=SYSDBA\n' \
    "$program_folder/data/sample.fdb" > "$sources")
fi
# "castelwyn", the application's own data source (its universe castelwyn.mdu reads it, and
# it is the default of counters and events), is the sample database too.
if ! grep -qi '^castelwyn=' "$sources"; then
  printf 'castelwyn="%s",DBTYPE=FIREBIRD,USER=SYSDBA\n' "$program_folder/data/sample.fdb" >> "$sources"
fi
chmod 600 "$sources"

# The sample's dictionary and the dictionary tool: every start brings the sample database
# to the dictionary (a second start finds nothing to do).
cp "$build/sample/sample.dbd" "$program_folder/"
cp --remove-destination "$build/apps/qeldbd/qeldbd" "$program_folder/"
"$program_folder/qeldbd" evolve sample ||
  echo "run.sh: the sample database was not brought to sample.dbd (see $program_folder/trace/)" >&2

echo "qelbroker on port $port with the sample application; logs in $program_folder/trace/"
echo "try: $build/apps/qelcall/qelcall 127.0.0.1:$port sample.customers.list"
echo "     (as a user: -U vendas -P <password>; the users' passwords are in $users)"
echo "(Ctrl-C stops it; to run it under the guard instead: cd $program_folder && ./qelguard guard $port)"
exec "$program_folder/qelbroker" -PORT "$port" "${passed[@]+"${passed[@]}"}"

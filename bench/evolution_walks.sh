#!/usr/bin/env bash
# Long random walks over versions of the sample's dictionary (not part of CI, which runs a
# few fixed seeds): the schema tests' walks on Firebird and PostgreSQL with more walks,
# each checked against a fresh evolve of its version after every run. Prints the walks
# run and the test's verdict per back end.
#   bench/evolution_walks.sh [walks, default 500] [versions per walk, default 10]
#                            [first seed, default 1000] [build folder, default build/debug]
set -uo pipefail
cd "$(dirname "$0")/.."
walks="${1:-500}"
steps="${2:-10}"
seed="${3:-1000}"
build="${4:-build/debug}"
program="$build/tests/schema/schema_tests"
[ -x "$program" ] || { echo "missing $program: build schema_tests" >&2; exit 2; }
status=0
for backend in Firebird Postgres; do
  start=$(date +%s)
  if QEL_EVOLUTION_WALKS="$walks" QEL_EVOLUTION_STEPS="$steps" QEL_EVOLUTION_SEED="$seed" \
      "$program" --gtest_filter="EvolutionWalk${backend}Test.*" > "/tmp/evolution_walks_$backend.log" 2>&1; then
    verdict="0 differences"
  else
    verdict="differences (see /tmp/evolution_walks_$backend.log)"
    status=1
  fi
  echo "$backend: $walks walks of $steps versions from seed $seed, $(( $(date +%s) - start )) s: $verdict"
done
exit $status

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev libzip-dev
  libgmp-dev nettle-dev lld
  libboost-dev libssl-dev openssl zlib1g-dev libcurl4-openssl-dev libxml2-utils curl python3
  libstb-dev libgif-dev libmarkdown2-dev chromium
  firebird3.0-server-core libfbclient2 firebird-dev firebird3.0-utils
  libpam0g-dev libpam-wrapper
  unixodbc unixodbc-dev odbc-postgresql postgresql postgresql-client libpq-dev tdsodbc
  nodejs pgbouncer
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

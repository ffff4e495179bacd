#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libyaml-dev libre2-dev libfmt-dev libcurl4-openssl-dev libarchive-dev zlib1g-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev
  python3 python3-pytest python3-pytest-xdist python3-yaml faketime libfaketime cron prometheus-node-exporter
  util-linux iproute2 dpkg-dev apt-utils gnupg openssl ca-certificates
  postgresql-15 locales wget curl acl attr time
  debhelper fakeroot lintian bash-completion man-db
  libexpat1-dev libssl-dev age radosgw ceph-mon ceph-osd s3cmd
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

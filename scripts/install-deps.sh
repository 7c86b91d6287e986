#!/usr/bin/env bash
# Installs every Debian package the build, the daemons and the tests need.
# Safe to run again; needs root (or sudo) and no standard input.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libxml2-dev libcups2-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev
  ghostscript libgs-dev  # the kit server links the interpreter itself
  cups cups-client cups-daemon cups-ipp-utils cups-filters
  libsystemd-dev  # the billing popup reaches the desktop's notification service through sd-bus
  util-linux iproute2 bsdutils procps curl busybox
  dbus-daemon     # the tests give their desktop user a session bus of its own
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The document kit runs the interpreter under this account: no login, no
# home, a group of its own.
if ! getent passwd quorixkit >/dev/null; then
  $SUDO useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin quorixkit
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null

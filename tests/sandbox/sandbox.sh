#!/usr/bin/env bash
# Runs one command as root inside a private sandbox: its own mount, network,
# pid and host-name namespaces, a new root built from read-only binds of the
# system folders, and fresh tmpfs over /tmp, /run, /dev, /Applications and
# /var/spool/cups. The daemons use their real paths there without touching
# the host, and whatever the command leaves running dies with the sandbox.
#
#   sandbox.sh [--bind DIR]... [--syslog-sink PROGRAM] -- COMMAND [ARG]...
#
# Each --bind DIR is made visible read-write at the same path inside.
# Inside, /dev/log is a capturing system-log socket whose lines land in
# $QX_SYSLOG_FILE, and /etc/hosts is a private copy that tests may rewrite.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
binds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bind) binds+=("$(cd "$2" && pwd)"); shift 2 ;;
    --syslog-sink) export QX_SYSLOG_SINK=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: sandbox.sh [--bind DIR]... -- COMMAND [ARG]..." >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "sandbox.sh: the test sandbox needs root" >&2; exit 2; }
binds+=("$here")
export QX_SANDBOX_BINDS
QX_SANDBOX_BINDS=$(printf '%s\n' "${binds[@]}")
exec unshare --mount --net --pid --uts --ipc --fork --kill-child "$here/sandbox-init.sh" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds the three daemons and the billing popup,
# installs the daemons under /usr/local/sbin (their systemd units under
# /usr/local/lib/systemd) and the popup in /Applications/Quorix, and starts
# the daemons: as systemd services where systemd runs, else directly (each
# detaches itself; a running one is left as it is).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "$0 installs under /usr/local and starts root daemons: run it as root (or with sudo)" >&2
  exit 1
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORIX_BUILD:-$top/build}

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix /usr/local
if [ -d /run/systemd/system ]; then
  # A systemd machine: the units installed above run the daemons.
  systemctl daemon-reload
  systemctl enable --now quorixtracking.service quorixhttp.service quorixagent.service
  systemctl --no-pager --lines=0 status quorixtracking.service quorixhttp.service quorixagent.service || true
else
  # No service manager: each daemon detaches itself (a running one is kept).
  for program in quorixtracking quorixhttp quorixagent; do
    /usr/local/sbin/$program
  done
  sleep 1
  for program in quorixtracking quorixhttp quorixagent; do
    if [ -f /tmp/$program.lock ] && kill -0 "$(head -n1 /tmp/$program.lock)" 2>/dev/null; then
      echo "$program running, pid $(head -n1 /tmp/$program.lock)"
    else
      echo "$program is not running; see the system log" >&2
    fi
  done
fi

# What would keep the daemons from logging or from billing the right user.
"$top/scripts/check-setup.sh" || true

cat <<'NEXT'

Next: README.md, "Getting started": make or pick a CUPS queue, track it,
print a test page and point the client at your tracking server. The local
web service answers on http://127.0.0.1:9091/; the logs are under "Quorix
Tracking", "Quorix Http", "Quorix Agent" and "Quorix Billing Popup"
(journalctl -t 'Quorix Agent', or /var/log/syslog with rsyslog).
The billing popup shows job notices to the user at the console; it needs a
desktop session with a notification service.
NEXT

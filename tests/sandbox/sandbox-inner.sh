#!/usr/bin/env bash
# Runs inside the new root, as PID 1: starts the system-log sink, then the
# command, and passes on its exit status.
cd /
export QX_SYSLOG_FILE=/run/sbx/syslog.log
export TMPDIR=/tmp
sink=${QX_SYSLOG_SINK:-}
if [ -n "$sink" ] && [ -x "$sink" ]; then
  "$sink" /dev/log "$QX_SYSLOG_FILE" &
  for _ in $(seq 1 500); do [ -S /dev/log ] && break; sleep 0.01; done
fi
# bash reaps every child it is given, so daemons orphaned by the command do
# not linger as zombies while it runs.
"$@"
exit $?

#!/usr/bin/env bash
# Says what on this machine keeps the daemons from logging or from billing
# the right user; changes nothing. scripts/run.sh runs it after the install;
# run it again (as root) after changing CUPS's configuration or queues.
# Exit status 0 when nothing was found, 1 otherwise.
set -uo pipefail
cups_files=${CUPS_SERVERROOT:-/etc/cups}/cups-files.conf
found=0
warn() { found=1; printf 'warning: %s\n' "$@" >&2; }

# The daemons write every line to the system log through /dev/log; without a
# log daemon listening there, every line is lost without a word.
if [ ! -S /dev/log ]; then
  warn "no system log daemon listens on /dev/log: every line of the Quorix daemons is lost." \
       "  Install one: apt-get install rsyslog (the lines then go to /var/log/syslog)," \
       "  or run the machine under systemd, whose journald reads /dev/log (journalctl -t 'Quorix Tracking')."
fi

# CUPS shows a job's owner and name to root only when root is in its
# SystemGroup (Debian's cups-files.conf says "SystemGroup root lpadmin").
if [ -f "$cups_files" ] &&
   ! grep -Eq '^[[:space:]]*SystemGroup([[:space:]].*)?[[:space:]]root([[:space:]]|$)' "$cups_files"; then
  warn "$cups_files leaves root out of SystemGroup: activity documents will lack user and document names." \
       "  Add root (for instance 'SystemGroup root lpadmin') and restart CUPS (service cups restart)."
fi

# A queue that does not authenticate job submission takes the user name a
# client sends (lp -U anyone): that name is billed. CUPS reports how a queue
# authenticates print jobs in its uri-authentication-supported attribute.
if command -v lpstat >/dev/null && lpstat -r >/dev/null 2>&1; then
  while IFS= read -r queue; do
    [ -n "$queue" ] || continue
    auth=$(ipptool -T 10 -tv "ipp://localhost/printers/$queue" get-printer-attributes.test 2>/dev/null |
           sed -n 's/^[[:space:]]*uri-authentication-supported ([^)]*) = //p' | head -n1)
    if [ -z "$auth" ]; then
      warn "could not ask CUPS how queue $queue authenticates its jobs (is cups-ipp-utils installed?)"
    elif [ "$auth" = requesting-user-name ] || [ "$auth" = none ]; then
      warn "queue $queue does not authenticate who prints: a client can bill any user name (lp -U)." \
           "  Make CUPS authenticate job submission: lpadmin -p $queue -o printer-op-policy=authenticated" \
           "  (README.md, \"Who is billed\")."
    fi
  done < <(lpstat -e 2>/dev/null)
fi
exit $found

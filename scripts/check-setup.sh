#!/usr/bin/env bash
# Says what on this machine keeps the daemons from running, logging or
# billing the right user; changes nothing. scripts/run.sh runs it after the install;
# run it again (as root) after changing CUPS's configuration or queues.
# Exit status 0 when nothing was found, 1 otherwise.
set -uo pipefail
cups_files=${CUPS_SERVERROOT:-/etc/cups}/cups-files.conf
cupsd_conf=${CUPS_SERVERROOT:-/etc/cups}/cupsd.conf
found=0
warn() { found=1; printf 'warning: %s\n' "$@" >&2; }

# The daemons write every line to the system log through /dev/log; without a
# log daemon listening there, every line is lost without a word.
# Without systemd, Debian's rsyslog package has no init script to start it.
if [ ! -S /dev/log ]; then
  if command -v rsyslogd >/dev/null; then
    start_log="rsyslog is installed but does not run: start it with 'rsyslogd' (without systemd nothing starts it"
    start_log="$start_log at boot: add it to what starts the machine), or 'systemctl start rsyslog' under systemd."
  else
    start_log="Install one: apt-get install rsyslog (the lines then go to /var/log/syslog); without systemd"
    start_log="$start_log nothing starts it: start it with 'rsyslogd' (and at every boot)."
  fi
  warn "no system log daemon listens on /dev/log: every line of the Quorix daemons is lost." \
       "  $start_log" \
       "  Or run the machine under systemd, whose journald reads /dev/log (journalctl -t 'Quorix Tracking')."
fi

# The scheduler: without it no job is tracked, and quorixtracking takes the
# jobs it finds once CUPS is back.
scheduler_runs=0
if ! command -v lpstat >/dev/null; then
  warn "lpstat is missing: CUPS is not installed (apt-get install cups)."
elif [ "$(lpstat -r 2>/dev/null)" = "scheduler is running" ]; then
  scheduler_runs=1
else
  warn "the CUPS scheduler is not running: no print job is tracked." \
       "  Start it: systemctl start cups under systemd, else service cups start (or cupsd)."
fi

# The three daemons, as the README finds them: each holds its lock file,
# whose first line is its process id, and runs the installed program in this
# mount namespace.
if [ "$(id -u)" -ne 0 ]; then
  warn "run as root to check that quorixtracking, quorixhttp and quorixagent run (their lock files are root's)."
else
  for program in quorixtracking quorixhttp quorixagent; do
    pid=$(head -n1 "/tmp/$program.lock" 2>/dev/null || true)
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
    if [ -z "$pid" ] || [ "${exe% (deleted)}" != "/usr/local/sbin/$program" ] ||
       ! [ "/proc/$pid/ns/mnt" -ef /proc/self/ns/mnt ]; then
      if [ -d /run/systemd/system ]; then how="systemctl start $program"; else how="/usr/local/sbin/$program"; fi
      warn "$program does not run: start it ($how) and see its log lines for why it stopped."
    fi
  done
fi

# quorixtracking learns how jobs ended from its own subscription to CUPS's
# job events. Where the scheduler's default policy lets Cancel-Subscription
# through without authentication, CUPS believes any requesting user name:
# any local user can cancel the subscription (quorixtracking then makes a
# new one and logs it; the ends of jobs purged meanwhile are lost). Debian's
# stock policy "default" is such a policy.
if [ -f "$cupsd_conf" ]; then
  policy=$(awk 'tolower($1) == "defaultpolicy" { name = $2 } END { print name }' "$cupsd_conf")
  policy=${policy:-default}
  # The Limit that names Cancel-Subscription, else the policy's Limit All:
  # "open" unless it has an AuthType other than None and a Require line.
  verdict=$(awk -v want="$policy" '
    function word(text) { sub(/>$/, "", text); return tolower(text) }
    tolower($1) == "<policy" { inPolicy = (word($2) == tolower(want)); next }
    tolower($1) == "</policy>" { inPolicy = 0; next }
    !inPolicy { next }
    tolower($1) == "<limit" {
      kind = ""
      for (i = 2; i <= NF; i++) {
        op = word($i)
        if (op == "cancel-subscription") kind = "named"
        else if (op == "all" && kind == "") kind = "all"
      }
      auth = 0; require = 0; inLimit = 1; next
    }
    tolower($1) == "</limit>" {
      if (kind != "") verdict[kind] = (auth && require) ? "closed" : "open"
      inLimit = 0; next
    }
    inLimit && tolower($1) == "authtype" && tolower($2) != "none" { auth = 1 }
    inLimit && tolower($1) == "require" { require = 1 }
    END { if ("named" in verdict) print verdict["named"]; else if ("all" in verdict) print verdict["all"]; else print "open" }
  ' "$cupsd_conf")
  if [ "$verdict" = open ]; then
    warn "CUPS policy $policy ($cupsd_conf) lets any local user cancel the job events subscription of" \
         "  quorixtracking (Cancel-Subscription is not authenticated, so CUPS believes any requesting user name)." \
         "  quorixtracking makes a new one and logs it, but the ends of jobs CUPS purges meanwhile are lost." \
         "  Add 'AuthType Default' to the <Limit ... Cancel-Subscription ...> of policy $policy and restart CUPS."
  fi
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
if [ "$scheduler_runs" = 1 ]; then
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

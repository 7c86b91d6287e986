#!/usr/bin/env bash
# Starts a private CUPS scheduler inside a test sandbox (never on the host):
# it listens on 127.0.0.1:631, [::1]:631 and /run/cups/cups.sock, spools to
# /var/spool/cups, and gets one queue per argument, each printing to
# file:///dev/null so that its jobs really complete.
#
#   start-cupsd.sh [QUEUE[:raw|:pdf|:ps|:duplex|:mono|:colorpdf|:pxl]]...
#
# raw (the default) has no driver; pdf uses the Generic PDF PPD; ps the
# Generic PostScript driver (filters run, so job sheets are counted).
# Driver queues made from the PPDs Debian ships: duplex is the Generic
# PostScript driver with its duplexer installed, mono the (monochrome)
# LaserJet PCL driver, colorpdf a colour PDF printer (HP Color LaserJet
# CM3530), pxl the colour PCL-XL driver.
# QX_CUPS_DIRTY_CLEAN sets DirtyCleanInterval (default 30, as on a stock system).
# QX_CUPS_MAX_JOBS sets MaxJobs (default 500, as on a stock system).
# QX_CUPS_ACCESS_LOG_LEVEL sets AccessLogLevel (default actions; "all" logs
# every request, Get-Jobs included).
set -eu
if [ ! -f /run/sbx/hosts ]; then
  echo "start-cupsd.sh: refusing to run outside a test sandbox" >&2
  exit 2
fi
C=/run/cupsd-sbx
mkdir -p $C/etc/ppd $C/etc/ssl $C/cache $C/log /run/cups
chgrp lp /var/spool/cups && chmod 0710 /var/spool/cups
mkdir -p /var/spool/cups/tmp && chgrp lp /var/spool/cups/tmp && chmod 1770 /var/spool/cups/tmp
# QX_CUPS_FAILING_BACKEND=1 adds the device "failing:/", whose backend
# always fails (CUPS then aborts the job, as ErrorPolicy says): the
# scheduler's programs come from a folder of links to the system's own.
serverbin=""
if [ "${QX_CUPS_FAILING_BACKEND:-}" = 1 ]; then
  mkdir -p $C/bin/backend
  for d in /usr/lib/cups/*; do
    [ "$(basename "$d")" = backend ] || ln -sfn "$d" $C/bin/
  done
  for b in /usr/lib/cups/backend/*; do ln -sfn "$b" $C/bin/backend/; done
  printf '#!/bin/sh\n[ $# -eq 0 ] && echo '"'"'direct failing "Unknown" "Always fails"'"'"'\n[ $# -eq 0 ] || exit 1\n' \
    > $C/bin/backend/failing
  chmod 0755 $C/bin/backend/failing
  serverbin="ServerBin $C/bin"
fi
# QX_CUPS_AUTHENTICATED_POLICY=1 adds Debian's stock policy "authenticated"
# (job submission needs an authenticated user: on the local socket, peer
# credentials) for queues made with -o printer-op-policy=authenticated.
authType=None
authenticatedPolicy=""
if [ "${QX_CUPS_AUTHENTICATED_POLICY:-}" = 1 ]; then
  authType=Basic
  authenticatedPolicy="<Policy authenticated>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Create-Job Print-Job Print-URI Validate-Job>
    AuthType Default
    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document>
    AuthType Default
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Cancel-Job CUPS-Authenticate-Job>
    AuthType Default
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>"
fi
cat > $C/etc/cups-files.conf <<CONF
ServerRoot $C/etc
RequestRoot /var/spool/cups
TempDir /var/spool/cups/tmp
CacheDir $C/cache
StateDir /run/cups
AccessLog $C/log/access_log
ErrorLog $C/log/error_log
PageLog $C/log/page_log
LogFileGroup root
SystemGroup root
User lp
Group lp
FileDevice Yes
Printcap $C/printcap
$serverbin
CONF
cat > $C/etc/cupsd.conf <<CONF
LogLevel info
MaxLogSize 0
Listen 127.0.0.1:631
Listen [::1]:631
Listen /run/cups/cups.sock
Browsing No
BrowseLocalProtocols none
DefaultAuthType $authType
WebInterface No
ErrorPolicy abort-job
JobKillDelay 1
DirtyCleanInterval ${QX_CUPS_DIRTY_CLEAN:-30}
MaxJobs ${QX_CUPS_MAX_JOBS:-500}
AccessLogLevel ${QX_CUPS_ACCESS_LOG_LEVEL:-actions}
<Location />
  Order allow,deny
  Allow from all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
$authenticatedPolicy
CONF
/usr/sbin/cupsd -f -c $C/etc/cupsd.conf -s $C/etc/cups-files.conf > $C/log/stderr 2>&1 &
echo $! > $C/cupsd.pid
ready=""
for _ in $(seq 1 1000); do
  if [ "$(lpstat -h localhost:631 -r 2>/dev/null)" = "scheduler is running" ]; then ready=1; break; fi
  sleep 0.01
done
if [ -z "$ready" ]; then
  echo "start-cupsd.sh: the scheduler did not start" >&2
  cat $C/log/stderr >&2 || true
  exit 1
fi
for q in "$@"; do
  name=${q%%:*}
  kind=raw
  [ "$name" != "$q" ] && kind=${q#*:}
  case "$kind" in
    raw) lpadmin -h localhost:631 -p "$name" -E -v file:///dev/null ;;
    pdf) lpadmin -h localhost:631 -p "$name" -E -v file:///dev/null \
           -P /usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd ;;
    ps)  lpadmin -h localhost:631 -p "$name" -E -v file:///dev/null \
           -m drv:///sample.drv/generic.ppd 2>/dev/null ;;
    duplex) lpadmin -h localhost:631 -p "$name" -E -v file:///dev/null \
           -m drv:///sample.drv/generic.ppd -o Option1=True 2>/dev/null ;;
    mono) lpadmin -h localhost:631 -p "$name" -E -v file:///dev/null \
           -m drv:///sample.drv/laserjet.ppd 2>/dev/null ;;
    colorpdf) lpadmin -h localhost:631 -p "$name" -E -v file:///dev/null \
           -P /usr/share/ppd/cupsfilters/HP-Color_LaserJet_CM3530_MFP-PDF.ppd ;;
    pxl) lpadmin -h localhost:631 -p "$name" -E -v file:///dev/null \
           -P /usr/share/ppd/cupsfilters/pxlcolor.ppd 2>/dev/null ;;
    *) echo "start-cupsd.sh: unknown queue kind $kind" >&2; exit 2 ;;
  esac
done

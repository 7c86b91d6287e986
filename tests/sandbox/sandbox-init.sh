#!/usr/bin/env bash
# PID 1 of a test sandbox (see sandbox.sh). Builds the private root and runs
# the command in it.
set -eu
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mount --make-rprivate /

# Stage the new root on a tmpfs mounted over a folder that holds none of the
# folders to bind (a build under /tmp must stay reachable).
stage=""
for cand in /mnt /media /srv /tmp; do
  clash=""
  while IFS= read -r d; do
    [ -n "$d" ] || continue
    case "$d/" in "$cand"/*) clash=1 ;; esac
  done <<< "$QX_SANDBOX_BINDS"
  if [ -z "$clash" ] && [ -d "$cand" ]; then stage=$cand; break; fi
done
[ -n "$stage" ] || { echo "sandbox: no folder to stage the root in" >&2; exit 2; }
mount -t tmpfs -o mode=0755 sbx-root "$stage"
R=$stage
for d in usr etc var opt root home srv; do
  [ -d "/$d" ] || continue
  [ "/$d" = "$stage" ] && continue
  mkdir -p "$R/$d"; mount --rbind "/$d" "$R/$d"; mount -o remount,bind,ro "$R/$d"
done
for l in bin sbin lib lib32 lib64 libx32; do [ -L "/$l" ] && cp -P "/$l" "$R/$l"; done
mkdir -p "$R/proc" "$R/sys" "$R/dev" "$R/tmp" "$R/run" "$R/Applications" "$R/var/spool/cups"
mount -t proc proc "$R/proc"
mount -t sysfs sysfs "$R/sys" 2>/dev/null || true
mount -t tmpfs -o mode=1777 sbx-tmp "$R/tmp"
mount -t tmpfs -o mode=0755 sbx-run "$R/run"
mount -t tmpfs -o mode=0755 sbx-apps "$R/Applications"
mount -t tmpfs -o mode=0755 sbx-spool "$R/var/spool/cups"
mount -t tmpfs -o mode=0755 sbx-dev "$R/dev"
mknod -m 666 "$R/dev/null" c 1 3; mknod -m 666 "$R/dev/zero" c 1 5; mknod -m 666 "$R/dev/full" c 1 7
mknod -m 666 "$R/dev/random" c 1 8; mknod -m 666 "$R/dev/urandom" c 1 9; mknod -m 666 "$R/dev/tty" c 5 0
mkdir "$R/dev/pts" "$R/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$R/dev/pts"; ln -s pts/ptmx "$R/dev/ptmx"
mount -t tmpfs -o mode=1777 sbx-shm "$R/dev/shm"
ln -s /proc/self/fd "$R/dev/fd"; ln -s /proc/self/fd/0 "$R/dev/stdin"
ln -s /proc/self/fd/1 "$R/dev/stdout"; ln -s /proc/self/fd/2 "$R/dev/stderr"
# The folders to bind come last, so that no private tmpfs hides one of them
# (a build under /tmp, say).
while IFS= read -r d; do
  [ -n "$d" ] || continue
  mkdir -p "$R$d"; mount --rbind "$d" "$R$d"
done <<< "$QX_SANDBOX_BINDS"
ip link set lo up
hostname sbx-host

# Private hosts file, so that the sandbox's host name resolves.
mkdir -p "$R/run/sbx"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.1.1\tsbx-host\n' > "$R/run/sbx/hosts"
mount --bind "$R/run/sbx/hosts" "$R/etc/hosts"

cd "$R"
exec chroot "$R" /bin/bash "$here/sandbox-inner.sh" "$@"

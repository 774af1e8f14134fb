#!/bin/sh
# Runs a program whose /dev/log is the datagram socket SOCKET, in a mount
# namespace of its own: /dev there is a small tmpfs with the usual device
# nodes bound in, so the machine's /dev and its system log stay untouched.
#   with_syslog.sh SOCKET PROGRAM [ARGUMENT...]
# unshare and sh replace themselves, so PROGRAM keeps this process's PID.
exec unshare --mount --propagation private -- /bin/sh -c '
set -e
socket=$1
shift
host_dev=$(dirname "$socket")/host-dev
mkdir -p "$host_dev"
mount --rbind /dev "$host_dev"
mount -t tmpfs -o mode=0755 quern-dev /dev
for node in null zero full random urandom tty; do
    touch "/dev/$node"
    mount --bind "$host_dev/$node" "/dev/$node"
done
ln -s /proc/self/fd /dev/fd
touch /dev/log
mount --bind "$socket" /dev/log
exec "$@"
' with_syslog "$@"

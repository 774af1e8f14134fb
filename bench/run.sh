#!/usr/bin/env bash
# Benchmarks quern's POP3 server and delivery against Dovecot and popa3d and
# against two ceilings, checking every reply, and prints the table.
#   bash bench/run.sh [--runs N] [--seconds S]
# Root on Debian 12. Every server runs in a network, PID and mount namespace
# of its own, so nothing it does reaches the host's network or outlives its
# turn. bench/README.md lists what this changes on the host.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$root/build-bench
load=$bin/bench/pop_load
popa3d=$bin/peers/popa3d/usr/sbin/popa3d

usage() {
    echo "usage: bash bench/run.sh [--runs N] [--seconds S]" >&2
    exit 2
}

runs=5
seconds=1.5
inside=
while [ $# -gt 0 ]; do
    case $1 in
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --inside) [ $# -ge 2 ] || usage; inside=$2; shift 2 ;; # one target, in its namespaces
    *) usage ;;
    esac
done

users=(inbox bench big many) # inbox takes the deliveries
first_uid=60100              # mailbox owners of the peers; they exist only in the benchmark's files

# --- outside: install, build, prepare, run each target, report ------------

install_peers() {
    bash scripts/install-deps.sh build
    local wanted=(dovecot-core dovecot-pop3d iproute2 systemd openssl util-linux) missing=() package
    for package in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        (
            # The packages would start a system Dovecot on the host's ports;
            # the benchmark starts its own, so they are told not to.
            policy=/usr/sbin/policy-rc.d
            if [ ! -e $policy ]; then
                trap 'rm -f $policy' EXIT
                printf '#!/bin/sh\nexit 101\n' > $policy
                chmod 755 $policy
            fi
            export DEBIAN_FRONTEND=noninteractive
            apt-get update -qq
            apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
        )
        if [[ " ${missing[*]} " == *" dovecot-core "* ]]; then
            # Nor should the host start one at boot.
            systemctl disable dovecot.service dovecot.socket >/dev/null 2>&1 || true
            update-rc.d dovecot disable >/dev/null 2>&1 || true
        fi
    fi
    # popa3d conflicts with dovecot-pop3d as a package: it is unpacked here
    # from Debian's package, not installed.
    if [ ! -x "$popa3d" ]; then
        rm -rf "$bin/peers"
        mkdir -p "$bin/peers"
        (cd "$bin/peers" && apt-get download -qq popa3d 2>/dev/null && dpkg-deb -x popa3d_*.deb popa3d)
    fi
}

build() {
    cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$bin" --target bench -- -j2 >/dev/null
}

# Mailboxes with the same messages for every target, and their configuration.
prepare() {
    "$load" prepare "$work"

    mkdir -p "$work/quern/etc"
    local user uid
    for user in "${users[@]}"; do
        printf '%s %s secret\r\n' "$user" "$work/quern/mail/$user"
    done > "$work/quern/etc/mailaddr"

    local dovecot=$work/dovecot
    mkdir -p "$dovecot/run" "$dovecot/state"
    uid=$first_uid
    for user in "${users[@]}"; do
        echo "$user:{PLAIN}secret:$uid:$uid::$dovecot/$user::"
        chown -R "$uid:$uid" "$dovecot/$user"
        uid=$((uid + 1))
    done > "$dovecot/users"
    # Debian's defaults, except that everything lives in the work directory
    # and the limits let 32 clients of one user and 200 idle connections in.
    cat > "$dovecot/dovecot.conf" <<EOF
protocols = pop3
listen = 127.0.0.1
base_dir = $dovecot/run
state_dir = $dovecot/state
log_path = $dovecot/dovecot.log
ssl = no
disable_plaintext_auth = no
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dovecot/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $dovecot/users
}
service pop3-login {
  inet_listener pop3 {
    port = 110
  }
  process_limit = 500
}
protocol pop3 {
  mail_max_userip_connections = 1000
}
EOF

    # popa3d authenticates through PAM against /etc/shadow and reads
    # /var/mail/<user>: its namespace gets copies of the account files with
    # the benchmark's users added, mounted over the host's.
    local etc=$work/popa3d/etc hash
    mkdir -p "$etc"
    cp /etc/passwd /etc/group /etc/shadow "$etc/"
    hash=$(openssl passwd -6 secret)
    uid=$first_uid
    for user in "${users[@]}"; do
        echo "$user:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >> "$etc/passwd"
        echo "$user:x:$uid:" >> "$etc/group"
        echo "$user:$hash:19700:0:99999:7:::" >> "$etc/shadow"
        chown "$uid:$uid" "$work/popa3d/spool/$user"
        chmod 600 "$work/popa3d/spool/$user"
        uid=$((uid + 1))
    done
    echo "popa3d:x:$uid:$uid::/var/lib/popa3d:/usr/sbin/nologin" >> "$etc/passwd"
    echo "popa3d:x:$uid:" >> "$etc/group"
    echo "popa3d:*:19700:0:99999:7:::" >> "$etc/shadow"
}

main() {
    [ "$(id -u)" = 0 ] || { echo "bench/run.sh: run as root (it makes namespaces)" >&2; exit 1; }
    install_peers
    build
    work=$(mktemp -d /var/tmp/quern-bench.XXXXXX) # on disk: deliveries fsync for real
    trap 'rm -rf "$work"' EXIT
    chmod 755 "$work"
    prepare
    local targets=(raw memory quern-classic) target
    # The standard dialect is measured once the server has it.
    grep -q QUERN_PROTOCOL server/*.cpp && targets+=(quern-rfc1939)
    targets+=(dovecot popa3d)
    : > "$work/results"
    for target in "${targets[@]}"; do
        echo "== $target" >&2
        WORK=$work unshare --net --pid --mount --fork --mount-proc \
            bash bench/run.sh --inside "$target" --runs "$runs" --seconds "$seconds" ||
            echo "bench/run.sh: $target did not start; its column stays empty" >&2
    done
    cp "$work/results" "$bin/results.txt"
    "$load" report "$work/results" | tee "$bin/report.md"
}

# --- inside one target's namespaces ---------------------------------------

results() { cat >> "$WORK/results"; }

# measure "ROWS" MODE ARGS...: runs pop_load against this target; a failed
# check marks its rows as failed and shows why.
measure() {
    local rows=$1 mode=$2
    shift 2
    if ! "$load" "$mode" --port 110 --dialect "$dialect" "$@" > "$WORK/out" 2> "$WORK/err"; then
        cat "$WORK/err" >&2
        for row in $rows; do echo "$row FAIL"; done >> "$WORK/out"
    fi
    sed "s/^/$target /" "$WORK/out" | results
}

start_server() {
    case $target in
    memory) "$bin/bench/memory_pop_server" 110 "$WORK/messages" & ;;
    quern-classic) ETC=$WORK/quern/etc "$bin/quernd" >> "$WORK/quernd.out" 2>&1 & ;;
    quern-rfc1939) QUERN_PROTOCOL=rfc1939 ETC=$WORK/quern/etc "$bin/quernd" >> "$WORK/quernd.out" 2>&1 & ;;
    dovecot) dovecot -F -c "$WORK/dovecot/dovecot.conf" & ;;
    # As Debian runs it: from a super-server, one process per connection.
    popa3d) systemd-socket-activate -l 127.0.0.1:110 -a --inetd "$popa3d" 2>> "$WORK/popa3d.err" & ;;
    esac
    server=$!
    "$load" ready --port 110 --dialect "$dialect"
}

stop_server() {
    kill -TERM "$server" 2>/dev/null || true
    local i
    for i in $(seq 50); do
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
}

inside() {
    target=$inside
    ip link set lo up
    if [ "$target" = raw ]; then
        dialect=rfc1939
        measure retr raw-loopback --runs "$runs"
        mkdir -p "$WORK/raw-inbox"
        measure deliveries raw-deliver --expect "$WORK/delivery.crlf" --mailbox "$WORK/raw-inbox" \
            --seconds "$seconds" --runs "$runs"
        return
    fi
    case $target in
    memory | quern-rfc1939) dialect=rfc1939 ;;
    quern-classic) dialect=classic ;;
    dovecot | popa3d) dialect=$target ;;
    esac
    if [ "$target" = popa3d ]; then
        for file in passwd group shadow; do
            mount --bind "$WORK/popa3d/etc/$file" "/etc/$file"
        done
        mount -t tmpfs tmpfs /var/lib # its empty chroot directory, /var/lib/popa3d
        mkdir -m 755 /var/lib/popa3d
        mount --bind "$WORK/popa3d/spool" /var/mail
    fi

    start_server
    local m=$WORK/messages
    measure sessions-1 sessions --messages "$m/bench" --user bench --clients 1 --seconds "$seconds" --runs "$runs"
    measure sessions-32 sessions --messages "$m/bench" --user bench --clients 32 --seconds "$seconds" --runs "$runs"
    measure retr retr --messages "$m/big" --user big --runs "$runs"
    measure "list pass-list" list --messages "$m/many" --user many --runs "$runs"
    case $target in
    quern-classic)
        measure deliveries deliver --input "$WORK/delivery.eml" --expect "$WORK/delivery.crlf" \
            --mailbox "$WORK/quern/mail/inbox" --seconds "$seconds" --runs "$runs" \
            -- "$bin/quernput" "$WORK/quern/etc" inbox ;;
    dovecot)
        measure deliveries deliver --input "$WORK/delivery.eml" --expect "$WORK/delivery.eml" \
            --mailbox "$WORK/dovecot/inbox/Maildir/new" --seconds "$seconds" --runs "$runs" \
            -- /usr/lib/dovecot/dovecot-lda -c "$WORK/dovecot/dovecot.conf" -d inbox ;;
    esac
    stop_server

    # Memory per connection is taken from a freshly started server each time,
    # before anything freed by earlier connections could be reused.
    local run
    for run in $(seq "$runs"); do
        start_server
        measure idle idle --pid "$server" --connections 200
        stop_server
    done
}

if [ -n "$inside" ]; then
    inside
else
    main
fi

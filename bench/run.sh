#!/usr/bin/env bash
# Benchmarks quern's POP3 server and delivery against Dovecot and popa3d and
# against two ceilings, checking every reply, and prints the table.
#   bash bench/run.sh [--runs N] [--seconds S] [--guess-seconds S]
#   bash bench/run.sh --profile     where quernd's time goes (callgrind, strace)
# Root on Debian 12. The servers and the load run in network, PID and mount
# namespaces of their own, so nothing reaches the host's network or outlives
# the run. bench/README.md lists what this changes on the host.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$root/build-bench
logs=$bin/logs # what the servers print, kept for a look after the run
load=$bin/bench/pop_load
popa3d=$bin/peers/popa3d/usr/sbin/popa3d
source "$root/bench/tls.sh"
source "$root/bench/lmtp.sh"
source "$root/bench/hosts.sh"

usage() {
    echo "usage: bash bench/run.sh [--runs N] [--seconds S] [--guess-seconds S] | --profile" >&2
    exit 2
}

runs=5
seconds=1.5
guess_seconds=60
inside=
profile=
while [ $# -gt 0 ]; do
    case $1 in
    --profile) profile=1; shift ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --guess-seconds) [ $# -ge 2 ] || usage; guess_seconds=$2; shift 2 ;;
    --inside) [ $# -ge 2 ] || usage; inside=$2; shift 2 ;; # the measuring half, in its namespaces
    *) usage ;;
    esac
done

users=(inbox bench big many) # inbox takes the deliveries
first_uid=60100              # mailbox owners of the peers; they exist only in the benchmark's files

# --- outside: install, build, prepare, measure in the namespaces, report ---

# Installs those of the packages that are missing and leaves their names in
# installed_now. Their services would start on the host's ports; the
# benchmark starts its own servers, so the packages are told not to.
install_missing() {
    local package
    installed_now=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || installed_now+=("$package")
    done
    [ ${#installed_now[@]} -gt 0 ] || return 0
    (
        policy=/usr/sbin/policy-rc.d
        if [ ! -e $policy ]; then
            trap 'rm -f $policy' EXIT
            printf '#!/bin/sh\nexit 101\n' > $policy
            chmod 755 $policy
        fi
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${installed_now[@]}" >/dev/null
    )
}

install_peers() {
    bash scripts/install-deps.sh build
    local wanted=(dovecot-core dovecot-pop3d iproute2 systemd openssl util-linux)
    [ -z "$profile" ] || wanted+=(valgrind strace)
    install_missing "${wanted[@]}"
    if [[ " ${installed_now[*]} " == *" dovecot-core "* ]]; then
        # Nor should the host start a Dovecot at boot.
        systemctl disable dovecot.service dovecot.socket >/dev/null 2>&1 || true
        update-rc.d dovecot disable >/dev/null 2>&1 || true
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
log_path = $logs/dovecot.log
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
    port = 1103
  }
  process_limit = 500
}
protocol pop3 {
  mail_max_userip_connections = 1000
}
EOF

    # popa3d authenticates through PAM against /etc/shadow and reads
    # /var/mail/<user>: the namespace gets a copy of /etc with the
    # benchmark's users added, mounted over the host's. (A mount over the
    # single files would vanish as soon as the host replaced one of them, as
    # adding a user does.)
    local etc=$work/popa3d/etc hash
    cp -a /etc "$etc"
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
    prepare_tls
}

main() {
    [ "$(id -u)" = 0 ] || { echo "bench/run.sh: run as root (it makes namespaces)" >&2; exit 1; }
    install_peers
    install_lmtp_peer
    install_front_peer
    build
    work=$(mktemp -d /var/tmp/quern-bench.XXXXXX) # on disk: deliveries fsync for real
    trap 'rm -rf "$work"' EXIT
    chmod 755 "$work"
    prepare
    prepare_lmtp
    rm -rf "$logs"
    mkdir -p "$logs"
    prepare_front
    if [ -n "$profile" ]; then
        WORK=$work unshare --net --pid --mount --fork --mount-proc bash bench/run.sh --inside profile
        return
    fi
    : > "$work/results"
    WORK=$work unshare --net --pid --mount --fork --mount-proc \
        bash bench/run.sh --inside measure --runs "$runs" --seconds "$seconds" --guess-seconds "$guess_seconds"
    cp "$work/results" "$bin/results.txt"
    "$load" report "$work/results" | tee "$bin/report.md"
}

# --- inside the benchmark's namespaces --------------------------------------

# Every server has its own port; quernd takes its listening socket from
# systemd-socket-activate, as under a socket unit.
declare -A port=([memory]=1100 [quern-classic]=1101 [quern-rfc1939]=1102 [dovecot]=1103 [popa3d]=1104)
declare -A dialect=([memory]=rfc1939 [quern-classic]=classic [quern-rfc1939]=rfc1939 [dovecot]=dovecot
    [popa3d]=popa3d [raw]=rfc1939)
declare -A pid=()
tls_declare

# measure TARGET "ROWS" MODE ARGS...: one pop_load run against TARGET; a
# failed check marks its rows as failed and shows why.
measure() {
    local target=$1 rows=$2 mode=$3 row
    shift 3
    if ! "$load" "$mode" --port "${port[$target]:-0}" --dialect "${dialect[$target]}" \
        --tls "${tls_mode[$target]:-none}" "$@" \
        > "$WORK/out" 2> "$WORK/err"; then
        sed "s/^/$target: /" "$WORK/err" >&2
        for row in $rows; do echo "$row FAIL"; done >> "$WORK/out"
    fi
    sed "s/^/$target /" "$WORK/out" >> "$WORK/results"
}

start_server() {
    local target=$1 command
    local quernd=(systemd-socket-activate -E "ETC=$WORK/quern/etc" -l "127.0.0.1:${port[$1]}")
    case $target in
    memory) command=("$bin/bench/memory_pop_server" "${port[$target]}" "$WORK/messages") ;;
    quern-classic) command=("${quernd[@]}" "$bin/quernd") ;;
    quern-rfc1939) command=("${quernd[@]}" -E QUERN_PROTOCOL=rfc1939 "$bin/quernd") ;;
    dovecot) command=(dovecot -F -c "$WORK/dovecot/dovecot.conf") ;;
    # As Debian runs it: from a super-server, one process per connection.
    popa3d) command=(systemd-socket-activate -l "127.0.0.1:${port[$target]}" -a --inetd "$popa3d") ;;
    memory-tls | quern-tls | quern-stls | dovecot-tls) tls_server_command "$target" && command=("${tls_command[@]}") ;;
    esac
    "${command[@]}" >> "$logs/$target.log" 2>&1 &
    pid[$target]=$!
    if ! "$load" ready --port "${port[$target]}" --dialect "${dialect[$target]}" \
        --tls "${tls_mode[$target]:-none}" 2> "$WORK/err"; then
        sed "s/^/$target: /" "$WORK/err" >&2
        stop_server "$target"
        return 1
    fi
}

stop_server() {
    local target=$1 i
    kill -TERM "${pid[$target]}" 2>/dev/null || true
    for i in $(seq 50); do
        kill -0 "${pid[$target]}" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "${pid[$target]}" 2>/dev/null || true
    wait "${pid[$target]}" 2>/dev/null || true
    # Children of a server may hold its listening socket a little longer.
    for i in $(seq 50); do
        [ -z "$(ss -Hltn "sport = :${port[$target]}")" ] && break
        sleep 0.1
    done
}

# quernd (classic) under callgrind for each kind of load, and under strace
# for the system calls of a session; the results go to build-bench/profile/.
profile() {
    local out=$bin/profile workload target=quern-classic
    rm -rf "$out"
    mkdir -p "$out"
    ip link set lo up
    local activate=(systemd-socket-activate -E "ETC=$WORK/quern/etc" -l "127.0.0.1:${port[$target]}")
    local at=(--port "${port[$target]}" --dialect classic)
    for workload in sessions list retr; do
        "${activate[@]}" /usr/bin/valgrind -q --tool=callgrind --callgrind-out-file="$out/callgrind.$workload" \
            "$bin/quernd" > /dev/null 2>&1 &
        pid[$target]=$!
        "$load" ready "${at[@]}"
        case $workload in
        sessions) "$load" sessions "${at[@]}" --messages "$WORK/messages/bench" --runs 1 --seconds 3 ;;
        list) "$load" list "${at[@]}" --messages "$WORK/messages/many" --user many --runs 3 ;;
        retr) "$load" retr "${at[@]}" --messages "$WORK/messages/big" --user big --runs 1 --repeat 2 ;;
        esac
        kill -INT "${pid[$target]}" # quernd's own handler: the profile is written as it exits
        wait "${pid[$target]}" || true
        echo "== $workload: instructions by function (callgrind.$workload)"
        callgrind_annotate --auto=no --inclusive=no "$out/callgrind.$workload" | sed -n '/^Ir/,$p' | sed -n 3,18p
    done
    "${activate[@]}" "$bin/quernd" > "$out/quernd.out" 2>&1 &
    pid[$target]=$!
    "$load" ready "${at[@]}"
    /usr/bin/strace -qq -f -c -o "$out/syscalls.sessions" -p "${pid[$target]}" &
    local tracer=$!
    sleep 0.5 # attached
    "$load" sessions "${at[@]}" --messages "$WORK/messages/bench" --runs 1 --seconds 2
    kill -TERM "$tracer"
    wait "$tracer" || true
    stop_server "$target"
    echo "== system calls of $(($(grep -c 'Close socket' "$out/quernd.out") - 1)) sessions (syscalls.sessions)"
    head -25 "$out/syscalls.sessions"
}

measure_all() {
    ip link set lo up
    # popa3d's accounts and mail spool (see prepare).
    mount --bind "$WORK/popa3d/etc" /etc
    mount -t tmpfs tmpfs /var/lib # for its empty chroot directory alone
    mkdir -m 755 /var/lib/popa3d
    mount --bind "$WORK/popa3d/spool" /var/mail

    local candidates=(memory quern-classic) servers=() target run m=$WORK/messages
    # The standard dialect is measured once the server has it.
    grep -q QUERN_PROTOCOL server/*.cpp && candidates+=(quern-rfc1939)
    candidates+=(dovecot popa3d)

    # Memory per connection is taken from a freshly started server each
    # time, before anything freed by earlier connections could be reused.
    echo "idle connections" >&2
    for run in $(seq "$runs"); do
        for target in "${candidates[@]}"; do
            start_server "$target" || continue
            measure "$target" idle idle --pid "${pid[$target]}" --connections 200
            stop_server "$target"
        done
    done

    for target in "${candidates[@]}"; do
        if start_server "$target"; then
            servers+=("$target")
        else
            echo "bench/run.sh: $target did not start; its column stays empty" >&2
        fi
    done

    # Each run measures every target in turn, so a machine that gets busier
    # meanwhile weighs on all of them alike.
    local one=(--runs 1 --seconds "$seconds")
    echo "sessions" >&2
    for run in $(seq "$runs"); do
        for target in "${servers[@]}"; do
            measure "$target" sessions-1 sessions --messages "$m/bench" --user bench --clients 1 "${one[@]}"
        done
    done
    for run in $(seq "$runs"); do
        for target in "${servers[@]}"; do
            measure "$target" sessions-32 sessions --messages "$m/bench" --user bench --clients 32 "${one[@]}"
        done
    done
    echo "retrieval and listing" >&2
    for run in $(seq "$runs"); do
        measure raw retr raw-loopback --runs 1
        for target in "${servers[@]}"; do
            measure "$target" retr retr --messages "$m/big" --user big --runs 1
        done
    done
    for run in $(seq "$runs"); do
        for target in "${servers[@]}"; do
            measure "$target" "list pass-list" list --messages "$m/many" --user many --runs 1
        done
    done
    echo "deliveries" >&2
    mkdir -p "$WORK/raw-inbox" "$WORK/store-inbox"
    for run in $(seq "$runs"); do
        measure raw deliveries raw-deliver --expect "$WORK/delivery.crlf" --mailbox "$WORK/raw-inbox" "${one[@]}"
        measure quern-classic deliveries deliver --input "$WORK/delivery.eml" --expect "$WORK/delivery.crlf" \
            --mailbox "$WORK/quern/mail/inbox" "${one[@]}" -- "$bin/quernput" "$WORK/quern/etc" inbox
        if [[ " ${servers[*]} " == *" dovecot "* ]]; then
            measure dovecot deliveries deliver --input "$WORK/delivery.eml" --expect "$WORK/delivery.eml" \
                --mailbox "$WORK/dovecot/inbox/Maildir/new" "${one[@]}" \
                -- /usr/lib/dovecot/dovecot-lda -c "$WORK/dovecot/dovecot.conf" -d inbox
        fi
    done
    measure_lmtp
    # Once: a minute for each server, the failures' delays being seconds.
    echo "password guesses" >&2
    for target in "${servers[@]}"; do
        [ "$target" = memory ] || measure "$target" guesses guesses --user bench --connections 10 --seconds "$guess_seconds"
    done
    measure_front
    for target in "${servers[@]}"; do
        stop_server "$target"
    done
    measure_tls
}

case $inside in
profile) profile ;;
measure) measure_all ;;
*) main ;;
esac

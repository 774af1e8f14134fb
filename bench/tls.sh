# POP3 over TLS in the benchmark, sourced by bench/run.sh: the certificate
# (ECDSA P-256, the key type the handshake rows name), quern with TLS on a
# socket named pop3s and with STLS on one named pop3, Dovecot with TLS on
# 995 and STLS on 110 as a second instance beside the plain one, the memory
# server as the TLS ceiling, and the TLS rows. Ports stand in for 995 and
# 110 inside the benchmark's network namespace.

# Targets that speak TLS, the way pop_load reaches each (--tls), and ports.
declare -A tls_mode=([memory-tls]=implicit [quern-tls]=implicit [quern-stls]=stls [dovecot-tls]=implicit
    [dovecot-stls]=stls)

tls_declare() {
    port[memory-tls]=9950
    port[quern-tls]=9951
    port[quern-stls]=1106
    port[dovecot-tls]=9955
    port[dovecot-stls]=1105 # the same Dovecot as dovecot-tls, on its STLS port
    dialect[memory-tls]=rfc1939
    dialect[quern-tls]=rfc1939
    dialect[quern-stls]=rfc1939
    dialect[dovecot-tls]=dovecot
    dialect[dovecot-stls]=dovecot
}

# After prepare: the certificate, and Dovecot's TLS instance, which shares
# the plain instance's users and mailboxes.
prepare_tls() {
    local tls=$work/tls
    mkdir -p "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
        -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null
    chmod 644 "$tls/key.pem" # read by Dovecot's unprivileged processes too

    local dovecot=$work/dovecot
    mkdir -p "$dovecot/tls-run" "$dovecot/tls-state"
    # Debian's defaults for TLS (the intermediate profile's versions), as an
    # administrator would turn them on; the pop3-login limits as for the
    # plain instance.
    sed -e "s|^base_dir = .*|base_dir = $dovecot/tls-run|" \
        -e "s|^state_dir = .*|state_dir = $dovecot/tls-state|" \
        -e "s|^log_path = .*|log_path = $logs/dovecot-tls.log|" \
        -e "s|^ssl = no|ssl = yes\nssl_cert = <$tls/cert.pem\nssl_key = <$tls/key.pem\nssl_min_protocol = TLSv1.2|" \
        -e "s|^    port = 1103|    port = ${port[dovecot-stls]}\n  }\n  inet_listener pop3s {\n    port = ${port[dovecot-tls]}\n    ssl = yes|" \
        "$dovecot/dovecot.conf" > "$dovecot/dovecot-tls.conf"
    grep -q "^ssl = yes" "$dovecot/dovecot-tls.conf" && grep -q "inet_listener pop3s" "$dovecot/dovecot-tls.conf" ||
        { echo "bench/tls.sh: Dovecot's TLS configuration was not made" >&2; return 1; }
}

# The command that starts a TLS target, in tls_command. quern takes its
# socket from systemd-socket-activate under the name the units give it.
tls_server_command() {
    local quernd=(systemd-socket-activate -E "ETC=$WORK/quern/etc" -E QUERN_PROTOCOL=rfc1939
        -E "QUERN_TLS_CERT=$WORK/tls/cert.pem" -E "QUERN_TLS_KEY=$WORK/tls/key.pem" -l "127.0.0.1:${port[$1]}")
    case $1 in
    memory-tls) tls_command=("$bin/bench/memory_pop_server" "${port[$1]}" "$WORK/messages"
        --tls "$WORK/tls/cert.pem" "$WORK/tls/key.pem") ;;
    quern-tls) tls_command=("${quernd[@]}" --fdname=pop3s "$bin/quernd") ;;
    quern-stls) tls_command=("${quernd[@]}" --fdname=pop3 "$bin/quernd") ;;
    dovecot-tls) tls_command=(dovecot -F -c "$WORK/dovecot/dovecot-tls.conf") ;;
    esac
}

# The TLS rows, inside the namespaces after the plain ones: each run
# measures every target in turn, as there. Dovecot's STLS port belongs to
# its TLS instance.
measure_tls() {
    local servers=() target run m=$WORK/messages one=(--runs 1 --seconds "$seconds")
    echo "TLS: idle connections" >&2
    for run in $(seq "$runs"); do
        for target in memory-tls quern-tls dovecot-tls; do
            start_server "$target" || continue
            measure "$target" idle idle --pid "${pid[$target]}" --connections 200
            stop_server "$target"
        done
    done
    for target in memory-tls quern-tls quern-stls dovecot-tls; do
        if start_server "$target"; then
            servers+=("$target")
            [ "$target" = dovecot-tls ] && servers+=(dovecot-stls)
        else
            echo "bench/run.sh: $target did not start; its column stays empty" >&2
        fi
    done
    echo "TLS: sessions" >&2
    for clients in 1 32; do
        for run in $(seq "$runs"); do
            for target in "${servers[@]}"; do
                measure "$target" "sessions-$clients" sessions --messages "$m/bench" --user bench \
                    --clients "$clients" "${one[@]}"
            done
        done
    done
    echo "TLS: handshake to greeting, retrieval" >&2
    for run in $(seq "$runs"); do
        for target in "${servers[@]}"; do
            [ "${tls_mode[$target]}" = implicit ] && measure "$target" greeting greeting --connections 200 --runs 1
            measure "$target" retr retr --messages "$m/big" --user big --runs 1
        done
    done
    for target in "${servers[@]}"; do
        [ "$target" = dovecot-stls ] || stop_server "$target"
    done
}

# POP3 over TLS in the benchmark, sourced by bench/run.sh: the certificate
# (ECDSA P-256, the key type the handshake rows name), Dovecot with TLS on
# 995 and STLS on 110 as a second instance beside the plain one, and the
# memory server as the TLS ceiling. Ports stand in for 995 and 110 inside
# the benchmark's network namespace.

# Targets that speak TLS, the way pop_load reaches each (--tls), and ports.
declare -A tls_mode=([memory-tls]=implicit [dovecot-tls]=implicit [dovecot-stls]=stls)

tls_declare() {
    port[memory-tls]=9950
    port[dovecot-tls]=9955
    port[dovecot-stls]=1105 # the same Dovecot as dovecot-tls, on its STLS port
    dialect[memory-tls]=rfc1939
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

# The command that starts a TLS target, in tls_command.
tls_server_command() {
    case $1 in
    memory-tls) tls_command=("$bin/bench/memory_pop_server" "${port[$1]}" "$WORK/messages"
        --tls "$WORK/tls/cert.pem" "$WORK/tls/key.pem") ;;
    dovecot-tls) tls_command=(dovecot -F -c "$WORK/dovecot/dovecot-tls.conf") ;;
    esac
}

# LMTP deliveries in the benchmark, sourced by bench/run.sh: quernlmtp as a
# daemon and Dovecot's LMTP server (Debian's dovecot-lmtpd) side by side on
# loopback ports, each delivering into the same inbox that quernput and
# dovecot-lda fill in the row above, and the raw ceiling measured between
# them. quernlmtp logs each delivery; inside the namespaces a sink stands in
# for the system log, so the host's log sees none of it.

lmtp_port_quern=2401
lmtp_port_dovecot=2402
lmtp_recipient=inbox@bench.test

# With the other peers, kept from starting a Dovecot on the host the same
# way.
install_lmtp_peer() {
    install_missing dovecot-lmtpd
}

# After prepare: the plain Dovecot instance speaks LMTP too, and takes the
# local part of the recipient as the user.
prepare_lmtp() {
    cat >> "$work/dovecot/dovecot.conf" <<EOF2
protocols = \$protocols lmtp
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = $lmtp_port_dovecot
  }
}
protocol lmtp {
  auth_username_format = %Ln
}
EOF2
}

# Inside, with the servers running: one connection, then eight, for each
# server in turn, run after run.
measure_lmtp() {
    local one=(--runs 1 --seconds "$seconds") sink quernlmtp i
    "$load" log-sink "$WORK/log.sock" &
    sink=$!
    for i in $(seq 50); do [ -S "$WORK/log.sock" ] && break; sleep 0.1; done
    [ -e /dev/log ] && mount --bind "$WORK/log.sock" /dev/log
    ETC=$WORK/quern/etc QUERN_LMTP_LISTEN=127.0.0.1:$lmtp_port_quern "$bin/quernlmtp" >> "$logs/quernlmtp.log" 2>&1 &
    quernlmtp=$!
    for i in $(seq 50); do [ -n "$(ss -Hltn "sport = :$lmtp_port_quern")" ] && break; sleep 0.1; done

    local quern=(--port "$lmtp_port_quern" --recipient "$lmtp_recipient" --input "$WORK/delivery.crlf"
        --expect "$WORK/delivery.crlf" --mailbox "$WORK/quern/mail/inbox")
    # Dovecot stores LF line ends and puts Return-Path, Delivered-To and
    # Received in front.
    local dovecot=(--port "$lmtp_port_dovecot" --recipient "$lmtp_recipient" --input "$WORK/delivery.crlf"
        --expect "$WORK/delivery.eml" --mailbox "$WORK/dovecot/inbox/Maildir/new" --headers-in-front yes)
    local with_dovecot=
    [[ " ${servers[*]} " == *" dovecot "* ]] && with_dovecot=1
    echo "LMTP deliveries" >&2
    for connections in 1 8; do
        for run in $(seq "$runs"); do
            if [ "$connections" = 1 ]; then
                measure raw lmtp-1 raw-deliver --row lmtp-1 \
                    --expect "$WORK/delivery.crlf" --mailbox "$WORK/raw-inbox" "${one[@]}"
                measure quern-classic lmtp-store store-deliver \
                    --expect "$WORK/delivery.crlf" --mailbox "$WORK/store-inbox" "${one[@]}"
            fi
            measure quern-classic "lmtp-$connections" lmtp "${quern[@]}" --connections "$connections" "${one[@]}"
            [ -z "$with_dovecot" ] ||
                measure dovecot "lmtp-$connections" lmtp "${dovecot[@]}" --connections "$connections" "${one[@]}"
        done
    done
    kill -TERM "$quernlmtp" "$sink"
    wait "$quernlmtp" "$sink" 2>/dev/null || true
}

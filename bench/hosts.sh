# POP3 through the front of many hosts in the benchmark, sourced by
# bench/run.sh: nginx's mail proxy as packaging/hosts configures it (its
# responder made of nginx's configuration, PROXY headers to the back end)
# before one quernd, measured against the same quernd reached straight,
# run after run. TLS stays out of these rows: the front's TLS costs what
# TLS costs anywhere, and the rows are about the proxy.

front_port=1106         # nginx's mail proxy, in the role of port 110
front_backend_port=1107 # quernd (rfc1939) behind it, trusting its PROXY headers

# With the other peers, kept from starting an nginx on the host the same way.
install_front_peer() {
    install_missing nginx libnginx-mod-mail
    [ ${#installed_now[@]} -eq 0 ] || systemctl disable nginx.service >/dev/null 2>&1 || true
}

# After prepare and prepare_tls: nginx's configuration from the templates,
# every login routed to the one back end on loopback, 110 without STLS.
prepare_front() {
    local f=$work/front templates=$root/packaging/hosts/nginx
    mkdir -p "$f"
    echo "default 127.0.0.1;" > "$f/quern-users.map"
    sed -e "s|/etc/nginx/quern-users.map|$f/quern-users.map|" -e "s|Auth-Port 110 |Auth-Port $front_backend_port |" \
        "$templates/quern-auth.conf" > "$f/quern-auth.conf"
    sed -e "s|listen 110;|listen 127.0.0.1:$front_port;|" -e "s|starttls only;|starttls off;|" \
        -e "s|listen 995 ssl;|listen 127.0.0.1:9956 ssl;|" \
        -e "s|/etc/nginx/quern-pop3s.pem|$work/tls/cert.pem|" -e "s|/etc/nginx/quern-pop3s.key|$work/tls/key.pem|" \
        "$templates/quern-mail.conf" > "$f/quern-mail.conf"
    grep -q "Auth-Port $front_backend_port " "$f/quern-auth.conf" &&
        grep -q "listen 127.0.0.1:$front_port;" "$f/quern-mail.conf" && grep -q "starttls off;" "$f/quern-mail.conf" ||
        { echo "bench/hosts.sh: nginx's configuration was not made from the templates" >&2; return 1; }
    # Debian's nginx.conf in what matters here: as many workers as cores.
    cat > "$f/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_mail_module.so;
daemon off;
worker_processes auto;
pid $f/nginx.pid;
error_log $logs/nginx.log warn;
user nobody nogroup;
events {
  worker_connections 1024;
}
http {
  client_body_temp_path $f/body;
  proxy_temp_path $f/proxy;
  fastcgi_temp_path $f/fastcgi;
  uwsgi_temp_path $f/uwsgi;
  scgi_temp_path $f/scgi;
  include $f/quern-auth.conf;
}
include $f/quern-mail.conf;
EOF
}

# Inside, after the sessions rows: for 1 and 32 clients, run after run, the
# back end straight (the row's raw column) and through nginx (its rfc1939
# column).
measure_front() {
    local f=$WORK/front backend front clients run
    systemd-socket-activate -E "ETC=$WORK/quern/etc" -E QUERN_PROTOCOL=rfc1939 -E QUERN_TRUSTED_PROXIES=127.0.0.1 \
        -l "127.0.0.1:$front_backend_port" "$bin/quernd" >> "$logs/quern-backend.log" 2>&1 &
    backend=$!
    nginx -p "$f" -e "$logs/nginx.log" -c "$f/nginx.conf" >> "$logs/nginx.log" 2>&1 &
    front=$!
    if ! "$load" ready --port "$front_port" --dialect nginx --tls none 2> "$WORK/err" ||
        ! "$load" ready --port "$front_backend_port" --dialect rfc1939 --tls none 2>> "$WORK/err"; then
        sed "s/^/front: /" "$WORK/err" >&2
        kill -TERM "$front" "$backend" 2>/dev/null || true
        wait "$front" "$backend" 2>/dev/null || true
        return 0
    fi
    echo "sessions through nginx's mail proxy" >&2
    local common=(--tls none --messages "$WORK/messages/bench" --user bench --runs 1 --seconds "$seconds")
    for clients in 1 32; do
        for run in $(seq "$runs"); do
            front_measure raw "$front_backend_port" rfc1939 "$clients" "${common[@]}"
            front_measure quern-rfc1939 "$front_port" nginx "$clients" "${common[@]}"
        done
    done
    kill -TERM "$front" "$backend"
    wait "$front" "$backend" 2>/dev/null || true
}

# front_measure COLUMN PORT DIALECT CLIENTS ARGS...: one sessions run, its
# value in the row front-CLIENTS.
front_measure() {
    local column=$1 at=$2 dialect=$3 clients=$4
    shift 4
    if ! "$load" sessions --port "$at" --dialect "$dialect" --clients "$clients" "$@" \
        > "$WORK/out" 2> "$WORK/err"; then
        sed "s/^/front ($column): /" "$WORK/err" >&2
        echo "sessions-$clients FAIL" >> "$WORK/out"
    fi
    sed -e "s/^sessions-/front-/" -e "s/^/$column /" "$WORK/out" >> "$WORK/results"
}

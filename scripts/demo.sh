#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon on port 110 with a
# demo configuration in demo/ (made at the first run): user "demo",
# password "demo", and a welcome message in its mailbox.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh demo
bash scripts/build.sh

root=$(pwd)/demo
if [ ! -f "$root/etc/mailaddr" ]; then
    mkdir -p "$root/etc" "$root/mail/demo"
    printf '# name  mailbox directory  password\r\ndemo %s demo\r\n' "$root/mail/demo" > "$root/etc/mailaddr"
    printf 'From: postmaster@localhost\nTo: demo@localhost\nSubject: Welcome\n\nYour mailbox works. Fetch this message over POP3, then delete it.\n' \
        | (cd "$root" && ../build/quernput etc demo)
fi

cat <<TEXT

Configuration: ETC=$root/etc (user table $root/etc/mailaddr, log $root/etc/quernd.log)
Connect from another terminal, for instance:
    curl -u demo:demo pop3://127.0.0.1/        list the messages
    curl -u demo:demo pop3://127.0.0.1/1       fetch message 1
Mail clients (fetchmail, getmail, mpop, mutt) need the standard dialect:
    QUERN_PROTOCOL=rfc1939 bash scripts/demo.sh
Press Ctrl-C to stop the server.

TEXT
ETC="$root/etc" exec build/quernd

#!/usr/bin/env bash
# Installs the Debian packages the project needs and that are missing.
#   install-deps.sh build   what building the programs takes
#   install-deps.sh demo    that, plus curl, which the demo suggests as a client
#   install-deps.sh test    what building takes, plus the peers and tools the tests use
set -euo pipefail

build_packages=(g++ cmake ninja-build libcrypt-dev libssl-dev musl-tools)
test_packages=(libgtest-dev python3 curl iproute2 systemd fetchmail getmail6 mpop mutt tmux
    xinetd postfix stunnel4 openssl logrotate man-db groff-base dpkg-dev file fail2ban
    clang libclang-rt-14-dev nginx libnginx-mod-mail)

wanted=("${build_packages[@]}")
case "${1:-build}" in
    demo) wanted+=(curl) ;;
    test) wanted+=("${test_packages[@]}") ;;
esac

missing=()
for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    # Postfix installs unconfigured: the tests run private instances only.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    apt-get update
    (
        # The tests run their own nginx (and the rest) in namespaces of their
        # own: the packages must not start a server on the host's ports.
        policy=/usr/sbin/policy-rc.d
        if [ ! -e $policy ]; then
            trap 'rm -f $policy' EXIT
            printf '#!/bin/sh\nexit 101\n' > $policy
            chmod 755 $policy
        fi
        apt-get install -y --no-install-recommends "${missing[@]}"
    )
    if [[ " ${missing[*]} " == *" nginx "* ]]; then
        systemctl disable nginx.service >/dev/null 2>&1 || true
    fi
    # The tests run fail2ban privately; the host gets no jail it did not ask for.
    if [[ " ${missing[*]} " == *" fail2ban "* ]]; then
        systemctl disable --now fail2ban.service >/dev/null 2>&1 || true
    fi
fi

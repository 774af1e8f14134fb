#!/usr/bin/env python3
"""Real POP3 clients against quernd in the standard dialect.

    pop_interop.py BIN_DIR CLIENT [DIALECT]

Runs the daemon on port 110 inside a private network namespace (root only;
exit 77 tells CTest the test was skipped otherwise), delivers message files
straight into a mailbox, lets CLIENT fetch them in each of its modes and
compares what the client stored with what was delivered, byte for byte.
Clients that store mail with LF line ends are compared with the delivered
bytes after CR LF -> LF, nothing else. Every process runs with a deadline.

A CLIENT ending in "-tls" runs the client in its modes that require TLS
against the daemon with a certificate from a test CA made here (POP3 over
TLS on 995 and STLS on 110), each client checking the certificate against
that CA; every login must then have come over TLS.
"""
import ctypes
import fcntl
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
STEP_DEADLINE = 120  # seconds for any one client run
USER, PASSWORD = "bob", "secret"


def enter_private_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))  # SIOCSIFFLAGS, IFF_UP
    return True


def crlf(text):
    return text.replace("\n", "\r\n").encode()


def small_messages():
    return [
        crlf("From: alice@example.org\nTo: bob@example.org\nSubject: one\n\nHello Bob.\n"),
        crlf("From: carol@example.org\nTo: bob@example.org\nSubject: dots\n\n.\n..\n.leading dot\n"
             "a line\n.\nlast line\n"),
    ]


# Lines this long, with CR LF, are mangled by clients (see the README), so
# the shared fixture has none: fetchmail breaks lines of 8192 bytes and
# more, mutt lines of 1023 * k + 1 bytes.
FETCHMAIL_LONGEST = 8191


def client_safe(total):
    return total <= FETCHMAIL_LONGEST and total % 1023 != 1


def big_message():
    """About 3 MB: lines of several kilobytes, lines that hold only ".", and
    dots at and around the 255th, 511th and 1023rd byte of a line."""
    lines = ["From: dave@example.org", "To: bob@example.org", "Subject: big", ""]
    for boundary in (255, 511, 1023):
        for length in range(boundary - 2, boundary + 3):
            for line in ("x" * length, ".", "y" * length + ".z", ".after"):
                if client_safe(len(line) + 2):
                    lines.append(line)
    widths = [72, 998, 2000, 3000, 4094, 6000, 8000]
    i = 0
    size = 0
    while size < 3 * 1024 * 1024:
        width = widths[i % len(widths)]
        line = (("line %d " % i) + "abcdefghijklmnopqrstuvwxyz0123456789" * (width // 36 + 1))[:width]
        if i % 7 == 3:
            line = "." + line[1:]
        lines.append(line)
        if i % 11 == 5:
            lines.append(".")
        size += width + 2
        i += 1
    return crlf("\n".join(lines) + "\n")


def make_test_ca(work):
    """A root CA and a certificate it issued for localhost and 127.0.0.1;
    returns the root's file and the server's certificate and key."""
    d = os.path.join(work, "tls")
    os.makedirs(d)

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=STEP_DEADLINE, cwd=d)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=quern interop root", "-keyout", "root.key",
            "-out", "root.pem", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *ec, "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial", "2",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    return os.path.join(d, "root.pem"), os.path.join(d, "server.pem"), os.path.join(d, "server.key")


class Daemon:
    def __init__(self, bin_dir, work, dialect, tls=False):
        self.work = work
        self.etc = os.path.join(work, "etc")
        self.box = os.path.join(work, "mail", USER)
        os.makedirs(self.etc)
        os.makedirs(self.box)
        with open(os.path.join(self.etc, "mailaddr"), "wb") as f:
            f.write(("%s %s %s\r\n" % (USER, self.box, PASSWORD)).encode())
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ETC": self.etc, "QUERN_PROTOCOL": dialect}
        ports = [110]
        self.root = None
        if tls:
            self.root, certificate, key = make_test_ca(work)
            env.update(QUERN_TLS_CERT=certificate, QUERN_TLS_KEY=key)
            ports.append(995)
        self.out = open(os.path.join(work, "quernd.out"), "wb")
        self.process = subprocess.Popen([os.path.join(bin_dir, "quernd")], env=env, stdout=self.out,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        for port in ports:
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or self.process.poll() is not None:
                        raise RuntimeError("quernd did not start listening on %d" % port)
                    time.sleep(0.05)
        self.number = 1000

    def logins_over_tls(self):
        """How many sessions of the log logged in, and how many of them had
        their TLS note first."""
        with open(os.path.join(self.etc, "quernd.log"), "rb") as f:
            sessions = f.read().split(b"\r\n\r\n")
        logins = [s for s in sessions if b"S> +OK Login in" in s]
        in_tls = [s for s in logins if 0 <= s.find(b"S! TLS: ") < s.find(b"S> +OK Login in")]
        return len(logins), len(in_tls)

    def deliver(self, messages):
        """Writes each message under a hidden name and renames it into place,
        as a delivery does; returns the delivered bytes."""
        for message in messages:
            self.number += 1
            hidden = os.path.join(self.box, ".new")
            with open(hidden, "wb") as f:
                f.write(message)
            os.rename(hidden, os.path.join(self.box, "%d.rcv" % self.number))
        return list(messages)

    def mailbox(self):
        return sorted(name for name in os.listdir(self.box) if not name.startswith("."))

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.out.close()



class Check:
    def __init__(self, name):
        self.name = name
        self.failures = []

    def that(self, condition, text):
        print(("ok   " if condition else "FAIL ") + self.name + ": " + text, flush=True)
        if not condition:
            self.failures.append(text)
        return condition

    def same_messages(self, stored, delivered, mode, added=b""):
        """stored: the messages the client wrote, in any order; added: what
        the client puts in front of each (with LF line ends)."""
        def variants(message):
            return (added.replace(b"\n", b"\r\n") + message, added + message.replace(b"\r\n", b"\n"))
        left = list(stored)
        missing = 0
        for message in delivered:
            match = next((s for s in left if s in variants(message)), None)
            if match is None:
                missing += 1
            else:
                left.remove(match)
        if not self.that(missing == 0 and not left,
                         "%s: %d stored, %d delivered, %d not found, %d extra"
                         % (mode, len(stored), len(delivered), missing, len(left))):
            for extra in left:
                for message in delivered:
                    for variant in variants(message):
                        if len(extra) > 1000 and abs(len(extra) - len(variant)) < 100000:
                            at = next((i for i in range(min(len(extra), len(variant)))
                                       if extra[i] != variant[i]), min(len(extra), len(variant)))
                            print("     first difference at byte %d: stored %r, delivered %r"
                                  % (at, extra[max(0, at - 40):at + 40], variant[max(0, at - 40):at + 40]))


def run_tool(args, work, ok=(0,), **kwargs):
    kwargs.setdefault("env", dict(os.environ, HOME=work))
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=STEP_DEADLINE, **kwargs)
    if result.returncode not in ok:
        print("%s exited %d\n%s%s" % (args[0], result.returncode, result.stdout.decode(errors="replace")[-2000:],
                                      result.stderr.decode(errors="replace")[-2000:]), flush=True)
    return result


class Store:
    """A directory where an MDA script writes each message it gets."""

    def __init__(self, work, name):
        self.path = os.path.join(work, name)
        os.makedirs(self.path)
        self.saver = self.path + ".sh"
        with open(self.saver, "w") as f:
            f.write('#!/bin/sh\nexec cat > "$(mktemp %s/msg.XXXXXX)"\n' % self.path)
        os.chmod(self.saver, 0o755)
        self.taken = set()

    def new_messages(self):
        """What was stored since the last call."""
        names = sorted(set(os.listdir(self.path)) - self.taken)
        self.taken.update(names)
        messages = []
        for name in names:
            with open(os.path.join(self.path, name), "rb") as f:
                messages.append(f.read())
        return messages


def all_messages():
    return small_messages() + [big_message()]


def keep_mode(daemon, check, mode, poll, store, added=b""):
    """First poll fetches everything and leaves it; the second fetches
    nothing; after one more delivery the third fetches only that one."""
    delivered = daemon.deliver(all_messages())
    before = daemon.mailbox()
    poll()
    check.same_messages(store.new_messages(), delivered, mode + ", first poll", added)
    poll()
    check.same_messages(store.new_messages(), [], mode + ", second poll", added)
    newer = daemon.deliver(small_messages()[:1])
    poll()
    check.same_messages(store.new_messages(), newer, mode + ", poll after one more delivery", added)
    check.that(len(daemon.mailbox()) == len(before) + 1, mode + ": every message is still on the server")
    clear(daemon)


def delete_mode(daemon, check, mode, poll, store, added=b""):
    delivered = daemon.deliver(all_messages())
    poll()
    check.same_messages(store.new_messages(), delivered, mode, added)
    check.that(daemon.mailbox() == [], mode + ": the mailbox is empty afterwards")
    clear(daemon)


def clear(daemon):
    for name in daemon.mailbox():
        os.unlink(os.path.join(daemon.box, name))


def fetchmail_poller(work, mode, server, tls, options):
    """A poll of fetchmail from server ("host port") with the tls options,
    and the store its MDA writes to."""
    home = os.path.join(work, "fetchmail-" + mode)
    os.makedirs(home)
    store = Store(work, "store-fetchmail-" + mode)
    rc = os.path.join(home, "fetchmailrc")
    with open(rc, "w") as f:
        # invisible: no Received header; no stripcr: CR LF reaches the MDA as sent.
        f.write("set no syslog\nset invisible\n"
                "poll %s protocol pop3 port %s timeout 60\n"
                "  user %s password %s is %s here\n"
                "  %s\n"
                "  mda \"%s\"\n  no stripcr\n  %s\n"
                % (tuple(server.split()) + (USER, PASSWORD, USER, tls, store.saver, options)))
    os.chmod(rc, 0o600)
    env = dict(os.environ, HOME=home, FETCHMAILHOME=home)

    def poll():
        # Status 1 is fetchmail's "no mail".
        run_tool(["fetchmail", "-f", rc, "--nodetach", "--pidfile", os.path.join(home, "pid")], work,
                 ok=(0, 1), env=env)
    return poll, store


def client_fetchmail(daemon, check, work):
    def poller(mode, options):
        return fetchmail_poller(work, mode, "127.0.0.1 110", "sslproto '' no sslcertck", options)

    poll, store = poller("default", "")
    delete_mode(daemon, check, "default", poll, store)
    poll, store = poller("keep", "keep")
    keep_mode(daemon, check, "keep", poll, store)
    poll, store = poller("fetchall", "fetchall")
    delete_mode(daemon, check, "fetchall", poll, store)


def getmail_poller(work, mode, retriever, options):
    """A poll of getmail with the retriever's lines, and its store."""
    home = os.path.join(work, "getmail-" + mode)
    os.makedirs(home)
    store = Store(work, "store-getmail-" + mode)
    with open(os.path.join(home, "getmailrc"), "w") as f:
        f.write("[retriever]\n%s\nusername = %s\npassword = %s\n"
                "[destination]\ntype = MDA_external\npath = %s\nallow_root_commands = true\nunixfrom = false\n"
                "[options]\nreceived = false\ndelivered_to = false\n%s\n"
                % (retriever, USER, PASSWORD, store.saver, options))

    def poll():
        run_tool(["getmail", "--getmaildir", home, "--rcfile", "getmailrc"], work)
    return poll, store


# getmail puts a Return-Path header in front of every message.
GETMAIL_ADDED = b"Return-Path: <unknown>\n"


def client_getmail(daemon, check, work):
    def poller(mode, options):
        return getmail_poller(work, mode, "type = SimplePOP3Retriever\nserver = 127.0.0.1\nport = 110", options)

    poll, store = poller("delete", "read_all = true\ndelete = true")
    delete_mode(daemon, check, "delete", poll, store, GETMAIL_ADDED)
    poll, store = poller("new", "read_all = false\ndelete = false")
    keep_mode(daemon, check, "read only new", poll, store, GETMAIL_ADDED)


def mpop_poller(work, mode, connection, options):
    """A poll of mpop with the connection's options, and its store."""
    store = Store(work, "store-mpop-" + mode)

    def poll():
        run_tool(["mpop", "-C", "/dev/null"] + connection +
                 ["--user=" + USER, "--passwordeval=echo " + PASSWORD, "--delivery=mda," + store.saver,
                  "--received-header=off", "--uidls-file=" + os.path.join(work, "uidls-" + mode), "-q"]
                 + options, work)
    return poll, store


def client_mpop(daemon, check, work):
    def poller(mode, options):
        return mpop_poller(work, mode, ["--host=127.0.0.1", "--port=110", "--auth=user", "--tls=off"], options)

    poll, store = poller("delete", ["--keep=off"])
    delete_mode(daemon, check, "delete", poll, store)
    poll, store = poller("keep", ["--keep=on", "--only-new=on"])
    keep_mode(daemon, check, "keep, only new", poll, store)


def client_curl(daemon, check, work):
    delivered = daemon.deliver(all_messages())
    url = "pop3://127.0.0.1/"

    def curl(*args):
        return run_tool(["curl", "-sS", "--max-time", "60", "-u", USER + ":" + PASSWORD] + list(args), work).stdout

    listing = curl(url).decode().split("\r\n")
    numbers = [int(line.split()[0]) for line in listing if line]
    sizes = sorted(int(line.split()[1]) for line in listing if line)
    check.that(sizes == sorted(len(m) for m in delivered), "LIST gives every message's size")
    check.same_messages([curl(url + str(n)) for n in numbers], delivered, "RETR")
    # One command line, one connection: the numbers stay those of the listing.
    curl("-X", "DELE", "-I", *[url + str(n) for n in numbers])
    check.that(daemon.mailbox() == [], "DELE removes each message")


def client_poplib(daemon, check, work):
    import poplib
    import re
    # poplib refuses lines longer than 2048 bytes unless told otherwise.
    poplib._MAXLINE = FETCHMAIL_LONGEST + 1
    delivered = daemon.deliver(all_messages())
    pop = poplib.POP3("127.0.0.1", 110, timeout=60)
    pop.user(USER)
    pop.pass_(PASSWORD)
    check.that(pop.stat() == (len(delivered), sum(len(m) for m in delivered)), "stat gives count and octets")
    sizes = {int(n): int(size) for n, size in (line.split()[:2] for line in pop.list()[1])}
    check.that(sorted(sizes.values()) == sorted(len(m) for m in delivered), "list gives every size")
    uids = dict(line.decode().split(" ") for line in pop.uidl()[1])
    check.that(len(set(uids.values())) == len(delivered)
               and all(re.fullmatch(r"[\x21-\x7e]{1,70}", uid) for uid in uids.values()), "uidl: unique, allowed ids")
    check.that(all(pop.uidl(int(n)).decode() == "+OK %s %s" % (n, uid) for n, uid in uids.items()),
               "uidl n matches the listing")
    fetched = []
    for n in sizes:
        lines = pop.retr(n)[1]
        fetched.append(b"".join(line + b"\r\n" for line in lines))
        header = fetched[-1].split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
        body = fetched[-1][len(header):].splitlines(keepends=True)
        check.that(b"".join(line + b"\r\n" for line in pop.top(n, 0)[1]) == header, "top %d 0 is the header" % n)
        check.that(b"".join(line + b"\r\n" for line in pop.top(n, 2)[1]) == header + b"".join(body[:2]),
                   "top %d 2 adds two lines" % n)
    check.same_messages(fetched, delivered, "retr")
    for n in sizes:
        pop.dele(n)
    check.that(pop.stat() == (0, 0), "stat leaves marked messages out")
    pop.quit()
    check.that(daemon.mailbox() == [], "QUIT removes the marked messages")


def client_mutt(daemon, check, work):
    delivered = daemon.deliver(all_messages())
    store = Store(work, "store-mutt")
    rc = os.path.join(work, "muttrc")
    # Pipe each message raw to the store, then delete them all and quit.
    keys = (("<pipe-message>%s<enter><next-entry>" % store.saver) * len(delivered)
            + "<first-entry>" + "<delete-message>" * len(delivered) + "<quit>")
    with open(rc, "w") as f:
        # An existing folder, or mutt's offer to create one would take the keys.
        f.write("set folder=%s\n" % work)
        f.write("set pop_pass=%s\nset ssl_starttls=no\nset ssl_force_tls=no\nset pipe_decode=no\n"
                "set wait_key=no\nset delete=yes\nset quit=yes\nset move=no\n"
                "set header_cache=\"\"\nset message_cachedir=\"\"\npush \"%s\"\n" % (PASSWORD, keys))
    server = "quern-mutt-%d" % os.getpid()
    command = "env HOME=%s TERM=xterm mutt -n -F %s -f pop://%s@127.0.0.1/" % (work, rc, USER)
    subprocess.run(["tmux", "-L", server, "new-session", "-d", "-x", "200", "-y", "50", command], check=True,
                   timeout=20)
    deadline = time.monotonic() + STEP_DEADLINE
    try:
        while subprocess.run(["tmux", "-L", server, "has-session"], capture_output=True, timeout=20).returncode == 0:
            if time.monotonic() > deadline:
                screen = subprocess.run(["tmux", "-L", server, "capture-pane", "-p"], capture_output=True, timeout=20)
                check.that(False, "mutt finished in time; its screen:\n" + screen.stdout.decode(errors="replace"))
                break
            time.sleep(0.2)
    finally:
        subprocess.run(["tmux", "-L", server, "kill-server"], capture_output=True, timeout=20)
    check.same_messages(store.new_messages(), delivered, "pop:// mailbox, piped raw")
    check.that(daemon.mailbox() == [], "deleted messages are removed at the end")


def client_fetchmail_tls(daemon, check, work):
    """Without an ssl option fetchmail insists on STLS; with ssl it speaks
    TLS on 995. Either way it checks the certificate against the CA."""
    def poller(mode, port, options):
        return fetchmail_poller(work, mode, "localhost %d" % port, "sslcertck sslcertfile " + daemon.root, options)

    poll, store = poller("stls", 110, "")
    delete_mode(daemon, check, "STLS", poll, store)
    poll, store = poller("stls-keep", 110, "keep")
    keep_mode(daemon, check, "STLS, keep", poll, store)
    poll, store = poller("ssl", 995, "ssl")
    delete_mode(daemon, check, "ssl on 995", poll, store)


def client_mpop_tls(daemon, check, work):
    """--tls=on and otherwise mpop's defaults: STLS, the certificate
    checked, the authentication method of mpop's own choosing."""
    def poller(mode, options):
        return mpop_poller(work, mode, ["--host=localhost", "--port=110", "--tls=on",
                                        "--tls-trust-file=" + daemon.root], options)

    poll, store = poller("delete", ["--keep=off"])
    delete_mode(daemon, check, "STLS, delete", poll, store)
    poll, store = poller("keep", ["--keep=on", "--only-new=on"])
    keep_mode(daemon, check, "STLS, keep, only new", poll, store)


def client_getmail_tls(daemon, check, work):
    def poller(mode, options):
        return getmail_poller(work, mode, "type = SimplePOP3SSLRetriever\nserver = localhost\nport = 995\n"
                              "ca_certs = " + daemon.root, options)

    poll, store = poller("delete", "read_all = true\ndelete = true")
    delete_mode(daemon, check, "SimplePOP3SSLRetriever, delete", poll, store, GETMAIL_ADDED)
    poll, store = poller("new", "read_all = false\ndelete = false")
    keep_mode(daemon, check, "SimplePOP3SSLRetriever, read only new", poll, store, GETMAIL_ADDED)


def client_curl_tls(daemon, check, work):
    """pop3s:// on 995, and pop3:// with --ssl-reqd (STLS)."""
    for scheme, options in (("pop3s", []), ("pop3", ["--ssl-reqd"])):
        delivered = daemon.deliver(all_messages())
        url = scheme + "://localhost/"

        def curl(*args):
            return run_tool(["curl", "-sS", "--max-time", "60", "--cacert", daemon.root, "-u", USER + ":" + PASSWORD]
                            + options + list(args), work).stdout

        listing = curl(url).decode().split("\r\n")
        numbers = [int(line.split()[0]) for line in listing if line]
        check.that(sorted(int(line.split()[1]) for line in listing if line) == sorted(len(m) for m in delivered),
                   scheme + ": LIST gives every message's size")
        check.same_messages([curl(url + str(n)) for n in numbers], delivered, scheme + ": RETR")
        curl("-X", "DELE", "-I", *[url + str(n) for n in numbers])
        check.that(daemon.mailbox() == [], scheme + ": DELE removes each message")


def client_poplib_tls(daemon, check, work):
    import poplib
    import ssl
    poplib._MAXLINE = FETCHMAIL_LONGEST + 1
    context = ssl.create_default_context(cafile=daemon.root)
    for mode in ("POP3_SSL", "stls"):
        delivered = daemon.deliver(all_messages())
        if mode == "POP3_SSL":
            pop = poplib.POP3_SSL("localhost", 995, context=context, timeout=60)
        else:
            pop = poplib.POP3("localhost", 110, timeout=60)
            check.that("STLS" in pop.capa(), "stls: CAPA lists STLS before TLS")
            pop.stls(context)
            check.that("STLS" not in pop.capa(), "stls: CAPA no longer lists STLS")
        pop.user(USER)
        pop.pass_(PASSWORD)
        fetched = [b"".join(line + b"\r\n" for line in pop.retr(n)[1]) for n in range(1, len(delivered) + 1)]
        check.same_messages(fetched, delivered, mode + ": retr")
        for n in range(1, len(delivered) + 1):
            pop.dele(n)
        pop.quit()
        check.that(daemon.mailbox() == [], mode + ": QUIT removes the marked messages")


def client_openssl_tls(daemon, check, work):
    """The operator's probe: openssl s_client -starttls pop3, the
    certificate checked; one message fetched and deleted by hand."""
    delivered = daemon.deliver(small_messages()[1:])
    commands = "USER %s\r\nPASS %s\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n" % (USER, PASSWORD)
    result = subprocess.run(["openssl", "s_client", "-quiet", "-starttls", "pop3", "-connect", "localhost:110",
                             "-CAfile", daemon.root, "-verify_return_error", "-verify_hostname", "localhost"],
                            input=commands.encode(), capture_output=True, timeout=STEP_DEADLINE)
    if not check.that(result.returncode == 0, "s_client exits 0"):
        print(result.stderr.decode(errors="replace")[-2000:])
    out = result.stdout
    start = out.find(b"octets\r\n")
    end = out.find(b"\r\n.\r\n", start)
    fetched = out[start + len(b"octets\r\n"):end + 2] if 0 <= start < end else b""
    unstuffed = b"\r\n".join(line[1:] if line.startswith(b".") else line for line in fetched.split(b"\r\n"))
    check.same_messages([unstuffed], delivered, "RETR after STLS")
    check.that(daemon.mailbox() == [], "DELE removes the message")


CLIENTS = {
    "fetchmail": client_fetchmail,
    "getmail": client_getmail,
    "mpop": client_mpop,
    "curl": client_curl,
    "poplib": client_poplib,
    "mutt": client_mutt,
    "fetchmail-tls": client_fetchmail_tls,
    "mpop-tls": client_mpop_tls,
    "getmail-tls": client_getmail_tls,
    "curl-tls": client_curl_tls,
    "poplib-tls": client_poplib_tls,
    "openssl-tls": client_openssl_tls,
}


def main():
    bin_dir, name = sys.argv[1], sys.argv[2]
    dialect = sys.argv[3] if len(sys.argv) > 3 else "rfc1939"
    if os.geteuid() != 0 or not enter_private_network():
        print("skipped: a private network namespace needs root")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="quern-interop-")
    check = Check(name)
    tls = name.endswith("-tls")
    daemon = Daemon(bin_dir, work, dialect, tls)
    try:
        CLIENTS[name](daemon, check, work)
        if tls:
            logins, in_tls = daemon.logins_over_tls()
            check.that(logins > 0 and in_tls == logins, "%d logins, %d of them over TLS" % (logins, in_tls))
    finally:
        daemon.stop()
        if check.failures:
            print("kept for inspection: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())

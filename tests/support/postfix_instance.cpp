/*
 * Runs a private Postfix instance inside a temporary directory for tests. The constructor makes
 * the directory tree, start() gives the data directory to the postfix account, writes main.cf and
 * master.cf, lets "postfix check" build the queue, and then runs the master in the foreground, and
 * the destructor stops that master. submitTo() sends mail through the instance's SMTP listener
 * using a Python smtplib script, and awaitMessage() polls a mailbox until a delivered file
 * appears.
 */
#include "postfix_instance.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

namespace testing_support {

namespace {

// The services a delivering instance needs; chroot off, since nothing is
// copied into the queue directory.
const std::string baseMasterCf = R"(smtp      inet  n       -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
lmtp      unix  -       -       n       -       -       lmtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
)";

} // namespace

// mkdtemp makes the instance directory 0700, so it is opened to 0755 here; otherwise Postfix
// processes running under their own account could not reach the configuration and queue inside it.
// The data directory stays 0700 until start() hands it to the postfix account.
PostfixInstance::PostfixInstance(std::string domain) : domain_(std::move(domain))
{
    ::chmod(instance_.path().c_str(), 0755);
    ::mkdir(config().c_str(), 0755);
    ::mkdir(queue().c_str(), 0755);
    ::mkdir((instance_ / "data").c_str(), 0700);
}

PostfixInstance::~PostfixInstance()
{
    // Only set when start() got as far as launching the master; an earlier failed assertion leaves
    // it empty, and nothing is signalled.
    if (master_) {
        master_->signal(SIGTERM);
        // A wait that times out returns -1 and is recorded as a test failure instead of being
        // thrown from the destructor.
        EXPECT_NE(master_->wait(), -1);
    }
}

void PostfixInstance::start(const std::string& mainCf, const std::string& masterCf)
{
    passwd* owner = ::getpwnam("postfix");
    // An ASSERT in a void function returns from start() at once, so no configuration is written
    // and no master runs.
    ASSERT_NE(owner, nullptr) << "Postfix is not installed (bash scripts/install-deps.sh test)";
    ::chown((instance_ / "data").c_str(), owner->pw_uid, owner->pw_gid);

    // The fixed settings come first and mainCf after them, because Postfix keeps the last value
    // given for a parameter; a test can therefore override any line here. maillog_file sends the
    // log to the master's standard output, which is readable through master().out().
    writeFile(config() + "/main.cf",
              "compatibility_level = 3.6\n"
              "queue_directory = " + queue() + "\n"
              "data_directory = " + (instance_ / "data") + "\n"
              "maillog_file = /dev/stdout\n"
              "myhostname = mail." + domain_ + "\n"
              "mydestination = " + domain_ + "\n"
              "inet_interfaces = loopback-only\n"
              "inet_protocols = ipv4\n"
              "mynetworks = 127.0.0.0/8\n"
              "alias_maps =\nalias_database =\nbiff = no\nsmtputf8_enable = no\n" + mainCf);
    // Extra services in masterCf are appended after the base set.
    writeFile(config() + "/master.cf", baseMasterCf + masterCf);

    // Makes the queue's directories with their owners.
    Process postfix("/usr/sbin/postfix", withArgs({ "-c", config(), "check" }));
    // On failure the master is never started, so master() must not be called.
    ASSERT_EQ(postfix.wait(), 0) << postfix.out() << postfix.err();

    // The master in the foreground, leading a process group of its own:
    // on SIGTERM it stops every Postfix process it started.
    Process::Options options = withArgs({ "-c", config(), "-d" });
    // With a session of its own the master leads its process group, as the comment above relies
    // on.
    options.newSession = true;
    master_.emplace("/usr/lib/postfix/sbin/master", options);
}

void PostfixInstance::submitTo(const std::vector<std::string>& recipients, const std::string& message,
                               const std::string& host) const
{
    // The script retries the connection every 50 ms for up to 20 seconds because the master's
    // smtpd may not listen yet. The host is sys.argv[1], the recipients are the rest of argv, and
    // the message bytes are read from standard input.
    Process::Options options = withArgs({ "-c", "import smtplib, sys, time\n"
                                                "deadline = time.time() + 20\n"
                                                "while True:\n"
                                                "    try:\n"
                                                "        client = smtplib.SMTP(sys.argv[1], 25, timeout=20)\n"
                                                "        break\n"
                                                "    except OSError:\n"
                                                "        if time.time() > deadline: raise\n"
                                                "        time.sleep(0.05)\n"
                                                "client.sendmail('alice@" + domain_ + "', sys.argv[2:],\n"
                                                "                sys.stdin.buffer.read())\n"
                                                "client.quit()\n" });
    // With python3 -c, the arguments after the script text become sys.argv[1:], so the host has to
    // come before the recipients.
    options.args.push_back(host);
    options.args.insert(options.args.end(), recipients.begin(), recipients.end());
    options.input = message;
    Process python("/usr/bin/python3", options);
    // A refused recipient or a connection that never succeeds raises in Python, and the nonzero
    // exit fails the test here.
    ASSERT_EQ(python.wait(), 0) << python.err();
}

// Each poll rereads every visible file, so the returned bytes belong to the last name in sorted
// order.
std::string awaitMessage(const std::string& box)
{
    std::string found;
    waitUntil([&] {
        for (const std::string& name : listDirectory(box))
            if (name[0] != '.')
                found = readFile(box + "/" + name);
        // A file that exists but has no bytes yet counts as absent, so polling goes on until
        // content arrives or the deadline passes.
        return !found.empty();
    });
    return found;
}

} // namespace testing_support

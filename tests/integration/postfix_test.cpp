// Mail from SMTP to a POP3 client through a real Postfix: a private
// instance (its own configuration, queue and data directories in a
// temporary directory, listening on port 25 of a private network
// namespace) delivers through the pipe transport of packaging/postfix to
// quernput, and a POP3 session fetches the message.
#include "test_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>

using namespace testing_support;

namespace {

const std::string domain = "quern.test";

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
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
)";

// A message with lines that SMTP and POP3 both must dot-stuff.
const std::string message = "From: alice@" + domain + "\r\nTo: bob@" + domain +
                            "\r\nSubject: through Postfix\r\nDate: Fri, 12 Dec 2025 10:00:00 +0000\r\n"
                            "Message-ID: <postfix-test@" + domain + ">\r\n\r\nFirst line\r\n.dot line\r\n..\r\n.\r\n"
                            "Last line\r\n";

// Undoes POP3 dot-stuffing of a multi-line answer without its terminator.
std::string unstuff(const std::string& stuffed)
{
    std::string text;
    bool lineStart = true;
    for (size_t i = 0; i < stuffed.size(); ++i) {
        if (!(lineStart && stuffed[i] == '.'))
            text += stuffed[i];
        lineStart = stuffed[i] == '\n';
    }
    return text;
}

class Postfix : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: Postfix runs in a private network namespace";
        ASSERT_TRUE(enterPrivateNetwork());
        postmaster = setup.makeMailbox("postmaster");
        bob = setup.makeMailbox("bob");
        // carol's mailbox directory is never made.
        setup.writeUsers("postmaster " + postmaster + " pm\nbob " + bob + " secret\ncarol " + setup.root() +
                         "/carol x\n");
        setup.handTo("nobody");
        startPostfix();
    }

    void TearDown() override
    {
        if (master) {
            master->signal(SIGTERM);
            EXPECT_NE(master->wait(), -1);
        }
    }

    void startPostfix()
    {
        std::string config = instance / "etc";
        ::chmod(instance.path().c_str(), 0755);
        ::mkdir(config.c_str(), 0755);
        ::mkdir((instance / "queue").c_str(), 0755);
        ::mkdir((instance / "data").c_str(), 0700);
        passwd* owner = ::getpwnam("postfix");
        ASSERT_NE(owner, nullptr) << "Postfix is not installed (bash scripts/install-deps.sh test)";
        ::chown((instance / "data").c_str(), owner->pw_uid, owner->pw_gid);

        writeFile(config + "/main.cf",
                  "compatibility_level = 3.6\n"
                  "queue_directory = " + (instance / "queue") + "\n"
                  "data_directory = " + (instance / "data") + "\n"
                  "maillog_file = /dev/stdout\n"
                  "myhostname = mail." + domain + "\n"
                  "mydestination = " + domain + "\n"
                  "inet_interfaces = loopback-only\n"
                  "inet_protocols = ipv4\n"
                  "mynetworks = 127.0.0.0/8\n"
                  "alias_maps =\nalias_database =\nbiff = no\nsmtputf8_enable = no\n" +
                  adaptTemplate("postfix/main.cf",
                                { { "hash:/etc/postfix/transport", "texthash:" + config + "/transport" } }));
        writeFile(config + "/transport", adaptTemplate("postfix/transport", { { "pop.example.org", domain } }));
        writeFile(config + "/master.cf",
                  baseMasterCf + adaptTemplate("postfix/master.cf", {
                                     { "user=" QUERN_USER, "user=nobody" },
                                     { QUERN_SBINDIR "/quernput", programPathForAnyUser("quernput") },
                                     { QUERN_ETC_DIR, setup.etc() },
                                 }));

        // Makes the queue's directories with their owners.
        Process postfix("/usr/sbin/postfix", withArgs({ "-c", config, "check" }));
        ASSERT_EQ(postfix.wait(), 0) << postfix.out() << postfix.err();

        // The master in the foreground, leading a process group of its own:
        // on SIGTERM it stops every Postfix process it started.
        Process::Options options = withArgs({ "-c", config, "-d" });
        options.newSession = true;
        master.emplace("/usr/lib/postfix/sbin/master", options);
    }

    // Submits the message over SMTP to the instance on port 25.
    static void submit(const std::string& recipient)
    {
        Process::Options options = withArgs({ "-c", "import smtplib, sys, time\n"
                                                    "deadline = time.time() + 20\n"
                                                    "while True:\n"
                                                    "    try:\n"
                                                    "        client = smtplib.SMTP('127.0.0.1', 25, timeout=20)\n"
                                                    "        break\n"
                                                    "    except OSError:\n"
                                                    "        if time.time() > deadline: raise\n"
                                                    "        time.sleep(0.05)\n"
                                                    "client.sendmail('alice@" + domain + "', [sys.argv[1]],\n"
                                                    "                sys.stdin.buffer.read())\n"
                                                    "client.quit()\n",
                                              recipient });
        options.input = message;
        Process python("/usr/bin/python3", options);
        ASSERT_EQ(python.wait(), 0) << python.err();
    }

    // Waits for a message file in the mailbox and returns its bytes.
    static std::string awaitMessage(const std::string& box)
    {
        std::string found;
        waitUntil([&] {
            for (const std::string& name : listDirectory(box))
                if (name[0] != '.')
                    found = readFile(box + "/" + name);
            return !found.empty();
        });
        return found;
    }

    MailSetup setup;
    TempDir instance;
    std::string postmaster, bob;
    std::optional<Process> master;
};

TEST_F(Postfix, DeliversThroughThePipeAndPop3FetchesTheSameBytes)
{
    // Capitals in the local part: the transport folds it to bob.
    submit("Bob@" + domain);
    std::string stored = awaitMessage(bob);
    ASSERT_FALSE(stored.empty()) << master->out();

    // Postfix puts its Received: header in front; the rest is the message
    // as submitted, CR LF line ends and dot lines intact, nothing added.
    ASSERT_GE(stored.size(), message.size());
    EXPECT_EQ(stored.substr(0, 15), "Received: from ");
    std::string header = stored.substr(0, stored.size() - message.size());
    EXPECT_EQ(stored.substr(header.size()), message);
    EXPECT_EQ(header.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(header.substr(header.size() - 2), "\r\n");

    Session s = startSession("querndc", setup);
    EXPECT_EQ(s.client.line().substr(0, 4), "+OK ");
    EXPECT_EQ(s.client.command("USER bob"), "+OK bob. Enter password\r\n");
    EXPECT_EQ(s.client.command("PASS secret"), "+OK Login in\r\n");
    s.client.send("RETR 1\r\n");
    EXPECT_EQ(s.client.line(), "+OK " + std::to_string(stored.size()) + " bytes\r\n");
    std::string answer = s.client.until("\r\n.\r\n");
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(unstuff(answer.substr(0, answer.size() - 5)), stored);
    s.client.send("QUIT\r\n");
    s.client.rest();
    EXPECT_EQ(s.process.wait(), 255);
}

TEST_F(Postfix, MissingMailboxDirectoryBounces)
{
    submit("carol@" + domain);
    // Status 2 is a permanent failure: Postfix bounces at once, with
    // quernput's text, and the notice reaches the sender (alice, whom the
    // table does not name: the default mailbox, postmaster's).
    EXPECT_TRUE(master->waitForOutput("status=bounced (Command died with status 2")) << master->out();
    EXPECT_NE(master->out().find("Can not create " + setup.root() + "/carol/"), std::string::npos);
    std::string notice = awaitMessage(postmaster);
    EXPECT_NE(notice.find("Undelivered Mail Returned to Sender"), std::string::npos) << notice;
    EXPECT_EQ(listDirectory(setup.root()), (std::vector<std::string> { "bob", "etc", "postmaster" }));
}

} // namespace

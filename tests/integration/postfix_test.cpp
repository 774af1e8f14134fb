// Mail from SMTP to a POP3 client through a real Postfix: a private
// instance (its own configuration, queue and data directories in a
// temporary directory, listening on port 25 of a private network
// namespace) delivers through the pipe transport of packaging/postfix to
// quernput, and a POP3 session fetches the message.
#include "postfix_instance.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace testing_support;

namespace {

const std::string domain = "quern.test";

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

    void startPostfix()
    {
        writeFile(postfix.config() + "/transport",
                  adaptTemplate("postfix/transport", { { "pop.example.org", domain } }));
        postfix.start(adaptTemplate("postfix/main.cf",
                                    { { "hash:/etc/postfix/transport", "texthash:" + postfix.config() + "/transport" } }),
                      adaptTemplate("postfix/master.cf", {
                                        { "user=" QUERN_USER, "user=nobody" },
                                        { QUERN_SBINDIR "/quernput", programPathForAnyUser("quernput") },
                                        { QUERN_ETC_DIR, setup.etc() },
                                    }));
    }

    MailSetup setup;
    PostfixInstance postfix { domain };
    std::string postmaster, bob;
};

TEST_F(Postfix, DeliversThroughThePipeAndPop3FetchesTheSameBytes)
{
    // Capitals in the local part: the transport folds it to bob.
    postfix.submit("Bob@" + domain, message);
    std::string stored = awaitMessage(bob);
    ASSERT_FALSE(stored.empty()) << postfix.master().out();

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
    postfix.submit("carol@" + domain, message);
    // Status 2 is a permanent failure: Postfix bounces at once, with
    // quernput's text, and the notice reaches the sender (alice, whom the
    // table does not name: the default mailbox, postmaster's).
    EXPECT_TRUE(postfix.master().waitForOutput("status=bounced (Command died with status 2")) << postfix.master().out();
    EXPECT_NE(postfix.master().out().find("Can not create " + setup.root() + "/carol/"), std::string::npos);
    std::string notice = awaitMessage(postmaster);
    EXPECT_NE(notice.find("Undelivered Mail Returned to Sender"), std::string::npos) << notice;
    EXPECT_EQ(listDirectory(setup.root()), (std::vector<std::string> { "bob", "etc", "postmaster" }));
}

} // namespace

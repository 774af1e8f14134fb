#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

// mailaddr may hold a crypt(3) hash in place of the password; the session
// then checks what PASS gives against it.
TEST(HashedLogin, HashOrPlainInTheTable)
{
    MailSetup setup;
    std::string box = setup.makeMailbox("box");
    setup.writeUsers("plain " + box + " Secret\n"
                     "hashed " + box + " $6$/NPmd.B1uQXDGERS$YwFcb0dnHHjqjcA4yeHIh96Br.TShKwLhAyn0T5WdjgogGGVKq/s5/CD0ekvlTY23BnznC01HELHlZE5MNhJv1\n"
                     "broken " + box + " $6$/NPmd.B1uQXDGERS$notahash\n");
    Session s = startSession("querndc", setup);
    s.client.line();
    const struct {
        const char* user;
        const char* password;
        const char* reply;
    } steps[] = {
        { "hashed", "wrong", "-ERR Invalid password\r\n" },
        { "hashed", "$6$/NPmd.B1uQXDGERS$YwFcb0dnHHjqjcA4yeHIh96Br.TShKwLhAyn0T5WdjgogGGVKq/s5/CD0ekvlTY23BnznC01HELHlZE5MNhJv1",
          "-ERR Invalid password\r\n" },
        { "broken", "Tr0ub4dor&3", "-ERR Invalid password\r\n" },
        { "plain", "secret", "-ERR Invalid password\r\n" },
        { "plain", "Secret", "+OK Login in\r\n" },
        { "hashed", "Tr0ub4dor&3", "+OK Login in\r\n" },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.user) + " " + step.password);
        EXPECT_EQ(s.client.command(std::string("USER ") + step.user), std::string("+OK ") + step.user + ". Enter password\r\n");
        EXPECT_EQ(s.client.command(std::string("PASS ") + step.password), step.reply);
    }
    s.client.command("QUIT");
    EXPECT_EQ(s.process.wait(), 255);
    // Neither form of password reaches the log.
    EXPECT_EQ(setup.log().find("Tr0ub4dor"), std::string::npos);
    EXPECT_EQ(setup.log().find("Secret"), std::string::npos);
}

// mailaddr is read in pieces of 255 characters. A line whose piece ends
// inside the hash (blanks in front push it there) once let the hash's first
// characters log in as a short plain password; now no cut word is used, the
// entry never logs in, its mail goes to no directory it did not name, and
// the servers warn about the line at start-up.
TEST(HashedLogin, LineCutInsideTheHashNeverLogsIn)
{
    MailSetup setup;
    std::string postmaster = setup.makeMailbox("postmaster");
    std::string box = setup.makeMailbox("bob");
    const std::string hash = "$6$/NPmd.B1uQXDGERS$YwFcb0dnHHjqjcA4yeHIh96Br.TShKwLhAyn0T5WdjgogGGVKq/s5/CD0ekvlTY23BnznC01HELHlZE5MNhJv1";
    const std::string content = "bob " + box + " " + hash;
    // The piece ends right after "$6$".
    const std::string blanks(255 - (content.size() - hash.size() + 3), ' ');
    setup.writeUsers("postmaster " + postmaster + " pm\n" + blanks + content + "\n" +
                     std::string("nul ") + box + " ab" + std::string(1, '\0') + "cdefg\n");
    for (const char* program : { "querndc", "quernd" }) {
        SCOPED_TRACE(program);
        Session s = startSession(program, setup);
        s.client.line();
        for (const char* password : { "$6$", "Tr0ub4dor&3" }) {
            EXPECT_EQ(s.client.command("USER bob"), "+OK bob. Enter password\r\n");
            EXPECT_EQ(s.client.command(std::string("PASS ") + password), "-ERR Invalid password\r\n") << password;
        }
        // A NUL inside a password never lets its beginning match.
        EXPECT_EQ(s.client.command("USER nul"), "+OK nul. Enter password\r\n");
        EXPECT_EQ(s.client.command("PASS ab"), "-ERR Invalid password\r\n");
        s.client.command("QUIT");
        s.process.wait();
        EXPECT_NE(s.process.out().find("Warning: " + setup.etc() + "/mailaddr line 2 has a word cut by the "
                                       "255-character limit or a NUL byte"), std::string::npos)
            << s.process.out();
        EXPECT_NE(s.process.out().find("mailaddr line 3 has a word cut"), std::string::npos);
    }
}

// A name cut the same way matches no one, and mail for a name it may have
// been part of goes nowhere rather than to the default mailbox; quernput
// warns in the system log, as its standard output is the mail transfer
// agent's.
TEST(HashedLogin, CutNameGetsNoMail)
{
    MailSetup setup;
    std::string postmaster = setup.makeMailbox("postmaster");
    std::string box = setup.makeMailbox("bob");
    setup.writeUsers("postmaster " + postmaster + " pm\n" + std::string(253, ' ') + "bob " + box + " secret\n");
    SyslogCatcher syslog(setup.root());
    Process::Options options = withArgs({ setup.etc(), "bob" });
    options.input = "Subject: for bob\n";
    Process quernput = syslog.start(programPath("quernput"), options);
    EXPECT_EQ(quernput.wait(), 2);
    EXPECT_TRUE(quernput.out().starts_with("Can not create /")) << quernput.out();
    EXPECT_EQ(listDirectory(postmaster), std::vector<std::string> {});
    EXPECT_EQ(listDirectory(box), std::vector<std::string> {});
    if (syslog.available()) {
        EXPECT_TRUE(syslog.waitFor("mailaddr line 2 has a word cut")) << testing::PrintToString(syslog.messages());
    }
}

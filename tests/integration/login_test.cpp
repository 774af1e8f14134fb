// Logins that cannot be guessed or flooded, through the real programs: the
// standard dialect's answers say nothing of which names are users', a
// failed login's reply waits, and a connection ends after a few failures.
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

const std::map<std::string, std::string> standard = { { "QUERN_PROTOCOL", "rfc1939" } };

} // namespace

// Known and unknown names get the same answers, before and after PASS;
// the third failed login ends the connection with the [AUTH] reply.
TEST(Login, StandardDialectAnswersAlikeForKnownAndUnknownNames)
{
    MailSetup setup;
    std::string box = setup.addUser("bob", "secret");
    writeFile(box + "/1.rcv", "Subject: a\r\n\r\nbody\r\n");
    const std::string failed = "-ERR [AUTH] Authentication failed\r\n";
    auto answers = [&](const std::string& name) {
        return runSession("querndc", setup,
                          "USER " + name + "\r\nSTAT\r\nLIST\r\nUIDL\r\nRETR 1\r\nTOP 1 0\r\nPASS wrong\r\n"
                          "PASS wrong\r\nPASS wrong\r\nNOOP\r\n",
                          standard)
            .transcript;
    };
    std::string expected = greetingLine() + "+OK %. Enter password\r\n" + "-ERR No user \r\n-ERR No user \r\n" +
                           "-ERR No user \r\n-ERR No user  \r\n-ERR No user \r\n" + failed + failed + failed;
    for (const char* name : { "bob", "carol" }) {
        SCOPED_TRACE(name);
        std::string withName = expected;
        withName.replace(withName.find('%'), 1, name);
        EXPECT_EQ(answers(name), withName);
    }
    // PASS before any USER is no login.
    EXPECT_EQ(runSession("querndc", setup, "PASS secret\r\nQUIT\r\n", standard).transcript,
              greetingLine() + "-ERR User unknown \r\n" + quitLine());
}

// The classic dialect keeps its texts and lets the client try again.
TEST(Login, ClassicDialectLetsTheClientTryAgain)
{
    MailSetup setup;
    setup.addUser("bob", "secret");
    std::string input = "USER carol\r\nUSER bob\r\n";
    for (int i = 0; i < 5; ++i)
        input += "PASS wrong\r\n";
    input += "PASS secret\r\nQUIT\r\n";
    std::string expected = greetingLine() + "-ERR Invalid user name carol\r\n+OK bob. Enter password\r\n";
    for (int i = 0; i < 5; ++i)
        expected += "-ERR Invalid password\r\n";
    EXPECT_EQ(runSession("querndc", setup, input).transcript, expected + "+OK Login in\r\n" + quitLine());
}

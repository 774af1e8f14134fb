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

/*
 * Runs one querndc session against a mailbox holding a single 22-byte message, from the greeting
 * through login, STAT, RETR and QUIT.
 */
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(Session, LoginListRetrieveQuit)
{
    MailSetup setup;
    std::string box = setup.makeMailbox("bob");
    setup.writeUsers("bob " + box + " secret\n");
    writeFile(box + "/1.rcv", "Subject: hi\r\n\r\nHello\r\n");

    Session s = startSession("querndc", setup);
    EXPECT_EQ(s.client.line().substr(0, 4), "+OK ");
    EXPECT_EQ(s.client.command("USER Bob"), "+OK bob. Enter password\r\n");
    EXPECT_EQ(s.client.command("PASS secret"), "+OK Login in\r\n");
    EXPECT_EQ(s.client.command("STAT"), "+OK 1 message(s) \r\n");
    s.client.send("RETR 1\r\n");
    EXPECT_EQ(s.client.until("\r\n.\r\n"), "+OK 22 bytes\r\nSubject: hi\r\n\r\nHello\r\n\r\n.\r\n");
    s.client.send("QUIT\r\n");
    s.client.rest();
    EXPECT_EQ(s.process.wait(), 255);
    EXPECT_EQ(s.process.out().substr(0, 18), "POP3 server v. 1.4");
}

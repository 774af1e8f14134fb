// AUTH PLAIN's answers as the server reads them, and a login whose mailbox
// cannot be opened for a passing reason, in-process over a socketpair:
// only here can the descriptors run out at the very moment of the login.
#include "server/dialect.h"
#include "server/sasl_plain.h"
#include "server/server_log.h"
#include "server/session.h"
#include "store/user_table.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace testing_support;

namespace {

std::string encode(const std::string& bytes, bool padded = true)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t left = bytes.size() - i;
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1)
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2)
            n |= static_cast<unsigned char>(bytes[i + 2]);
        for (size_t k = 0; k < 4; ++k) {
            if (k <= left)
                text += alphabet[(n >> (18 - 6 * k)) & 63];
            else if (padded)
                text += '=';
        }
    }
    return text;
}

} // namespace

// Every byte value and every length's end round-trips, padded or not; "="
// alone is the empty answer; nothing else decodes.
TEST(SaslPlain, Base64)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    for (size_t length = 0; length <= all.size(); length += length < 8 ? 1 : 61) {
        SCOPED_TRACE(length);
        std::string decoded;
        for (bool padded : { true, false }) {
            std::string text = encode(all.substr(0, length), padded);
            if (text.empty())
                continue;
            ASSERT_TRUE(decodeBase64(text, decoded)) << text;
            EXPECT_EQ(decoded, all.substr(0, length));
        }
    }
    std::string decoded = "x";
    EXPECT_TRUE(decodeBase64("=", decoded));
    EXPECT_EQ(decoded, "");
    for (const char* bad : { "Ym9i!", "Ym9i YQ", "Y", "Ym9iY", "YQ=", "YQ===", "YQ==YQ==", "=YQ=", "YR==", "Ym9=" })
        EXPECT_FALSE(decodeBase64(bad, decoded)) << bad;
}

TEST(SaslPlain, Answers)
{
    struct Case {
        const char* name;
        std::string message; // before base64
        bool valid;
        const char* authorization;
        const char* user;
    };
    const std::string longest(255, 'x');
    const Case cases[] = {
        { "user and password", std::string("\0bob\0secret", 11), true, "", "bob" },
        { "with an authorization identity", std::string("bob\0bob\0secret", 14), true, "bob", "bob" },
        { "a password with blanks", std::string("\0bob\0s e c r e t", 16), true, "", "bob" },
        { "the longest parts", longest + '\0' + longest + '\0' + longest, true, longest.c_str(), longest.c_str() },
        { "a part too long", std::string("\0bob\0", 5) + longest + "x", false, "", "" },
        { "one NUL", std::string("bob\0secret", 10), false, "", "" },
        { "three NULs", std::string("\0bob\0sec\0ret", 12), false, "", "" },
        { "no user", std::string("\0\0secret", 8), false, "", "" },
        { "no password", std::string("\0bob\0", 5), false, "", "" },
        { "nothing", "", false, "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainAnswer answer;
        ASSERT_EQ(readPlainAnswer(c.message.empty() ? "=" : encode(c.message), answer), c.valid);
        if (c.valid) {
            EXPECT_EQ(answer.authorization, c.authorization);
            EXPECT_EQ(answer.user, c.user);
            EXPECT_EQ(answer.password, c.message.substr(c.message.rfind('\0') + 1));
        }
    }
    PlainAnswer answer;
    EXPECT_FALSE(readPlainAnswer("AGJvYgBzZWNyZXQ=!", answer));
}

// The password is right but the mailbox cannot be opened because the
// process is out of descriptors: the standard dialect says [SYS/TEMP] and
// leaves the user logged out, to try again once the fault has passed; the
// classic dialect logs in to what it could open, as it always has.
TEST(SecureLogin, MailboxThatCannotBeOpenedAnswersSysTemp)
{
    TempDir dir;
    ASSERT_TRUE(ServerLog.open((dir / "quernd.log").c_str()));
    ::mkdir((dir / "bob").c_str(), 0700);
    writeFile(dir / "bob/1.rcv", "Subject: a\r\n\r\nbody\r\n");
    writeFile(dir / "mailaddr", "bob " + (dir / "bob") + " secret\r\n");
    ASSERT_EQ(loadUserTable((dir / "mailaddr").c_str()).count, 1);
    std::strcpy(HostName, "test");

    for (Dialect dialect : { Dialect::standard, Dialect::classic }) {
        SCOPED_TRACE(dialect == Dialect::standard ? "standard" : "classic");
        ServerDialect = dialect;
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::thread session([fd = pair[1]] { serveSession(fd); });
        Client client(pair[0]);
        EXPECT_EQ(client.line(), "+OK test POP server is ready\r\n");

        std::vector<int> taken;
        for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;)
            taken.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        EXPECT_EQ(client.command("USER bob"), "+OK bob. Enter password\r\n");
        if (dialect == Dialect::standard) {
            EXPECT_EQ(client.command("PASS secret"),
                      "-ERR [SYS/TEMP] Mailbox not available now, try again later\r\n");
            EXPECT_EQ(client.command("STAT"), "-ERR No user \r\n");
        } else {
            EXPECT_EQ(client.command("PASS secret"), "+OK Login in\r\n");
            EXPECT_EQ(client.command("STAT"), "+OK 0 message(s) \r\n");
        }
        for (int fd : taken)
            ::close(fd);

        EXPECT_EQ(client.command("PASS secret"), "+OK Login in\r\n");
        EXPECT_EQ(client.command("STAT"), dialect == Dialect::standard ? "+OK 1 20\r\n" : "+OK 1 message(s) \r\n");
        EXPECT_EQ(client.command("QUIT"), "+OK test close connection\r\n");
        session.join();
    }
}

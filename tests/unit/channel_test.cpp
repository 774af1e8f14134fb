// The session channel over a socketpair, where the reply limit and the
// waiting time can be reached: no reply of the real dialogue is 513
// characters long, and the real wait is ten minutes.
#include "server/channel.h"
#include "platform/clock.h"
#include "server/pop_server.h"
#include "server/server_log.h"
#include "server/session.h"
#include "store/user_table.h"
#include "test_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace testing_support;

namespace {

struct SocketPair {
    int server;
    Client client;
};

SocketPair connection()
{
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    return { pair[0], Client(pair[1]) };
}

} // namespace

TEST(Channel, ReplyOf512IsSentAndOf513Dropped)
{
    TempDir dir;
    ASSERT_TRUE(ServerLog.open((dir / "quernd.log").c_str()));
    SocketPair c = connection();
    const std::string exact = std::string(510, 'x') + "\r\n";
    const std::string over = std::string(511, 'y') + "\r\n";
    {
        Server server(c.server);
        EXPECT_EQ(server.reply("%s", over.c_str()), 0);
        EXPECT_GT(server.reply("%s", exact.c_str()), 0);
        server.logEcho = 0;
        EXPECT_GT(server.reply("%s", "unlogged\r\n"), 0);
        server.flushOutput();
    }
    ::close(c.server);
    EXPECT_EQ(c.client.rest(), exact + "unlogged\r\n");
    EXPECT_EQ(readFile(dir / "quernd.log"), logSent(exact));
}

TEST(Channel, BareServerIgnoresEveryLineUntilReadingFails)
{
    TempDir dir;
    ASSERT_TRUE(ServerLog.open((dir / "quernd.log").c_str()));
    SocketPair c = connection();
    c.client.send("QUIT\r\nUSER bob\r\n");
    c.client.shutdownWrite();
    Server server(c.server);
    EXPECT_EQ(server.run(), 0);
    ::close(c.server);
    EXPECT_EQ(c.client.rest(), "");
    EXPECT_EQ(readFile(dir / "quernd.log"), logReceived("QUIT") + logReceived("USER bob"));
}

// The wait is for the whole line: bytes that trickle in keep nothing
// alive past it. Silence in the middle of a line ends the session; that
// partial line is neither logged nor handled, the log says why, and the
// marks still take effect.
TEST(Channel, WaitingTimeIsPerLine)
{
    TempDir dir;
    std::string box = dir / "bob";
    ASSERT_EQ(::mkdir(box.c_str(), 0755), 0);
    writeFile(box + "/1.rcv", "Subject: a\r\n");
    writeFile(dir / "mailaddr", "bob " + box + " secret\n");
    ASSERT_EQ(loadUserTable((dir / "mailaddr").c_str()).count, 1);
    HostName[0] = '\0';

    struct Case {
        const char* name;
        int gapMs; // between the bytes of "QUIT\r\n"
        bool served;
    };
    for (const Case& c : { Case { "a slow line within the wait", 50, true },
                           Case { "a byte at a time, each within the wait, the line not", 150, false } }) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ServerLog.open((dir / (std::string(c.name) + ".log")).c_str()));
        SocketPair conn = connection();
        auto session = std::make_unique<popServer>(conn.server);
        session->waitMs = 500;
        std::thread slow([&] {
            for (char byte : std::string("QUIT\r\n")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
                conn.client.send(std::string(1, byte));
            }
        });
        EXPECT_EQ(session->run(), c.served ? 1 : 0);
        slow.join();
        session.reset();
        // Without a host name the greeting has two blanks.
        EXPECT_EQ(conn.client.rest(),
                  "+OK  POP server is ready\r\n" + std::string(c.served ? "+OK  close connection\r\n" : ""));
        std::string log = readFile(dir / (std::string(c.name) + ".log"));
        EXPECT_EQ(log.ends_with("S! closing: no command line within 0 seconds\r\n"), !c.served) << log;
    }
    {
        SCOPED_TRACE("silence inside a line");
        ServerLog.open((dir / "second.log").c_str());
        SocketPair c = connection();
        c.client.send("USER bob\r\nPASS secret\r\nDELE 1\r\nNOOP unfinish");
        auto session = std::make_unique<popServer>(c.server);
        session->waitMs = 100;
        EXPECT_EQ(session->run(), 0);
        session.reset();
        EXPECT_EQ(c.client.rest(), "+OK  POP server is ready\r\n+OK bob. Enter password\r\n+OK Login in\r\n"
                                   "+OK message 1 deleted \r\n");
        EXPECT_FALSE(exists(box + "/1.rcv"));
        std::string log = readFile(dir / "second.log");
        EXPECT_TRUE(log.ends_with(logReceived("DELE 1") + logSent("+OK message 1 deleted \r\n") +
                                  "S! closing: no command line within 0 seconds\r\n"))
            << log;
    }
}

// Before login a session has its own deadline, whatever the client sends.
TEST(Channel, LoginDeadline)
{
    TempDir dir;
    writeFile(dir / "mailaddr", "bob " + dir.path() + " secret\n");
    ASSERT_EQ(loadUserTable((dir / "mailaddr").c_str()).count, 1);
    ASSERT_TRUE(ServerLog.open((dir / "quernd.log").c_str()));
    HostName[0] = '\0';
    SocketPair c = connection();
    auto session = std::make_unique<popServer>(c.server);
    session->loginDeadline = monotonicMs() + 300;
    std::atomic<bool> stop { false };
    std::thread busy([&] {
        while (!stop) {
            c.client.send("NOOP\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(session->run(), 0);
    stop = true;
    busy.join();
    session.reset();
    EXPECT_TRUE(readFile(dir / "quernd.log").ends_with("S! closing: no login within 180 seconds\r\n"));
}

// quernd as a daemon: on port 110 in a network namespace of its own, and on
// any port by socket activation; many sessions side by side; Ctrl-C.
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

// The socket activation test is skipped when this path is not executable.
const char* const socketActivate = "/usr/bin/systemd-socket-activate";

} // namespace

TEST(Daemon, ServesPort110UntilUserBreak)
{
    // The namespace lets the test bind port 110 for itself; without root the test is skipped
    // rather than failed.
    if (!enterPrivateNetwork())
        GTEST_SKIP() << "a private network namespace needs root";
    MailSetup setup;
    std::string box = setup.addUser("bob", "secret");
    writeFile(box + "/1.rcv", "Subject: a\r\n");
    Process daemon = startDaemon(setup);
    Client client(connectLoopback(110));
    ASSERT_GE(client.fd(), 0);
    EXPECT_EQ(client.line(), greetingLine());
    EXPECT_EQ(client.command("USER bob"), "+OK bob. Enter password\r\n");
    EXPECT_EQ(client.command("PASS secret"), "+OK Login in\r\n");
    EXPECT_EQ(client.command("STAT"), "+OK 1 message(s) \r\n");
    EXPECT_EQ(client.command("QUIT"), quitLine());
    EXPECT_EQ(client.rest(), "");
    // The daemon prints "Close socket: " once for each finished session. Waiting for it before the
    // signal keeps that line ahead of "User Break!" in the output the regex checks.
    EXPECT_TRUE(waitUntil([&] { return countOf(daemon.out(), "Close socket: ") == 1; }));

    daemon.signal(SIGINT);
    // On SIGINT the daemon prints "User Break!" and exits with status 1.
    EXPECT_EQ(daemon.wait(), 1);
    EXPECT_TRUE(std::regex_match(daemon.out(), std::regex("POP3 server v\\. 1\\.4[^\n]*\nClose socket: [0-9]+\n"
                                                          "\nUser Break! \n")))
        << daemon.out();
    // One session's whole exchange in order, with the password logged as ****.
    EXPECT_EQ(logSessions(setup.log()),
              std::vector<std::string> { logSent(greetingLine()) + logReceived("USER bob") +
                                         logSent("+OK bob. Enter password\r\n") + logReceived("PASS ****") +
                                         logSent("+OK Login in\r\n") + logReceived("STAT") +
                                         logSent("+OK 1 message(s) \r\n") + logReceived("QUIT") +
                                         logSent(quitLine()) });
}

TEST(Daemon, Port110TakenEndsWithStatus4)
{
    if (!enterPrivateNetwork())
        GTEST_SKIP() << "a private network namespace needs root";
    // Holding port 110 first makes the daemon's own bind fail. It then exits with status 4, prints
    // "Bind(): " with the error on stderr, and logs nothing.
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(110);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    MailSetup setup;
    setup.addUser("bob", "secret");
    Process daemon = startDaemon(setup);
    EXPECT_EQ(daemon.wait(), 4);
    EXPECT_TRUE(std::regex_match(daemon.err(), std::regex("Bind\\(\\): [^\n]+\n"))) << daemon.err();
    EXPECT_TRUE(std::regex_match(daemon.out(), std::regex("POP3 server v\\. 1\\.4[^\n]*\n"))) << daemon.out();
    EXPECT_EQ(setup.log(), "");
    ::close(taken);
}

// Socket activation hands the daemon its listening socket. Fifty clients
// are all greeted before any of them goes on, each talks only with its own
// session, and every log line is whole. Ctrl-C then cuts off an open
// session without removing what it marked.
TEST(Daemon, ManyClientsSideBySideUnderSocketActivation)
{
    if (::access(socketActivate, X_OK) != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    constexpr int clients = 50;
    MailSetup setup;
    std::vector<std::string> boxes;
    for (int k = 0; k < clients; ++k) {
        boxes.push_back(setup.addUser("user" + std::to_string(k), "pw" + std::to_string(k)));
        writeFile(boxes.back() + "/1.rcv", "Subject: for user" + std::to_string(k) + "\r\n");
    }
    int port = freePort();
    Process::Options options;
    // systemd-socket-activate listens on the free loopback port, passes ETC to the daemon through
    // -E, and hands the socket to quernd.
    options.args = { "-l", "127.0.0.1:" + std::to_string(port), "-E", "ETC=" + setup.etc(), programPath("quernd") };
    Process daemon(socketActivate, options);

    std::vector<std::string> transcripts(clients);
    std::vector<std::string> expected(clients);
    std::multiset<std::string> expectedLog;
    for (int k = 0; k < clients; ++k) {
        std::string user = "user" + std::to_string(k);
        std::string message = "Subject: for " + user + "\r\n";
        std::string size = std::to_string(message.size());
        // Client k's full transcript: the greeting, the replies to USER, PASS and STAT, the RETR
        // answer with the message, an empty line and the terminator, then the QUIT reply.
        expected[k] = greetingLine() + "+OK " + user + ". Enter password\r\n" + "+OK Login in\r\n" +
                      "+OK 1 message(s) \r\n" + "+OK " + size + " bytes\r\n" + message + "\r\n.\r\n" + quitLine();
        // A multiset is used because sessions interleave in the log. The RETR reply line is
        // logged, but the message body is not.
        for (const std::string& line :
             { logSent(greetingLine()), logReceived("USER " + user), logSent("+OK " + user + ". Enter password\r\n"),
               logReceived("PASS ****"), logSent("+OK Login in\r\n"), logReceived("STAT"),
               logSent("+OK 1 message(s) \r\n"), logReceived("RETR 1"), logSent("+OK " + size + " bytes\r\n"),
               logReceived("QUIT"), logSent(quitLine()) })
            expectedLog.insert(line);
    }
    std::atomic<int> greeted { 0 };
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            Client client(connectLoopback(port));
            std::string transcript = client.line();
            ++greeted;
            // Nobody goes on before every session has been greeted.
            if (!waitUntil([&] { return greeted.load() == clients; }))
                return;
            std::string n = std::to_string(k);
            // All five commands go out in one write, and the expected transcript needs each of
            // them answered in turn.
            client.send("USER user" + n + "\r\nPASS pw" + n + "\r\nSTAT\r\nRETR 1\r\nQUIT\r\n");
            transcripts[k] = transcript + client.rest();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int k = 0; k < clients; ++k)
        EXPECT_EQ(transcripts[k], expected[k]) << "client " << k;
    EXPECT_TRUE(waitUntil([&] { return countOf(daemon.out(), "Close socket: ") == clients; }));

    std::vector<std::string> lines = logLines(setup.log());
    std::multiset<std::string> traffic;
    int timestamps = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each session logs one timestamp line followed by a bare CR LF line. All other lines must
        // match the expected multiset exactly, which shows that no line was torn or mixed with
        // another session's.
        if (isTimestampLine(lines[i])) {
            ++timestamps;
            EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1] == "\r\n");
            ++i;
        } else {
            traffic.insert(lines[i]);
        }
    }
    EXPECT_EQ(timestamps, clients);
    EXPECT_TRUE(traffic == expectedLog) << "the log holds lines no session sent or received";

    // A session cut off by Ctrl-C removes nothing.
    Client open(connectLoopback(port));
    EXPECT_EQ(open.line(), greetingLine());
    EXPECT_EQ(open.command("USER user0"), "+OK user0. Enter password\r\n");
    EXPECT_EQ(open.command("PASS pw0"), "+OK Login in\r\n");
    // DELE only marks the message. SIGINT ends the daemon before any QUIT, so 1.rcv must still
    // exist afterwards.
    EXPECT_EQ(open.command("DELE 1"), "+OK message 1 deleted \r\n");
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 1);
    EXPECT_TRUE(daemon.out().ends_with("\nUser Break! \n"));
    // The cut-off session adds no "Close socket: " line, so the count stays at the number of
    // clients.
    EXPECT_EQ(countOf(daemon.out(), "Close socket: "), clients);
    EXPECT_TRUE(exists(boxes[0] + "/1.rcv"));
    // The connection ends with no further reply.
    EXPECT_EQ(open.rest(), "");
}

// Hostile clients and scarce resources: a client gone in the middle of TOP,
// a flood without a line end, NUL and high-bit bytes, a thousand idle
// connections, and the daemon out of descriptors. Each run ends only the
// session concerned; the daemon keeps serving, and nothing marked is kept
// or unmarked lost.
#include "test_support.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

using namespace testing_support;

namespace {

const std::string login = "USER bob\r\nPASS secret\r\n";
const std::string loginReplies = "+OK bob. Enter password\r\n+OK Login in\r\n";

// A daemon on port 110 of a network namespace of this test's own, with bob
// (password secret) and one message; null when namespaces are not allowed.
struct Daemon {
    MailSetup setup;
    std::string box;
    std::unique_ptr<Process> process;

    explicit Daemon(const std::map<int, unsigned long>& limits = {})
    {
        box = setup.addUser("bob", "secret");
        writeFile(box + "/1.rcv", "Subject: kept\r\n\r\nstays\r\n");
        if (enterPrivateNetwork())
            process = std::make_unique<Process>(startDaemon(setup, limits));
    }
    // A fresh client logs in and finds one message.
    void expectServing()
    {
        ASSERT_TRUE(process->running());
        Client client(connectLoopback(110));
        EXPECT_EQ(client.line(), greetingLine());
        client.send(login + "STAT\r\nQUIT\r\n");
        EXPECT_EQ(client.rest(), loginReplies + "+OK 1 message(s) \r\n" + quitLine());
    }
    int closedSessions() { return countOf(process->out(), "Close socket: "); }
};

// The highest resident memory of a process so far, in KiB.
long peakResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (status >> key)
        if (key == "VmHWM:" && status >> value)
            break;
    return value;
}

bool readable(int fd)
{
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, 0) > 0;
}

// Lets this process hold at least count descriptors.
void allowDescriptors(rlim_t count)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= count)
        return;
    limit.rlim_cur = count;
    limit.rlim_max = std::max(limit.rlim_max, count);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

} // namespace

// The client marks message 1, asks for its top thousands of times over and
// leaves after the first lines: with the client's small receive buffer the
// server is cut off while it sends. The session still ends as usual: it
// removes the marked message and nothing else.
TEST(Faults, ClientGoneInTheMiddleOfTopEndsOnlyItsSession)
{
    Daemon daemon;
    if (!daemon.process)
        GTEST_SKIP() << "a private network namespace needs root";
    std::string lines;
    for (int i = 0; i < 12; ++i)
        lines += "line " + std::to_string(i) + " " + std::string(200, 'x') + "\r\n";
    writeFile(daemon.box + "/1.rcv", "Subject: 1.rcv\r\n" + lines);
    writeFile(daemon.box + "/2.rcv", "Subject: 2.rcv\r\n" + lines);
    // 8 MB of answers: more than the kernel buffers on both sides hold.
    std::string commands = login + "DELE 1\r\n";
    for (int i = 0; i < 3000; ++i)
        commands += "TOP 1\r\n";
    std::string first;
    {
        Client client(connectLoopback(110, defaultDeadline, 4096));
        client.send(commands);
        EXPECT_EQ(client.until("+OK\r\nSubject: "),
                  greetingLine() + loginReplies + "+OK message 1 deleted \r\n+OK\r\nSubject: ");
        first = client.line();
        ASSERT_TRUE(first == "1.rcv\r\n" || first == "2.rcv\r\n") << first;
        // Unread answers on the socket: closing it resets the connection.
    }
    EXPECT_TRUE(waitUntil([&] { return daemon.closedSessions() == 1; }));
    EXPECT_EQ(listDirectory(daemon.box), std::vector<std::string> { first == "1.rcv\r\n" ? "2.rcv" : "1.rcv" });
    daemon.expectServing();
}

// 100 MiB without a line end: the channel reads it as lines of 511 bytes
// and answers each, the session goes on afterwards, and the daemon's memory
// does not grow with the input.
TEST(Faults, HundredMegabytesWithoutLineEnd)
{
    Daemon daemon;
    if (!daemon.process)
        GTEST_SKIP() << "a private network namespace needs root";
    constexpr size_t total = 100 * 1024 * 1024;
    constexpr size_t chunk = 1024 * 1024;
    const std::string unknown = "-ERR Unknown command \r\n";
    Client client(connectLoopback(110));
    ASSERT_EQ(client.line(), greetingLine());
    std::thread sender([&client] {
        const std::string block(chunk, 'x');
        for (size_t sent = 0; sent < total; sent += chunk)
            client.send(block);
        client.send("\r\nNOOP\r\n");
    });
    // 205201 lines of 511 bytes, then one of the 87 bytes left.
    constexpr long expectedUnknown = static_cast<long>(total / 511) + 1;
    long unknowns = 0;
    long earlyPeak = -1;
    std::string reply;
    while ((reply = client.line()) == unknown) {
        if (++unknowns == expectedUnknown / 10)
            earlyPeak = peakResidentKb(daemon.process->pid());
    }
    if (reply != "+OK \r\n")
        client.shutdownWrite(); // the sender must not wait for a server that went quiet
    sender.join();
    EXPECT_EQ(unknowns, expectedUnknown);
    EXPECT_EQ(reply, "+OK \r\n");
    long latePeak = peakResidentKb(daemon.process->pid());
    ASSERT_GT(earlyPeak, 0);
    // The last 90 MiB of input left the peak where the first 10 had put it.
    EXPECT_LT(latePeak - earlyPeak, 16 * 1024) << earlyPeak << " KiB, then " << latePeak << " KiB";

    client.send(login + "STAT\r\nQUIT\r\n");
    EXPECT_EQ(client.rest(), loginReplies + "+OK 1 message(s) \r\n" + quitLine());
    daemon.expectServing();
}

// Thousands of NUL and high-bit bytes are lines like any others: every one
// gets its answer, the log keeps every line whole, and the session works
// normally afterwards.
TEST(Faults, NulAndHighBitBytes)
{
    MailSetup setup;
    std::string box = setup.addUser("bob", "secret");
    writeFile(box + "/1.rcv", "Subject: a\r\n");
    std::string highBits;
    for (int i = 0; i < 511 * 8; ++i)
        highBits += static_cast<char>(0x80 + i % 0x80);
    // Each flood is 8 lines of 511 bytes, then its LF ends an empty line.
    std::string input = std::string(511 * 8, '\0') + "\n" + highBits + "\n";
    input += std::string("USER bob\0\xff\xfe\r\n", 13) + "PASS secret\r\n" + "STAT\r\n" + "\xff\xfe\x80 \x81\r\n" +
             "USER \xc3\x89\xff\r\n" + "QUIT\r\n";
    const std::string unknown = "-ERR Unknown command \r\n";
    std::string expected = greetingLine();
    for (int i = 0; i < 18; ++i)
        expected += unknown;
    expected += loginReplies + "+OK 1 message(s) \r\n" + unknown;
    expected += "-ERR Invalid user name \xc3\x89\xff\r\n" + quitLine();

    SessionRun run = runSession("querndc", setup, input);
    EXPECT_EQ(run.transcript, expected);
    EXPECT_EQ(run.status, 255);
    // Timestamp, its empty line, the greeting, then a line received and a
    // reply sent for each of the 24 lines.
    EXPECT_EQ(logLines(setup.log()).size(), 3u + 2 * 24);
    EXPECT_EQ(listDirectory(box), std::vector<std::string> { "1.rcv" });
}

// A thousand clients that connect and then say nothing each hold a session
// thread; a new client is still served at once.
TEST(Faults, ThousandIdleConnectionsAndANewClientIsServed)
{
    constexpr int idle = 1000;
    allowDescriptors(idle + 200);
    Daemon daemon({ { RLIMIT_NOFILE, idle + 200 } });
    if (!daemon.process)
        GTEST_SKIP() << "a private network namespace needs root";
    std::vector<Client> clients;
    clients.reserve(idle);
    for (int i = 0; i < idle; ++i) {
        clients.emplace_back(connectLoopback(110));
        ASSERT_GE(clients.back().fd(), 0) << "connection " << i;
    }
    for (int i = 0; i < idle; ++i)
        ASSERT_EQ(clients[static_cast<size_t>(i)].line(), greetingLine()) << "connection " << i;
    daemon.expectServing();
    clients.clear();
    EXPECT_TRUE(waitUntil([&] { return daemon.closedSessions() == idle + 1; }));
    EXPECT_TRUE(daemon.process->running());
}

// With a low descriptor limit the daemon runs out while clients keep
// connecting: it reports the failed accept and goes on, and once sessions
// end, the client that waited is served like any other.
TEST(Faults, DescriptorsExhaustedThenServingAgain)
{
    Daemon daemon({ { RLIMIT_NOFILE, 32 } });
    if (!daemon.process)
        GTEST_SKIP() << "a private network namespace needs root";
    const std::string exhausted = "Accept(): Too many open files";
    std::vector<Client> greeted;
    std::unique_ptr<Client> waiting;
    for (int i = 0; i < 40 && !waiting; ++i) {
        auto client = std::make_unique<Client>(connectLoopback(110));
        ASSERT_GE(client->fd(), 0);
        ASSERT_TRUE(waitUntil([&] {
            return readable(client->fd()) || daemon.process->err().find(exhausted) != std::string::npos;
        }));
        if (readable(client->fd())) {
            ASSERT_EQ(client->line(), greetingLine());
            greeted.push_back(std::move(*client));
        } else {
            waiting = std::move(client);
        }
    }
    ASSERT_TRUE(waiting) << "the daemon never ran out of descriptors";
    EXPECT_GT(greeted.size(), 20u);
    EXPECT_TRUE(daemon.process->running());

    greeted.clear();
    EXPECT_EQ(waiting->line(), greetingLine());
    waiting->send(login + "STAT\r\nQUIT\r\n");
    EXPECT_EQ(waiting->rest(), loginReplies + "+OK 1 message(s) \r\n" + quitLine());
    daemon.expectServing();
}

// Hostile clients and scarce resources: a client gone in the middle of TOP,
// a flood without a line end, NUL and high-bit bytes, a thousand idle
// connections, the daemon out of descriptors or threads, and a log that
// cannot be written. Each run ends only the session concerned; the daemon
// keeps serving, and nothing marked is kept or unmarked lost.
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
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

    // prepare adds to the setup before the daemon loads it.
    explicit Daemon(const std::map<int, unsigned long>& limits = {}, const std::map<std::string, std::string>& env = {},
                    const std::function<void(MailSetup&)>& prepare = {})
    {
        box = setup.addUser("bob", "secret");
        writeFile(box + "/1.rcv", "Subject: kept\r\n\r\nstays\r\n");
        if (prepare)
            prepare(setup);
        if (enterPrivateNetwork())
            process = std::make_unique<Process>(startDaemon(setup, limits, env));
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

// 100 MiB of pipelined commands of 511 bytes each (blanks padding them):
// every one is answered, the daemon's memory does not grow with the input,
// and the session goes on afterwards.
TEST(Faults, HundredMegabytesOfPipelinedCommands)
{
    Daemon daemon;
    if (!daemon.process)
        GTEST_SKIP() << "a private network namespace needs root";
    constexpr size_t total = 100 * 1024 * 1024;
    const std::string command = "NOOP" + std::string(505, ' ') + "\r\n";
    const std::string noop = "+OK \r\n";
    Client client(connectLoopback(110));
    ASSERT_EQ(client.line(), greetingLine());
    constexpr long commands = static_cast<long>(total / 511);
    std::thread sender([&] {
        std::string block;
        for (int i = 0; i < 2048; ++i)
            block += command;
        long sent = 0;
        for (; sent + 2048 <= commands; sent += 2048)
            client.send(block);
        for (; sent < commands; ++sent)
            client.send(command);
    });
    long answered = 0;
    long earlyPeak = -1;
    std::string reply;
    while (answered < commands && (reply = client.line()) == noop) {
        if (++answered == commands / 10)
            earlyPeak = peakResidentKb(daemon.process->pid());
    }
    if (answered < commands)
        client.shutdownWrite(); // the sender must not wait for a server that went quiet
    sender.join();
    EXPECT_EQ(answered, commands);
    long latePeak = peakResidentKb(daemon.process->pid());
    ASSERT_GT(earlyPeak, 0);
    // The last 90 MiB of input left the peak where the first 10 had put it.
    EXPECT_LT(latePeak - earlyPeak, 16 * 1024) << earlyPeak << " KiB, then " << latePeak << " KiB";

    client.send(login + "STAT\r\nQUIT\r\n");
    EXPECT_EQ(client.rest(), loginReplies + "+OK 1 message(s) \r\n" + quitLine());
    daemon.expectServing();
}

// 100 MiB without a line end are lines of 511 bytes, none of them a
// command: the tenth unknown one in a row ends the session, so the log
// gets ten lines and why the session ended, not 100 MiB; the daemon goes
// on serving.
TEST(Faults, HundredMegabytesWithoutLineEndEndTheSession)
{
    Daemon daemon;
    if (!daemon.process)
        GTEST_SKIP() << "a private network namespace needs root";
    Client client(connectLoopback(110));
    ASSERT_EQ(client.line(), greetingLine());
    std::thread sender([&client] {
        const std::string block(1024 * 1024, 'x');
        for (int i = 0; i < 100; ++i)
            client.send(block); // fails once the server has closed
    });
    std::string unknowns;
    for (int i = 0; i < 10; ++i)
        unknowns += "-ERR Unknown command \r\n";
    EXPECT_EQ(client.rest(), unknowns);
    client.shutdownWrite();
    sender.join();
    daemon.expectServing();
    EXPECT_LT(daemon.setup.log().size(), 64u * 1024);
    EXPECT_NE(daemon.setup.log().find("S! closing: 10 failed commands in a row\r\n"), std::string::npos);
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
    std::string input = std::string(511 * 8, '\0') + "\n" + "NOOP\r\n" + highBits + "\n";
    input += std::string("USER bob\0\xff\xfe\r\n", 13) + "PASS secret\r\n" + "STAT\r\n" + "\xff\xfe\x80 \x81\r\n" +
             "USER \xc3\x89\xff\r\n" + "QUIT\r\n";
    const std::string unknown = "-ERR Unknown command \r\n";
    std::string expected = greetingLine();
    for (int i = 0; i < 18; ++i)
        expected += unknown + (i == 8 ? "+OK \r\n" : "");
    expected += loginReplies + "+OK 1 message(s) \r\n" + unknown;
    expected += "-ERR Invalid user name \xc3\x89\xff\r\n" + quitLine();

    SessionRun run = runSession("querndc", setup, input);
    EXPECT_EQ(run.transcript, expected);
    EXPECT_EQ(run.status, 255);
    // Timestamp, its empty line, the greeting, then a line received and a
    // reply sent for each of the 25 lines.
    EXPECT_EQ(logLines(setup.log()).size(), 3u + 2 * 25);
    EXPECT_EQ(listDirectory(box), std::vector<std::string> { "1.rcv" });
}

// A thousand clients that connect and then say nothing each hold a session
// thread; a new client is still served at once.
TEST(Faults, ThousandIdleConnectionsAndANewClientIsServed)
{
    constexpr int idle = 1000;
    allowDescriptors(idle + 200);
    // The default cap on sessions counts four descriptors a session.
    Daemon daemon({ { RLIMIT_NOFILE, idle + 200 } }, { { "QUERN_MAX_SESSIONS", std::to_string(idle + 100) } });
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
    // No cap on sessions keeps the daemon from running out.
    Daemon daemon({ { RLIMIT_NOFILE, 32 } }, { { "QUERN_MAX_SESSIONS", "1000" } });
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

// Clients that would hold a session thread for ever are closed: one that
// sends a byte now and then but never ends its line, one that keeps busy
// without logging in, and one that stops reading in the middle of a large
// answer. Each is closed once its wait is over (the settings make the
// waits short here), the log says why, and the daemon goes on serving.
TEST(Faults, SlowClientsAreClosed)
{
    Daemon daemon({}, { { "QUERN_TIMEOUT", "2" }, { "QUERN_LOGIN_TIMEOUT", "3" } }, [](MailSetup& setup) {
        std::string big = setup.addUser("carl", "pw");
        writeFile(big + "/1.rcv", "Subject: big\r\n\r\n" + std::string(32 * 1024 * 1024, 'b') + "\r\n");
    });
    if (!daemon.process)
        GTEST_SKIP() << "a private network namespace needs root";
    // Whether the server closed the connection before the deadline, while
    // the client did what `act` does every `everyMs`.
    auto closedWhile = [](Client& client, int everyMs, const std::function<void()>& act) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            act();
            pollfd p { client.fd(), POLLIN, 0 };
            if (::poll(&p, 1, everyMs) > 0) {
                char byte;
                ssize_t n = ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno == ECONNRESET))
                    return true;
                client.line(); // an answer; read on
            }
        }
        return false;
    };
    {
        SCOPED_TRACE("a byte now and then, never a whole line");
        Client client(connectLoopback(110));
        ASSERT_EQ(client.line(), greetingLine());
        EXPECT_TRUE(closedWhile(client, 700, [&] { client.send("N"); }));
    }
    {
        SCOPED_TRACE("busy without logging in");
        Client client(connectLoopback(110));
        ASSERT_EQ(client.line(), greetingLine());
        EXPECT_TRUE(closedWhile(client, 300, [&] { client.send("NOOP\r\n"); }));
    }
    {
        SCOPED_TRACE("stops reading in the middle of a large answer");
        Client client(connectLoopback(110, defaultDeadline, 4096));
        ASSERT_EQ(client.line(), greetingLine());
        client.send("USER carl\r\nPASS pw\r\nRETR 1\r\n");
        ASSERT_EQ(client.line(), "+OK carl. Enter password\r\n");
        ASSERT_EQ(client.line(), "+OK Login in\r\n");
        // Nothing more is read; the server must give up by itself.
        EXPECT_TRUE(waitUntil([&] { return daemon.closedSessions() == 3; }, std::chrono::seconds(30)));
    }
    std::string log = daemon.setup.log();
    EXPECT_EQ(countOf(log, "S! closing: no command line within 2 seconds\r\n"), 1) << log;
    EXPECT_EQ(countOf(log, "S! closing: no login within 3 seconds\r\n"), 1);
    EXPECT_EQ(countOf(log, "S! closing: the client took no answer for 2 seconds\r\n"), 1);
    daemon.expectServing();
}

TEST(Faults, BadTimeoutSettingsStopTheStart)
{
    for (const char* value : { "0", "abc", "86401", "", "10s" }) {
        SCOPED_TRACE(value);
        MailSetup setup;
        for (const char* name : { "QUERN_TIMEOUT", "QUERN_LOGIN_TIMEOUT" }) {
            Session s = startSession("querndc", setup, 3, { { name, value } });
            EXPECT_EQ(s.process.wait(), 12);
            EXPECT_EQ(s.process.out(), std::string("Bad ") + name + " " + value +
                                           ": use a number of seconds from 1 to 86400\n");
            EXPECT_FALSE(exists(setup.logPath()));
        }
    }
}

// A log write that fails is survived as a full disk is, by the daemon and by
// both single-session runs: the log is a FIFO whose reader left after the
// server opened it, or the traffic takes the log past the process's file
// size limit.
TEST(Faults, FailingLogWritesEndNoServer)
{
    if (!enterPrivateNetwork())
        GTEST_SKIP() << "a private network namespace needs root";
    struct Fault {
        const char* name;
        bool fifo;
        unsigned long fileSizeLimit;
    };
    const Fault faults[] = {
        { "log a FIFO whose reader left", true, 0 },
        { "log past the file size limit", false, 4096 },
    };
    struct Run {
        const char* program;
        bool daemon;
        int status;
    };
    const Run runs[] = { { "quernd", true, 1 }, { "quernd", false, 1 }, { "querndc", false, 255 } };
    // Some 8 KB of log lines.
    std::string traffic = login;
    std::string replies = loginReplies;
    for (int i = 0; i < 400; ++i) {
        traffic += "NOOP\r\n";
        replies += "+OK \r\n";
    }
    traffic += "QUIT\r\n";
    replies += quitLine();
    for (const Fault& fault : faults) {
        for (const Run& run : runs) {
            SCOPED_TRACE(std::string(fault.name) + ", " + run.program + (run.daemon ? " daemon" : " 3"));
            MailSetup setup;
            setup.addUser("bob", "secret");
            int reader = -1;
            if (fault.fifo) {
                ASSERT_EQ(::mkfifo(setup.logPath().c_str(), 0600), 0);
                reader = ::open(setup.logPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
            }
            Process::Options options;
            options.env["ETC"] = setup.etc();
            if (fault.fileSizeLimit)
                options.limits[RLIMIT_FSIZE] = fault.fileSizeLimit;
            int pair[2] = { -1, -1 };
            if (!run.daemon) {
                ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                options.args = { "3" };
                options.fds[3] = pair[1];
            }
            Process server(programPath(run.program), options);
            if (!run.daemon)
                ::close(pair[1]);
            Client client(run.daemon ? connectLoopback(110) : pair[0]);
            // The greeting is logged, so the log is open: now its reader goes.
            EXPECT_EQ(client.line(), greetingLine());
            if (reader >= 0)
                ::close(reader);
            client.send(traffic);
            EXPECT_EQ(client.rest(), replies);
            if (run.daemon) {
                Client next(connectLoopback(110));
                next.send(login + "QUIT\r\n");
                EXPECT_EQ(next.rest(), greetingLine() + loginReplies + quitLine());
                EXPECT_TRUE(server.running());
                server.signal(SIGINT);
            }
            EXPECT_EQ(server.wait(), run.status);
            if (fault.fileSizeLimit) {
                struct stat st {};
                ASSERT_EQ(::stat(setup.logPath().c_str(), &st), 0);
                EXPECT_GT(st.st_size, 0);
                EXPECT_LE(st.st_size, static_cast<off_t>(fault.fileSizeLimit));
            }
        }
    }
}

// The daemon runs as a user of its own with a low limit on that user's
// threads (RLIMIT_NPROC), and clients connect until a session thread cannot
// start. That is reported, that client's connection is closed, the sessions
// already open go on, and once a thread is free again a new client is served.
TEST(Faults, SessionThreadThatCannotStartIsReported)
{
    if (::geteuid() != 0 || !enterPrivateNetwork())
        GTEST_SKIP() << "needs root: runs the daemon as another user in a private network namespace";
    MailSetup setup;
    std::string box = setup.addUser("bob", "secret");
    writeFile(box + "/1.rcv", "Subject: kept\r\n\r\nstays\r\n");
    uid_t uid = testUid();
    setup.handTo(uid, uid);
    Process::Options options;
    options.env["ETC"] = setup.etc();
    options.limits[RLIMIT_NPROC] = 8;
    // As the systemd unit runs it: unprivileged, allowed to bind port 110.
    Process daemon = startAsUser(uid, "quernd", options, "+net_bind_service");
    auto threads = [&] { return listDirectory("/proc/" + std::to_string(daemon.pid()) + "/task").size(); };

    const std::string report = "Can not start a session thread: Resource temporarily unavailable\n";
    std::vector<Client> greeted;
    std::unique_ptr<Client> refused;
    for (int i = 0; i < 16 && !refused; ++i) {
        auto client = std::make_unique<Client>(connectLoopback(110));
        ASSERT_GE(client->fd(), 0);
        std::string first = client->line();
        if (first == greetingLine()) {
            greeted.push_back(std::move(*client));
        } else {
            EXPECT_EQ(first, "");
            refused = std::move(client);
        }
    }
    ASSERT_TRUE(refused) << "every session thread started";
    ASSERT_FALSE(greeted.empty());
    EXPECT_TRUE(waitUntil([&] { return daemon.err().find(report) != std::string::npos; })) << daemon.err();
    EXPECT_TRUE(daemon.running());

    size_t inUse = threads();
    greeted[0].send(login + "STAT\r\nQUIT\r\n");
    EXPECT_EQ(greeted[0].rest(), loginReplies + "+OK 1 message(s) \r\n" + quitLine());
    ASSERT_TRUE(waitUntil([&] { return threads() < inUse; }));
    Client next(connectLoopback(110));
    next.send(login + "STAT\r\nQUIT\r\n");
    EXPECT_EQ(next.rest(), greetingLine() + loginReplies + "+OK 1 message(s) \r\n" + quitLine());
    EXPECT_EQ(countOf(daemon.err(), report), 1);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 1);
}

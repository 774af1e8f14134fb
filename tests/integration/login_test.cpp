// Logins that cannot be guessed or flooded, through the real programs: the
// standard dialect's answers say nothing of which names are users', a
// failed login's reply waits, and a connection ends after a few failures.
#include "test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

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

namespace {

// A daemon in a network namespace of the test's own, where clients connect
// from documentation-range addresses on a veth pair (not loopback), with
// its system log caught; null process where namespaces are not allowed.
using Env = std::map<std::string, std::string>;

struct Network {
    MailSetup setup;
    std::string box;
    std::unique_ptr<SyslogCatcher> syslog;
    std::unique_ptr<Process> daemon;

    explicit Network(Env env, const std::function<void(MailSetup&)>& prepare = {})
    {
        box = setup.addUser("bob", "secret");
        writeFile(box + "/1.rcv", "Subject: kept\r\n\r\nstays\r\n");
        if (prepare)
            prepare(setup);
        if (::geteuid() != 0 || !enterPrivateNetwork() || !addClientAddresses())
            return;
        syslog = std::make_unique<SyslogCatcher>(setup.root());
        Process::Options options;
        options.env = std::move(env);
        options.env["ETC"] = setup.etc();
        daemon = std::make_unique<Process>(syslog->start(programPath("quernd"), options));
        // Waits until it listens; that first session counts for nothing.
        int probe = connectLoopback(110);
        ::close(probe);
    }
    // Sessions that have ended, the probe not counted.
    int sessionsEnded() { return countOf(daemon->out(), "Close socket: ") - 1; }
    // Connects from source; the greeting is read.
    Client from(const std::string& source)
    {
        Client client(connectFrom(source, 110));
        EXPECT_EQ(client.line(), greetingLine()) << source;
        return client;
    }
    // The system log's lines that hold part.
    std::vector<std::string> logged(const std::string& part)
    {
        std::vector<std::string> found;
        for (const std::string& message : syslog->messages())
            if (message.find(part) != std::string::npos)
                found.push_back(message.substr(message.find(": ") + 2));
        return found;
    }
};

using Seconds = std::chrono::duration<double>;

// The server keeps time in whole milliseconds.
constexpr double slack = 0.005;

// How long the server took to answer line.
double answerTime(Client& client, const std::string& line, std::string* answer = nullptr)
{
    auto start = Clock::now();
    std::string reply = client.command(line);
    if (answer)
        *answer = reply;
    return Seconds(Clock::now() - start).count();
}

} // namespace

// A failed login's reply waits: the base delay, doubling with each failure
// of the address up to the longest; another address starts from the base;
// and failures from parallel connections of one address are answered one
// after another, so they gain nothing. A right password is never delayed.
TEST(Login, FailedLoginsWaitLongerPerAddress)
{
    Network net(Env { { "QUERN_LOGIN_DELAY", "0.1" }, { "QUERN_LOGIN_DELAY_MAX", "0.8" } });
    if (!net.daemon)
        GTEST_SKIP() << "needs root for a private network with addresses of its own";
    Client guesser = net.from("192.0.2.2");
    ASSERT_EQ(guesser.command("USER bob"), "+OK bob. Enter password\r\n");
    for (double least : { 0.1, 0.2, 0.4, 0.8, 0.8 }) {
        std::string answer;
        EXPECT_GE(answerTime(guesser, "PASS wrong", &answer), least - slack);
        EXPECT_EQ(answer, "-ERR Invalid password\r\n");
    }
    Client other = net.from("198.51.100.2");
    other.command("USER bob");
    double otherWait = answerTime(other, "PASS wrong");
    EXPECT_GE(otherWait, 0.1 - slack);
    EXPECT_LT(otherWait, 0.8) << "the other address waited as long as the guesser";
    EXPECT_EQ(other.command("PASS secret"), "+OK Login in\r\n");

    // Five connections of a third address fail at once: their answers come
    // one after another, 0.1 + 0.2 + 0.4 + 0.8 + 0.8 seconds in all.
    std::vector<Client> parallel;
    for (int i = 0; i < 5; ++i) {
        parallel.push_back(net.from("192.0.2.3"));
        parallel.back().command("USER bob");
    }
    auto start = Clock::now();
    for (Client& client : parallel)
        client.send("PASS wrong\r\n");
    for (Client& client : parallel)
        EXPECT_EQ(client.line(), "-ERR Invalid password\r\n");
    EXPECT_GE(Seconds(Clock::now() - start).count(), 2.3 - slack);
}

// The daemon caps the sessions of one address and all sessions; a
// connection over a cap is refused at once (the standard dialect says why)
// while the sessions already open finish their work untouched; loopback is
// not capped per address; new clients get in once the flood is over.
TEST(Login, SessionLimitsHoldUnderAFlood)
{
    const std::string big = "Subject: big\r\n\r\n" + std::string(8 * 1024 * 1024, 'b') + "\r\n";
    Network net(Env { { "QUERN_PROTOCOL", "rfc1939" }, { "QUERN_MAX_SESSIONS", "6" },
                  { "QUERN_MAX_SESSIONS_PER_ADDRESS", "3" } },
                [&](MailSetup& setup) { writeFile(setup.addUser("carl", "pw") + "/1.rcv", big); });
    if (!net.daemon)
        GTEST_SKIP() << "needs root for a private network with addresses of its own";
    const std::string refusal = "-ERR [SYS/TEMP] Too many sessions, try again later\r\n";
    // Three sessions of one address, one of them in the middle of a large RETR.
    std::vector<Client> first;
    for (int i = 0; i < 3; ++i)
        first.push_back(net.from("192.0.2.2"));
    first[0].send("USER carl\r\nPASS pw\r\nRETR 1\r\n");
    ASSERT_EQ(first[0].line(), "+OK carl. Enter password\r\n");
    ASSERT_EQ(first[0].line(), "+OK Login in\r\n");
    ASSERT_EQ(first[0].line(), "+OK " + std::to_string(big.size()) + " octets\r\n");
    // A flood from that address: every connection refused at once.
    for (int i = 0; i < 50; ++i) {
        Client refused(connectFrom("192.0.2.2", 110));
        EXPECT_EQ(refused.rest(), refusal) << "connection " << i;
    }
    // Loopback is not capped per address, but all sessions are: three from
    // loopback fill the six, and then every address is refused.
    std::vector<Client> local;
    for (int i = 0; i < 3; ++i) {
        local.emplace_back(connectLoopback(110));
        EXPECT_EQ(local.back().line(), greetingLine());
    }
    for (const char* source : { "198.51.100.2", "192.0.2.3" }) {
        Client refused(connectFrom(source, 110));
        EXPECT_EQ(refused.rest(), refusal) << source;
    }
    Client refusedLocal(connectLoopback(110));
    EXPECT_EQ(refusedLocal.rest(), refusal);

    // The open sessions finish untouched: the RETR whole, QUIT answered.
    std::string rest = first[0].until("\r\n.\r\n");
    EXPECT_EQ(rest, big + ".\r\n");
    EXPECT_EQ(first[0].command("QUIT"), quitLine());
    for (size_t i = 1; i < first.size(); ++i)
        EXPECT_EQ(first[i].command("NOOP"), "+OK \r\n");
    first.clear();
    local.clear();
    // Once sessions have ended, new clients get in.
    ASSERT_TRUE(waitUntil([&] { return net.sessionsEnded() == 6; })) << net.daemon->out();
    Client later = net.from("198.51.100.2");
    EXPECT_EQ(later.command("USER bob"), "+OK bob. Enter password\r\n");
    EXPECT_EQ(later.command("PASS secret"), "+OK Login in\r\n");
    if (net.syslog->available()) {
        EXPECT_EQ(net.logged("connection refused: address=192.0.2.2: sessions from this address at their cap of 3").size(), 50u);
        EXPECT_EQ(net.logged("sessions in all at their cap").size(), 3u);
    }
}

// The classic dialect refuses over a cap without a word: a classic client
// expects nothing but its own replies.
TEST(Login, ClassicDialectRefusesWithoutAWord)
{
    Network net(Env { { "QUERN_MAX_SESSIONS_PER_ADDRESS", "1" } });
    if (!net.daemon)
        GTEST_SKIP() << "needs root for a private network with addresses of its own";
    Client first = net.from("192.0.2.2");
    Client refused(connectFrom("192.0.2.2", 110));
    EXPECT_EQ(refused.rest(), "");
    EXPECT_EQ(first.command("NOOP"), "+OK \r\n");
}

// Failures from tens of thousands of addresses: the table of addresses is
// bounded, so the daemon's memory stays where the first ones put it.
TEST(Login, ManyAddressesLeaveTheMemoryFlat)
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer keeps freed memory aside or grows its own with every thread";
#endif
#endif
    Network net(Env { { "QUERN_LOGIN_DELAY", "0" } });
    if (!net.daemon)
        GTEST_SKIP() << "needs root for a private network with addresses of its own";
    auto fail = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            std::string source = "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            Client client(connectFrom(source, 110));
            client.send("USER bob\r\nPASS wrong\r\nQUIT\r\n");
            ASSERT_EQ(countOf(client.rest(), "-ERR Invalid password"), 1) << source;
            if (i % 1000 == 0)
                net.daemon->out(); // its console lines must not fill the pipe
        }
    };
    fail(0, 12000);
    long early = peakResidentKb(net.daemon->pid());
    fail(12000, 30000);
    long late = peakResidentKb(net.daemon->pid());
    ASSERT_GT(early, 0);
    EXPECT_LT(late - early, 2 * 1024) << early << " KiB, then " << late << " KiB";
}

// A failed login costs the same for a name that is no user's as for a
// user whose password is a slow crypt(3) hash: the unknown name is checked
// against a hash of the table too. Measured without the delay, which would
// hide it; medians of many tries, so that noise cannot decide.
TEST(Login, UnknownNamesTakeAsLongToRefuseAsKnownOnes)
{
    MailSetup setup;
    std::string box = setup.makeMailbox("bob");
    setup.writeUsers("bob " + box + " $y$j9T$rRBSaRbgvUSTIeWGWLDHP.$0KiOW/znh4zhBU/bsyIqZV5ia7/Xe0Vbb0jubWRChY3\n");
    if (!enterPrivateNetwork())
        GTEST_SKIP() << "a private network namespace needs root";
    Process daemon = startDaemon(setup, {}, { { "QUERN_PROTOCOL", "rfc1939" } });
    std::map<std::string, std::vector<double>> times;
    for (int i = 0; i < 24; ++i) {
        for (const char* name : { "bob", "carol" }) {
            Client client(connectLoopback(110));
            client.line();
            client.command(std::string("USER ") + name);
            std::string answer;
            times[name].push_back(answerTime(client, "PASS wrong", &answer));
            ASSERT_EQ(answer, "-ERR [AUTH] Authentication failed\r\n");
        }
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    double known = median(times["bob"]);
    double unknown = median(times["carol"]);
    // The hash's work is what the check costs (a plain compare takes
    // microseconds), and the unknown name costs it too.
    EXPECT_GT(known, 0.003) << "the hash is cheaper than this test assumes";
    EXPECT_GT(unknown, known * 0.6) << known << " s for a user, " << unknown << " s for no user";
    EXPECT_LT(unknown, known * 1.6) << known << " s for a user, " << unknown << " s for no user";
}

namespace {

// The caught system log as a mail log file holds it ("Dec 13 06:00:00
// quernd[12]: ..."): the priority taken off.
std::string asLogFile(const std::vector<std::string>& messages)
{
    std::string file;
    for (const std::string& message : messages)
        file += message.substr(message.find('>') + 1) + "\n";
    return file;
}

// A fail2ban configuration directory with the filter and jail of
// packaging/, the jail turned on for a log file, an action that writes
// each ban to a file, and fail2ban's own common definitions.
struct Fail2ban {
    TempDir dir;
    Fail2ban(const std::string& logFile, int maxRetry)
    {
        for (const char* sub : { "/filter.d", "/action.d", "/jail.d" })
            ::mkdir((dir.path() + sub).c_str(), 0755);
        writeFile(dir / "filter.d/common.conf", readFile("/etc/fail2ban/filter.d/common.conf"));
        writeFile(dir / "filter.d/quern.conf", readFile(packagingPath("fail2ban/filter.d/quern.conf")));
        writeFile(dir / "fail2ban.conf", "[Definition]\nloglevel = INFO\nlogtarget = STDERR\ndbfile = :memory:\n");
        writeFile(dir / "jail.conf", "[DEFAULT]\n");
        writeFile(dir / "action.d/record.conf", "[Definition]\nactionban = echo <ip> >> " + (dir / "banned") + "\n");
        writeFile(dir / "jail.d/quern.conf",
                  adaptTemplate("fail2ban/jail.d/quern.conf",
                                { { "enabled = false", "enabled = true\naction = record\nlogpath = " + logFile },
                                  { "backend = systemd", "backend = polling" },
                                  { "maxretry = 5", "maxretry = " + std::to_string(maxRetry) } }));
    }
    std::string banned() { return readFile(dir / "banned"); }
};

} // namespace

// One system log line per login, failed login and refused connection, the
// address first and the name in a form that cannot forge the line; the
// fail2ban filter of packaging/ matches every failure and nothing else.
TEST(Login, SystemLogLinesAndTheFail2banFilter)
{
    // Each guess below has a connection of its own, and the one before may
    // not have ended yet in the daemon: room for two from one address.
    Network net(Env { { "QUERN_PROTOCOL", "rfc1939" }, { "QUERN_LOGIN_DELAY", "0" },
                      { "QUERN_MAX_SESSIONS_PER_ADDRESS", "3" } });
    if (!net.daemon)
        GTEST_SKIP() << "needs root for a private network with addresses of its own";
    if (!net.syslog->available())
        GTEST_SKIP() << "no private /dev/log here";
    Client good = net.from("192.0.2.2");
    good.command("USER BoB");
    ASSERT_EQ(good.command("PASS secret"), "+OK Login in\r\n");
    const std::string longName(300, 'n');
    const std::vector<std::pair<std::string, std::string>> names = {
        { "bob", "bob" },
        { "b\x1b[2Job", "b\\x1B[2job" },
        { "x>address=6.6.6.6", "x\\x3Eaddress=6.6.6.6" },
        { "\xc3\xa9t\xc3\xa9", "\\xC3\\xA9t\\xC3\\xA9" },
        { std::string("a\0b", 3), "a" },
        { longName, std::string(64, 'n') },
    };
    for (const auto& [name, shown] : names) {
        Client guesser = net.from("192.0.2.3");
        guesser.send("USER " + name + "\r\n");
        guesser.line();
        EXPECT_EQ(guesser.command("PASS wrong"), "-ERR [AUTH] Authentication failed\r\n");
    }
    // A fourth session from one address while three are open is refused.
    Client second = net.from("192.0.2.2");
    Client third = net.from("192.0.2.2");
    Client refused(connectFrom("192.0.2.2", 110));
    EXPECT_NE(refused.rest(), "");
    ASSERT_TRUE(net.syslog->waitFor("connection refused"));
    ASSERT_TRUE(net.syslog->waitFor("login failed", static_cast<int>(names.size())));

    EXPECT_EQ(net.logged("login: "), std::vector<std::string> { "login: address=192.0.2.2 user=<bob>" });
    std::vector<std::string> failed;
    for (const auto& [name, shown] : names)
        failed.push_back("login failed: address=192.0.2.3 user=<" + shown + ">");
    EXPECT_EQ(net.logged("login failed"), failed);
    EXPECT_EQ(net.logged("connection refused"),
              std::vector<std::string> { "connection refused: address=192.0.2.2: sessions from this address at their cap of 3" });

    // fail2ban-regex finds each failure, with its address, and nothing else.
    TempDir work;
    writeFile(work / "mail.log", asLogFile(net.syslog->messages()));
    Fail2ban config(work / "mail.log", 3);
    Process::Options options = withArgs({ "--print-all-matched", work / "mail.log", config.dir / "filter.d/quern.conf" });
    Process regex("/usr/bin/fail2ban-regex", options);
    ASSERT_EQ(regex.wait(), 0) << regex.err();
    EXPECT_NE(regex.out().find("Failregex: " + std::to_string(names.size()) + " total"), std::string::npos)
        << regex.out();
    EXPECT_NE(regex.out().find(", " + std::to_string(names.size()) + " matched, "), std::string::npos);
}

// fail2ban itself, with the jail of packaging/ and an action that records
// its bans: the address that keeps guessing is banned after the set number
// of failures, and an address that failed once is not.
TEST(Login, Fail2banBansTheGuessingAddress)
{
    Network net(Env { { "QUERN_PROTOCOL", "rfc1939" }, { "QUERN_LOGIN_DELAY", "0" } });
    if (!net.daemon)
        GTEST_SKIP() << "needs root for a private network with addresses of its own";
    if (!net.syslog->available())
        GTEST_SKIP() << "no private /dev/log here";
    TempDir work;
    std::string logFile = work / "mail.log";
    writeFile(logFile, "");
    Fail2ban config(logFile, 3);
    Process server("/usr/bin/fail2ban-server",
                   withArgs({ "-f", "-x", "-c", config.dir.path(), "-s", config.dir / "sock", "-p", config.dir / "pid" }));
    ASSERT_TRUE(waitUntil([&] { return server.err().find("Jail 'quern' started") != std::string::npos; }))
        << server.err();

    Client once = net.from("198.51.100.3");
    once.command("USER bob");
    once.command("PASS wrong");
    for (int i = 0; i < 3; ++i) {
        Client guesser = net.from("192.0.2.4");
        guesser.command("USER bob");
        guesser.command("PASS wrong");
    }
    ASSERT_TRUE(net.syslog->waitFor("login failed", 4));
    writeFile(logFile, asLogFile(net.syslog->messages()));
    EXPECT_TRUE(waitUntil([&] { return config.banned() == "192.0.2.4\n"; })) << config.banned() << server.err();
    server.signal(SIGTERM);
    server.wait();
    EXPECT_EQ(config.banned(), "192.0.2.4\n");
}

// A single-session run waits too, its delays growing within the session;
// after a quiet while (four longest waits) they start from the base again.
TEST(Login, SingleSessionRunsWaitToo)
{
    MailSetup setup;
    setup.addUser("bob", "secret");
    Session s = startSession("querndc", setup, 3, { { "QUERN_LOGIN_DELAY", "0.1" }, { "QUERN_LOGIN_DELAY_MAX", "0.4" } });
    s.client.line();
    s.client.command("USER bob");
    for (double least : { 0.1, 0.2, 0.4 })
        EXPECT_GE(answerTime(s.client, "PASS wrong"), least - slack);
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    double afterQuiet = answerTime(s.client, "PASS wrong");
    EXPECT_GE(afterQuiet, 0.1 - slack);
    EXPECT_LT(afterQuiet, 0.3) << "the failures before the quiet while still counted";
    EXPECT_EQ(s.client.command("PASS secret"), "+OK Login in\r\n");
    s.client.command("QUIT");
    EXPECT_EQ(s.process.wait(), 255);
}

// A proxy the administrator trusts tells the address of the client it
// connects for in a PROXY header (either version), and that address counts
// wherever the daemon uses one: the system log, the penalties and the caps.
// From any other address a PROXY line is an unknown command; a trusted
// proxy that sends no header is turned away.
TEST(Proxy, TrustedProxyTellsTheClientsAddress)
{
    Network net(Env { { "QUERN_TRUSTED_PROXIES", "192.0.2.9 198.51.100.8/31" }, { "QUERN_LOGIN_DELAY", "0" },
                      { "QUERN_MAX_SESSIONS_PER_ADDRESS", "1" } });
    if (!net.daemon)
        GTEST_SKIP() << "needs root for a private network with addresses of its own";
    auto proxied = [&](const std::string& proxy, const std::string& header) {
        Client client(connectFrom(proxy, 110));
        client.send(header);
        return client;
    };
    const std::string v1 = "PROXY TCP4 203.0.113.5 192.0.2.1 40000 110\r\n";
    std::string v2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c" "\xcb\x00\x71\x06" "\xc0\x00\x02\x01" "\x9c\x40\x00\x6e", 28);

    Client first = proxied("192.0.2.9", v1);
    ASSERT_EQ(first.line(), greetingLine());
    first.command("USER bob");
    EXPECT_EQ(first.command("PASS wrong"), "-ERR Invalid password\r\n");
    // Another client through the same proxy is not capped by the first ...
    Client second = proxied("198.51.100.9", v2);
    ASSERT_EQ(second.line(), greetingLine());
    second.command("USER bob");
    EXPECT_EQ(second.command("PASS secret"), "+OK Login in\r\n");
    // ... while the first client's address has its one session.
    Client again = proxied("192.0.2.9", v1);
    EXPECT_EQ(again.rest(), "");
    // No header from a trusted proxy: turned away.
    Client bare = proxied("192.0.2.9", "USER bob\r\n");
    EXPECT_EQ(bare.rest(), "");
    // A PROXY line from anyone else is just a line.
    Client other = net.from("192.0.2.2");
    EXPECT_EQ(other.command(v1.substr(0, v1.size() - 2)), "-ERR Unknown command \r\n");
    other.command("USER bob");
    other.command("PASS wrong");

    ASSERT_TRUE(net.syslog->waitFor("login failed", 2));
    ASSERT_TRUE(net.syslog->waitFor("connection refused", 2));
    EXPECT_EQ(net.logged("login failed"), (std::vector<std::string> { "login failed: address=203.0.113.5 user=<bob>",
                                                                      "login failed: address=192.0.2.2 user=<bob>" }));
    EXPECT_EQ(net.logged("login: "), std::vector<std::string> { "login: address=203.0.113.6 user=<bob>" });
    EXPECT_EQ(net.logged("connection refused"),
              (std::vector<std::string> {
                  "connection refused: address=203.0.113.5: sessions from this address at their cap of 1",
                  "connection refused: address=192.0.2.9: no PROXY header from a trusted proxy" }));
}

// querndc under a super-server reads a trusted proxy's header the same way:
// the system log names the client the header carries.
TEST(Proxy, QuerndcTakesTheHeaderToo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a system log of the test's own";
    MailSetup setup;
    setup.addUser("bob", "secret");
    SyslogCatcher syslog(setup.root());
    if (!syslog.available())
        GTEST_SKIP() << "no private /dev/log here";
    // A TCP connection on loopback, as a super-server hands it over.
    int port = freePort();
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    Client client(connectLoopback(port));
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    Process::Options options = withArgs({ "3" });
    options.env = { { "ETC", setup.etc() }, { "QUERN_TRUSTED_PROXIES", "127.0.0.1" }, { "QUERN_LOGIN_DELAY", "0" } };
    options.fds[3] = accepted;
    Process querndc = syslog.start(programPath("querndc"), options);
    ::close(accepted);

    client.send("PROXY TCP4 203.0.113.5 127.0.0.1 40000 110\r\n");
    EXPECT_EQ(client.line(), greetingLine());
    client.command("USER bob");
    EXPECT_EQ(client.command("PASS secret"), "+OK Login in\r\n");
    EXPECT_EQ(client.command("QUIT"), quitLine());
    EXPECT_EQ(querndc.wait(), 255);
    ASSERT_TRUE(syslog.waitFor("login: "));
    std::vector<std::string> messages = syslog.messages();
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [](const std::string& m) {
                               return m.find("login: address=203.0.113.5 user=<bob>") != std::string::npos;
                           }),
              messages.end());
}

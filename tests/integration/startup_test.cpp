// Start-up and end of the single-session runs: exit statuses, standard
// output, and what reaches quernd.log.
#include "test_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include <csignal>
#include <regex>

using namespace testing_support;

namespace {

const std::regex bannerLine("POP3 server v\\. 1\\.4[^\n]*\n");

// Standard output with the version banner line taken out (it must be
// there exactly once, where expected says "<banner>").
std::string withBannerMarked(const std::string& out)
{
    return std::regex_replace(out, bannerLine, "<banner>", std::regex_constants::format_first_only);
}

// A program on one end of a socketpair inherited as descriptor 3, with
// exactly the environment given (no ETC unless named).
struct Started {
    Client client;
    Process process;
};

Started startWithEnv(const std::string& program, std::map<std::string, std::string> env,
                     std::vector<std::string> args = { "3" })
{
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Process::Options options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.fds[3] = pair[1];
    Started started { Client(pair[0]), Process(programPath(program), options) };
    ::close(pair[1]);
    return started;
}

// program 0, with the connection on each of the given descriptors, as
// inetd starts a server.
Session startAsInetd(const std::string& program, const MailSetup& setup, std::initializer_list<int> descriptors)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    Process::Options options;
    options.args = { "0" };
    options.env["ETC"] = setup.etc();
    for (int fd : descriptors)
        options.fds[fd] = pair[1];
    Session session { Client(pair[0]), Process(programPath(program), options) };
    ::close(pair[1]);
    return session;
}

} // namespace

// An empty ETC counts as unset: it must not put the log and the user table
// in the root directory.
TEST(Startup, EtcUnsetOrEmptyEndsWithStatus11AndWritesNoFile)
{
    MailSetup setup;
    setup.addUser("bob", "secret");
    const std::string rootLog = "/quernd.log";
    const bool rootLogBefore = exists(rootLog);
    for (const char* program : { "quernd", "querndc" }) {
        for (bool empty : { false, true }) {
            SCOPED_TRACE(std::string(program) + (empty ? ", ETC empty" : ", ETC unset"));
            std::map<std::string, std::string> env;
            if (empty)
                env["ETC"] = "";
            Started s = startWithEnv(program, env);
            // A server that went on serves no one: it ends at once.
            s.client.shutdownWrite();
            EXPECT_EQ(s.process.wait(), 11);
            // quernd shows its banner before it reads ETC, querndc only later.
            std::string expected = std::string(program) == "quernd" ? "<banner>" : "";
            EXPECT_EQ(withBannerMarked(s.process.out()), expected + "Can not find ETC variable\n");
            EXPECT_EQ(s.client.rest(), "");
            EXPECT_FALSE(exists(setup.logPath()));
            if (!rootLogBefore && exists(rootLog)) {
                ADD_FAILURE() << "the server wrote " << rootLog;
                ::unlink(rootLog.c_str());
            }
        }
    }
}

TEST(Startup, LogThatCannotBeOpenedStopsBeforeAnythingElse)
{
    MailSetup setup;
    setup.addUser("bob", "secret");
    writeFile(setup.root() + "/plain-file", "");
    struct Case {
        const char* name;
        std::string etc;
    };
    const Case cases[] = {
        { "missing directory", setup.root() + "/missing" },
        { "ETC names a file", setup.root() + "/plain-file" },
        { "log path is a directory", setup.root() + "/logdir" },
    };
    ::mkdir((setup.root() + "/logdir").c_str(), 0755);
    ::mkdir((setup.root() + "/logdir/quernd.log").c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started d = startWithEnv("quernd", { { "ETC", c.etc } });
        EXPECT_EQ(d.process.wait(), 1);
        EXPECT_EQ(withBannerMarked(d.process.out()), "<banner>Can not open log file\r\n");
        EXPECT_EQ(d.client.rest(), "");

        Started dc = startWithEnv("querndc", { { "ETC", c.etc } });
        EXPECT_EQ(dc.process.wait(), 6);
        EXPECT_EQ(dc.process.out(), "Error: can not open logfile " + c.etc + "/quernd.log\n");
        EXPECT_EQ(dc.client.rest(), "");
    }
}

// quernd.log may be a symbolic link, as the package makes it, but the
// servers follow only a link of root's or of the user they run as, and only
// straight to the file: a link that another user put in ETC, or a chain of
// links, would let that user choose which file the server appends client
// text to. A refused link is a log that cannot be opened.
TEST(Startup, LogLinkIsFollowedOnlyWhenRootOrTheServersUserMadeIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: links of several owners and servers run as another user";
    const uid_t server = testUid();
    const uid_t other = server + 1;
    const uid_t root = 0;
    struct Case {
        const char* name;
        uid_t runAs;
        uid_t linkOwner;
        bool chain;
        bool relative;
        bool followed;
    };
    const Case cases[] = {
        { "the package's link, owned by root", server, root, false, false, true },
        { "a link of the server's own user, relative", server, server, false, true, true },
        { "a link of another user", server, other, false, false, false },
        { "a server run as root, a link of another user", root, other, false, false, false },
        { "a chain of root's links", server, root, true, false, false },
    };
    for (const char* program : { "quernd", "querndc" }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + ": " + c.name);
            MailSetup setup;
            setup.addUser("bob", "secret");
            // The target lies outside ETC, as /var/log/quern does; the
            // package's is created by the first server that logs.
            std::string logDir = setup.root() + "/log";
            ::mkdir(logDir.c_str(), 0755);
            std::string target = logDir + "/quernd.log";
            if (!c.followed)
                writeFile(target, "kept\n");
            setup.handTo(server, server);
            std::string pointedAt = c.relative ? "../log/quernd.log" : target;
            if (c.chain) {
                std::string middle = logDir + "/middle.log";
                ASSERT_EQ(::symlink(target.c_str(), middle.c_str()), 0);
                pointedAt = middle;
            }
            ASSERT_EQ(::symlink(pointedAt.c_str(), setup.logPath().c_str()), 0);
            ASSERT_EQ(::lchown(setup.logPath().c_str(), c.linkOwner, c.linkOwner), 0);

            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            Process::Options options;
            options.args = { "3" };
            options.env["ETC"] = setup.etc();
            options.fds[3] = pair[1];
            Process process = startAsUser(c.runAs, program, options);
            ::close(pair[1]);
            Client client(pair[0]);
            client.send("QUIT\r\n");
            bool quernd = std::string(program) == "quernd";
            if (c.followed) {
                EXPECT_EQ(client.rest(), greetingLine() + quitLine());
                EXPECT_EQ(process.wait(), quernd ? 1 : 255);
                EXPECT_EQ(logSessions(readFile(target)),
                          std::vector<std::string> { logSent(greetingLine()) + logReceived("QUIT") + logSent(quitLine()) });
            } else {
                EXPECT_EQ(client.rest(), "");
                EXPECT_EQ(process.wait(), quernd ? 1 : 6);
                std::string out = quernd ? "<banner>Can not open log file\r\n"
                                         : "Error: can not open logfile " + setup.logPath() + "\n";
                EXPECT_EQ(withBannerMarked(process.out()), out);
                EXPECT_EQ(readFile(target), "kept\n");
            }
        }
    }
}

TEST(Startup, QuerndcWithoutArgumentDoesNothing)
{
    MailSetup setup;
    setup.addUser("bob", "secret");
    writeFile(setup.logPath(), "old\r\n");
    struct stat before {};
    ::stat(setup.logPath().c_str(), &before);
    for (bool withEtc : { true, false }) {
        SCOPED_TRACE(withEtc ? "ETC set" : "ETC unset");
        std::map<std::string, std::string> env;
        if (withEtc)
            env["ETC"] = setup.etc();
        Started s = startWithEnv("querndc", env, {});
        EXPECT_EQ(s.process.wait(), 0);
        EXPECT_EQ(s.process.out(), "");
        EXPECT_EQ(s.process.err(), "");
    }
    struct stat after {};
    ::stat(setup.logPath().c_str(), &after);
    EXPECT_EQ(setup.log(), "old\r\n");
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// Each program ends a session with its own status, whether the client quit
// or went away, and says so on standard output.
TEST(Startup, SessionEndStatusesAndConsole)
{
    struct Case {
        const char* program;
        const char* input;
        int status;
        std::string out;
    };
    const Case cases[] = {
        { "querndc", "QUIT\r\n", 255, "<banner>Close socket: 3\n" },
        { "querndc", "NOOP\r\n", 255, "<banner>return code 0\nClose socket: 3\n" },
        { "quernd", "QUIT\r\n", 1, "<banner>Close socket: 3\n" },
        { "quernd", "", 1, "<banner>return code 0\nClose socket: 3\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.input);
        MailSetup setup;
        setup.addUser("bob", "secret");
        SessionRun run = runSession(c.program, setup, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(withBannerMarked(run.out), c.out);
        bool quit = std::string(c.input) == "QUIT\r\n";
        if (quit)
            EXPECT_EQ(run.err, "");
        else
            EXPECT_TRUE(std::regex_match(run.err, std::regex("Recv\\(\\): [^\n]+\n"))) << run.err;
        EXPECT_EQ(run.transcript.substr(0, greetingLine().size()), greetingLine());
    }
}

TEST(Startup, LogHoldsTimestampAndTrafficAndGrowsWithEachRun)
{
    MailSetup setup;
    setup.addUser("bob", "secret");
    const std::string input = "USER bob\r\nPASS secret\r\nQUIT\r\n";
    const std::string traffic = logSent(greetingLine()) + logReceived("USER bob") +
                                logSent("+OK bob. Enter password\r\n") + logReceived("PASS ****") +
                                logSent("+OK Login in\r\n") + logReceived("QUIT") + logSent(quitLine());
    runSession("querndc", setup, input);
    std::string first = setup.log();
    EXPECT_EQ(logSessions(first), std::vector<std::string> { traffic });
    runSession("quernd", setup, input);
    std::string both = setup.log();
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_EQ(logSessions(both), (std::vector<std::string> { traffic, traffic }));
    // On disk: the timestamp, CR LF, an empty line; a reply ends CR CR LF.
    EXPECT_TRUE(isTimestampLine(first.substr(0, first.find('\n') + 1)));
    EXPECT_EQ(first.substr(first.find('\n') + 1, 2), "\r\n");
    EXPECT_NE(first.find("S< USER bob\r\nS> +OK bob. Enter password\r\r\n"), std::string::npos);
}

TEST(Startup, PasswordNeverReachesTheLog)
{
    struct Case {
        const char* line;
        const char* logged;
    };
    const Case cases[] = {
        { "PASS secret", "PASS ****" },
        { "pass secret", "pass ****" },
        { "PaSs wrong extra words", "PaSs ****" },
        { "PASS", "PASS ****" },
        { " \tPASS secret", "PASS ****" },
        { "PASSWORD kept", "PASSWORD kept" },
    };
    MailSetup setup;
    setup.addUser("bob", "secret");
    std::string input = "USER bob\r\n";
    for (const Case& c : cases)
        input += std::string(c.line) + "\r\n";
    SessionRun run = runSession("querndc", setup, input + "QUIT\r\n");
    std::string log = setup.log();
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("wrong"), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_NE(log.find(logReceived(c.logged)), std::string::npos);
    }
}

// The socket argument is read as atoi reads it.
TEST(Startup, SocketArgumentReadAsLeadingDigits)
{
    struct Case {
        const char* argument;
        int fd;
    };
    const Case cases[] = { { "abc", 0 }, { "12abc", 12 } };
    for (const char* program : { "querndc", "quernd" }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + " " + c.argument);
            MailSetup setup;
            setup.addUser("bob", "secret");
            Session s = startSession(program, setup, c.fd, {}, c.argument);
            EXPECT_EQ(s.client.line(), greetingLine());
            EXPECT_EQ(s.client.command("QUIT"), quitLine());
            EXPECT_EQ(s.process.wait(), std::string(program) == "quernd" ? 1 : 255);
            EXPECT_EQ(withBannerMarked(s.process.out()), "<banner>Close socket: " + std::to_string(c.fd) + "\n");
            EXPECT_EQ(logSessions(setup.log()).size(), 1u);
        }
    }
}

TEST(Startup, MissingUserTableRefusesEveryUser)
{
    MailSetup setup;
    setup.makeMailbox("bob");
    const std::string path = setup.etc() + "/mailaddr";
    const char* input = "USER bob\r\nPASS secret\r\nSTAT\r\nQUIT\r\n";
    const std::string transcript = greetingLine() + "-ERR Invalid user name bob\r\n" + "-ERR User unknown \r\n" +
                                   "-ERR No user \r\n" + quitLine();
    SessionRun dc = runSession("querndc", setup, input);
    EXPECT_EQ(dc.transcript, transcript);
    // querndc loads the table before its banner, quernd after.
    EXPECT_EQ(withBannerMarked(dc.out), "Can not open " + path + "\n<banner>Close socket: 3\n");
    SessionRun d = runSession("quernd", setup, input);
    EXPECT_EQ(d.transcript, transcript);
    EXPECT_EQ(withBannerMarked(d.out), "<banner>Can not open " + path + "\nClose socket: 3\n");
}

// A number that names no open descriptor ends the session at once instead
// of waiting out the ten minutes.
TEST(Startup, SocketArgumentNamingNoDescriptorEndsAtOnce)
{
    MailSetup setup;
    setup.addUser("bob", "secret");
    for (const char* program : { "querndc", "quernd" }) {
        for (const char* argument : { "-1", "99" }) {
            SCOPED_TRACE(std::string(program) + " " + argument);
            Started s = startWithEnv(program, { { "ETC", setup.etc() } }, { argument });
            EXPECT_EQ(s.process.wait(std::chrono::seconds(5)), std::string(program) == "quernd" ? 1 : 255);
            EXPECT_TRUE(s.process.out().ends_with("Close socket: " + std::string(argument) + "\n"));
        }
    }
}

// inetd hands the connection over as descriptors 0, 1 and 2: the console
// texts must not reach the client, only POP3 does.
TEST(Startup, ConsoleTextsNeverReachAClientOnStandardDescriptors)
{
    for (const char* program : { "querndc", "quernd" }) {
        SCOPED_TRACE(program);
        MailSetup setup;
        setup.addUser("bob", "secret");
        auto [client, process] = startAsInetd(program, setup, { 0, 1, 2 });
        client.send("USER nobody\r\nQUIT\r\n");
        EXPECT_EQ(client.rest(), greetingLine() + "-ERR Invalid user name nobody\r\n" + quitLine());
        EXPECT_EQ(process.wait(), std::string(program) == "quernd" ? 1 : 255);
    }
}

// quernd 0 as inetd starts it: standard output is the connection. Ctrl-C
// must not write "User Break!" into the client's stream.
TEST(Startup, UserBreakStaysOffAConnectionOnStandardOutput)
{
    MailSetup setup;
    setup.addUser("bob", "secret");
    auto [client, server] = startAsInetd("quernd", setup, { 0, 1 });
    EXPECT_EQ(client.line(), greetingLine());
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(client.rest(), "");
}

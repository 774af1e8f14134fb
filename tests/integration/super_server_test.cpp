// querndc under real super-servers from Debian's packages: xinetd and
// systemd-socket-activate hand each connection over as descriptor 0 or 3.
// Each run is a full POP3 session whose every byte is checked, so a console
// text that reached the client would show; where the connection is
// standard output, the console texts must arrive in the system log instead
// (checked where the test can give the programs a /dev/log of its own).
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <regex>

using namespace testing_support;

namespace {

const std::string message = "Subject: hi\r\n\r\nHello\r\n";
constexpr int pop3Port = 110;

class SuperServer : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: super-servers run in a private network namespace";
        ASSERT_TRUE(enterPrivateNetwork());
        addSessionUser(setup, message);
        setup.handTo("nobody");
    }

    // The xinetd template, adapted to run the built querndc as nobody on
    // this test's configuration, with xinetd's own log in work.
    std::string xinetdConfiguration()
    {
        return "defaults\n{\n    log_type = FILE " + (work / "xinetd.log") + "\n}\n" +
               adaptTemplate("xinetd/quern-pop3", {
                   { "user        = " QUERN_USER, "user        = nobody" },
                   { "group       = " QUERN_USER, "group       = nogroup" },
                   { QUERN_SBINDIR "/querndc", programPathForAnyUser("querndc") },
                   { "ETC=" QUERN_ETC_DIR, "ETC=" + setup.etc() },
               });
    }

    MailSetup setup;
    TempDir work;
};

TEST_F(SuperServer, XinetdRunsTheTemplateOnDescriptorZero)
{
    SyslogCatcher syslog(work.path());
    writeFile(work / "xinetd.conf", xinetdConfiguration());
    Process xinetd = syslog.start(
        "/usr/sbin/xinetd", withArgs({ "-f", work / "xinetd.conf", "-dontfork", "-pidfile", work / "xinetd.pid" }));

    // A process for each connection: the message stays, so both fetch it.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        std::string received = fullSessionOnPort(pop3Port);
        EXPECT_EQ(received, fullSessionOutput(message));
    }
    if (syslog.available()) {
        EXPECT_TRUE(syslog.waitFor("querndc[", 4)) << testing::PrintToString(syslog.messages());
        // Facility mail, level info: <22>.
        EXPECT_TRUE(syslog.waitFor("<22>", 4));
        EXPECT_TRUE(syslog.waitFor("POP3 server v. 1.4", 2));
        EXPECT_TRUE(syslog.waitFor("Close socket: 0", 2));
    }

    xinetd.signal(SIGTERM);
    EXPECT_NE(xinetd.wait(), -1);
}

// The template's per_source limit holds: the connections of one address
// past it are closed at once, without a session, and once one of its
// sessions ends the address is served again.
TEST_F(SuperServer, XinetdTemplateCapsSessionsPerAddress)
{
    std::string configuration = xinetdConfiguration();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(configuration, found, std::regex("per_source *= *([0-9]+)\n")));
    const int perSource = std::stoi(found[1]);
    SyslogCatcher syslog(work.path());
    writeFile(work / "xinetd.conf", configuration);
    Process xinetd = syslog.start(
        "/usr/sbin/xinetd", withArgs({ "-f", work / "xinetd.conf", "-dontfork", "-pidfile", work / "xinetd.pid" }));

    std::vector<Client> open;
    for (int i = 0; i < perSource; ++i) {
        open.emplace_back(connectLoopback(pop3Port));
        ASSERT_EQ(open.back().line(), greetingLine()) << "connection " << i;
    }
    Client refused(connectLoopback(pop3Port));
    EXPECT_EQ(refused.rest(), "");

    open.front().send("QUIT\r\n");
    EXPECT_EQ(open.front().rest(), quitLine());
    // xinetd counts a session until it has reaped its process.
    std::string received;
    waitUntil([&] { return (received = fullSessionOnPort(pop3Port)) != ""; });
    EXPECT_EQ(received, fullSessionOutput(message));

    xinetd.signal(SIGTERM);
    EXPECT_NE(xinetd.wait(), -1);
}

TEST_F(SuperServer, SocketActivateInetdModeOnDescriptorZero)
{
    SyslogCatcher syslog(work.path());
    Process activator = syslog.start("/usr/bin/systemd-socket-activate",
                                     withArgs({ "--inetd", "--accept", "--listen=127.0.0.1:110",
                                                "--setenv=ETC=" + setup.etc(), programPath("querndc"), "0" }));
    std::string received = fullSessionOnPort(pop3Port);
    EXPECT_EQ(received, fullSessionOutput(message));
    if (syslog.available()) {
        EXPECT_TRUE(syslog.waitFor("Close socket: 0")) << testing::PrintToString(syslog.messages());
    }
    EXPECT_EQ(activator.out(), "");
    activator.signal(SIGTERM);
    EXPECT_NE(activator.wait(), -1);
}

TEST_F(SuperServer, SocketActivateAcceptModeOnDescriptorThree)
{
    // As under a socket unit with Accept=yes: standard output is not the
    // connection, so the console texts stay there.
    Process activator("/usr/bin/systemd-socket-activate",
                      withArgs({ "--accept", "--listen=127.0.0.1:110", "--setenv=ETC=" + setup.etc(),
                                 programPath("querndc"), "3" }));
    std::string received = fullSessionOnPort(pop3Port);
    EXPECT_EQ(received, fullSessionOutput(message));
    EXPECT_TRUE(activator.waitForOutput("Close socket: 3\n")) << activator.out();
    EXPECT_EQ(activator.out().substr(0, 18), "POP3 server v. 1.4");
    activator.signal(SIGTERM);
    EXPECT_NE(activator.wait(), -1);
}

} // namespace

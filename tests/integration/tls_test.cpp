// POP3 over TLS with stunnel from Debian's packages and the configurations
// of packaging/stunnel: in front of the daemon, and in exec mode with one
// querndc per connection. The client is openssl s_client, so every byte
// of the session is checked.
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

using namespace testing_support;

namespace {

const std::string message = "Subject: over TLS\r\n\r\nHello\r\n";
constexpr int pop3Port = 110;
constexpr int pop3sPort = 995;

class Tls : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the servers run in a private network namespace";
        ASSERT_TRUE(enterPrivateNetwork());
        addSessionUser(setup, message);
        setup.handTo("nobody");

        // A throwaway self-signed certificate.
        Process openssl("/usr/bin/openssl",
                        withArgs({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout", work / "key.pem",
                                   "-out", work / "cert.pem" }));
        ASSERT_EQ(openssl.wait(), 0) << openssl.err();
    }

    Process startStunnel(const std::string& configuration,
                         std::vector<std::pair<std::string, std::string>> changes)
    {
        changes.emplace_back("/etc/ssl/certs/quern-pop3s.pem", work / "cert.pem");
        changes.emplace_back("/etc/ssl/private/quern-pop3s.key", work / "key.pem");
        writeFile(work / "stunnel.conf", adaptTemplate(configuration, changes));
        return syslog.start("/usr/bin/stunnel4", withArgs({ work / "stunnel.conf" }));
    }

    // A full session through openssl s_client; every byte it received.
    std::string sessionOverTls()
    {
        // s_client tries once, so wait until stunnel listens.
        int probe = connectLoopback(pop3sPort);
        EXPECT_GE(probe, 0) << "stunnel does not listen";
        ::close(probe);
        Process::Options options = withArgs({ "s_client", "-quiet", "-connect", "127.0.0.1:995" });
        options.input = fullSessionInput();
        Process client("/usr/bin/openssl", options);
        EXPECT_EQ(client.wait(), 0) << client.err();
        return client.out();
    }

    MailSetup setup;
    TempDir work;
    SyslogCatcher syslog { work.path() };
};

TEST_F(Tls, StunnelInFrontOfTheDaemon)
{
    Process::Options options;
    options.env["ETC"] = setup.etc();
    Process daemon(programPath("quernd"), options);
    int probe = connectLoopback(pop3Port);
    ASSERT_GE(probe, 0) << "the daemon does not listen";
    ::close(probe);
    Process stunnel = startStunnel("stunnel/quern-pop3s.conf", {});

    std::string received = sessionOverTls();
    EXPECT_EQ(received, fullSessionOutput(message));

    stunnel.signal(SIGTERM);
    EXPECT_NE(stunnel.wait(), -1);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 1);
}

TEST_F(Tls, StunnelExecModeRunsQuerndcForEachConnection)
{
    Process stunnel = startStunnel("stunnel/quern-pop3s-exec.conf",
                                   {
                                       { "setuid = " QUERN_USER, "setuid = nobody" },
                                       { "setgid = " QUERN_USER, "setgid = nogroup" },
                                       { QUERN_SBINDIR "/querndc", programPathForAnyUser("querndc") },
                                       { "ETC=" QUERN_ETC_DIR, "ETC=" + setup.etc() },
                                   });
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        std::string received = sessionOverTls();
        EXPECT_EQ(received, fullSessionOutput(message));
    }
    // The console texts went to the system log, not to the client.
    if (syslog.available()) {
        EXPECT_TRUE(syslog.waitFor("Close socket: 0", 2)) << testing::PrintToString(syslog.messages());
    }

    stunnel.signal(SIGTERM);
    EXPECT_NE(stunnel.wait(), -1);
}

} // namespace

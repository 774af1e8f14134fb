// What an administrator installs: the manual pages render cleanly, the
// logrotate file rotates a live daemon's log, and the Debian package that
// cpack builds installs with apt, sets the host up, serves mail and goes
// away again without a trace beyond what it must keep.
#include "test_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

using namespace testing_support;

namespace {

const std::string message = "Subject: installed\r\n\r\nHello\r\n";
constexpr int pop3Port = 110;

// Runs a command to its end (apt may take a while) and returns its exit
// status; output, when given, receives all it printed.
int run(const std::string& program, std::vector<std::string> args, std::string* output = nullptr)
{
    Process::Options options = withArgs(std::move(args));
    options.env["DEBIAN_FRONTEND"] = "noninteractive";
    Process process(program, options);
    int status = process.wait(std::chrono::seconds(120));
    if (output)
        *output = process.out() + process.err();
    return status;
}

TEST(ManualPages, RenderWithoutWarnings)
{
    for (const char* page : { "man/quernd.8", "man/querndc.8", "man/quernlmtp.8", "man/quernput.8", "man/mailaddr.5" }) {
        SCOPED_TRACE(page);
        Process man("/usr/bin/man", withArgs({ "--warnings", "-E", "UTF-8", "-l", packagingPath(page) }));
        EXPECT_EQ(man.wait(), 0);
        EXPECT_EQ(man.err(), "");
        EXPECT_NE(man.out().find("SECURITY"), std::string::npos);
    }
}

// The units as the build configured them, with the built programs in
// place of the installed ones: systemd reads every line, the limits
// included, without a word.
TEST(Units, SystemdAcceptsEveryLine)
{
    const char* analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze, X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir units;
    std::vector<std::string> args { "verify", "--man=no" };
    for (const char* unit : { "quernd.service", "quernd.socket", "quernd-pop3s.socket", "querndc.socket",
                              "querndc@.service", "querndc-pop3s.socket", "querndc-pop3s@.service",
                              "quernlmtp.service", "quernlmtp.socket", "quernlmtp-session.socket",
                              "quernlmtp-session@.service" }) {
        std::string text = readFile(packagingPath(std::string("systemd/") + unit));
        for (const char* program : { "quernd", "querndc", "quernlmtp" }) {
            std::string installed = std::string(QUERN_SBINDIR) + "/" + program;
            for (size_t at = text.find(installed); at != std::string::npos; at = text.find(installed, at))
                text.replace(at, installed.size(), programPath(program));
        }
        writeFile(units / unit, text);
        args.push_back(units / unit);
    }
    // A back end of many hosts: its drop-ins, read from the units' own
    // directory as from /etc/systemd/system.
    for (const char* unit : { "quernd.socket", "quernd.service", "quernlmtp.socket" }) {
        ::mkdir((units / unit + ".d").c_str(), 0755);
        writeFile(units / unit + ".d/hosts.conf", readFile(packagingPath(std::string("hosts/backend/") + unit + ".conf")));
    }
    Process::Options options = withArgs(args);
    options.env["SYSTEMD_UNIT_PATH"] = units.path() + ":";
    Process verify(analyze, options);
    EXPECT_EQ(verify.wait(), 0);
    EXPECT_EQ(verify.err(), "");
    // The daemon's two sockets reach it under the names it tells them by.
    EXPECT_NE(readFile(units / "quernd.socket").find("\nFileDescriptorName=pop3\n"), std::string::npos);
    EXPECT_NE(readFile(units / "quernd-pop3s.socket").find("\nFileDescriptorName=pop3s\nService=quernd.service\n"),
              std::string::npos);
}

// The servers keep their log open and never reopen it. After logrotate's
// copytruncate the daemon's next lines must start the emptied file: no
// hole of NUL bytes where the old content was, and nothing lost.
TEST(LogRotation, CopytruncateKeepsTheDaemonWriting)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemon runs in a private network namespace";
    ASSERT_TRUE(enterPrivateNetwork());
    MailSetup setup;
    addSessionUser(setup, message);
    TempDir work;
    writeFile(work / "logrotate.conf", adaptTemplate("logrotate/quern", {
                                           { QUERN_LOG_DIR "/quernd.log", setup.logPath() },
                                           { "su " QUERN_USER " adm", "su root root" },
                                       }));

    Process::Options options;
    options.env["ETC"] = setup.etc();
    Process daemon(programPath("quernd"), options);
    std::string first = fullSessionOnPort(pop3Port);
    EXPECT_EQ(first, fullSessionOutput(message));
    std::string before = setup.log();
    ASSERT_NE(before.find("S< USER bob\r\n"), std::string::npos);

    std::string output;
    ASSERT_EQ(run("/usr/sbin/logrotate", { "--force", "--state", work / "state", work / "logrotate.conf" }, &output), 0)
        << output;
    EXPECT_EQ(readFile(setup.logPath() + ".1"), before);

    std::string second = fullSessionOnPort(pop3Port);
    EXPECT_EQ(second, fullSessionOutput(message));
    std::string after = setup.log();
    EXPECT_EQ(after.find('\0'), std::string::npos);
    // A timestamp line ("Fri Dec 12 ...") opens the file, and the second
    // session is all of it.
    ASSERT_GE(after.size(), 30u);
    EXPECT_EQ(after.substr(24, 4), "\r\n\r\n") << after;
    EXPECT_EQ(after.find("S< USER bob\r\n"), after.rfind("S< USER bob\r\n"));
    EXPECT_NE(after.find("S> +OK Login in"), std::string::npos);

    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 1);
}

// Removes the package however the test ends, and what its installation
// left that the machine did not have before: the service user and the
// empty mailbox parent.
class InstalledPackage {
public:
    InstalledPackage() : hadUser_(::getpwnam(QUERN_USER) != nullptr), hadMailDir_(exists(QUERN_MAIL_DIR)) {}
    ~InstalledPackage()
    {
        std::string output;
        if (run("/usr/bin/apt-get", { "-o", "DPkg::Lock::Timeout=120", "purge", "-y", "quern" }, &output) != 0)
            ADD_FAILURE() << "apt-get purge quern failed:\n" << output;
        if (!hadMailDir_)
            ::rmdir(QUERN_MAIL_DIR);
        if (!hadUser_)
            run("/usr/sbin/userdel", { QUERN_USER });
    }

private:
    bool hadUser_;
    bool hadMailDir_;
};

TEST(Package, InstallsWithAptAndItsProgramsServe)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: installs the package with apt";
    std::string status;
    run("/usr/bin/dpkg-query", { "-W", "-f=${Status}", "quern" }, &status);
    if (status.find("ok installed") != std::string::npos)
        GTEST_SKIP() << "the quern package is installed on this machine; the test leaves it alone";

    TempDir out;
    // apt reads the package as its own unprivileged user.
    ::chmod(out.path().c_str(), 0755);
    std::string output;
    ASSERT_EQ(run("/usr/bin/cpack", { "-G", "DEB", "-B", out.path(), "--config",
                                      std::string(QUERN_BUILD_DIR) + "/CPackConfig.cmake" }, &output), 0)
        << output;
    std::string package;
    for (const std::string& name : listDirectory(out.path()))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".deb")
            package = out / name;
    ASSERT_FALSE(package.empty()) << output;

    InstalledPackage installed;
    ASSERT_EQ(run("/usr/bin/apt-get", { "-o", "DPkg::Lock::Timeout=120", "install", "-y", package }, &output), 0)
        << output;

    // The host is set up as the manual pages say.
    for (const char* program : { "quernd", "querndc", "quernlmtp", "quernput" })
        EXPECT_EQ(::access((std::string(QUERN_SBINDIR) + "/" + program).c_str(), X_OK), 0) << program;
    passwd* user = ::getpwnam(QUERN_USER);
    ASSERT_NE(user, nullptr);
    struct stat etc {}, mail {};
    ASSERT_EQ(::stat(QUERN_ETC_DIR, &etc), 0);
    EXPECT_EQ(etc.st_mode & 07777, 0750u);
    EXPECT_EQ(etc.st_uid, 0u);
    EXPECT_EQ(etc.st_gid, user->pw_gid);
    ASSERT_EQ(::stat(QUERN_MAIL_DIR, &mail), 0);
    EXPECT_EQ(mail.st_uid, user->pw_uid);
    char link[256] = {};
    ASSERT_GT(::readlink(QUERN_ETC_DIR "/quernd.log", link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), QUERN_LOG_DIR "/quernd.log");
    EXPECT_EQ(run("/usr/bin/man", { "-w", "quernd", "querndc", "quernlmtp", "quernput", "mailaddr" }), 0);

    // systemd accepts the installed units as they are.
    Process verify("/usr/bin/systemd-analyze",
                   withArgs({ "verify", QUERN_UNIT_DIR "/quernd.service", QUERN_UNIT_DIR "/quernd.socket",
                              QUERN_UNIT_DIR "/quernd-pop3s.socket", QUERN_UNIT_DIR "/querndc.socket",
                              QUERN_UNIT_DIR "/querndc@.service", QUERN_UNIT_DIR "/querndc-pop3s.socket",
                              QUERN_UNIT_DIR "/querndc-pop3s@.service", QUERN_UNIT_DIR "/quernlmtp.service",
                              QUERN_UNIT_DIR "/quernlmtp.socket", QUERN_UNIT_DIR "/quernlmtp-session.socket",
                              QUERN_UNIT_DIR "/quernlmtp-session@.service" }));
    EXPECT_EQ(verify.wait(), 0);
    EXPECT_EQ(verify.err(), "");

    // The installed programs deliver and serve a message.
    ASSERT_TRUE(enterPrivateNetwork());
    MailSetup setup;
    addSessionUser(setup, "");
    Process::Options delivery = withArgs({ setup.etc(), "bob" });
    delivery.input = "Subject: installed\n\nHello\n";
    Process quernput(QUERN_SBINDIR "/quernput", delivery);
    ASSERT_EQ(quernput.wait(), 0) << quernput.out();

    Process::Options options;
    options.env["ETC"] = setup.etc();
    Process daemon(QUERN_SBINDIR "/quernd", options);
    std::string received = fullSessionOnPort(pop3Port);
    EXPECT_EQ(received, fullSessionOutput(message));
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 1);

    // And quernlmtp stores a second copy, as a socket unit would start it
    // (its log line caught, not the machine's).
    TempDir logDir;
    SyslogCatcher log(logDir.path());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Process::Options lmtp = withArgs({ "3" });
    lmtp.env["ETC"] = setup.etc();
    lmtp.fds[3] = pair[1];
    Process quernlmtp = log.start(QUERN_SBINDIR "/quernlmtp", lmtp);
    ::close(pair[1]);
    Client client(pair[0]);
    client.send("LHLO installed.test\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bob@b>\r\nDATA\r\n");
    EXPECT_EQ(client.until("354 ").substr(0, 4), "220 ");
    client.line();
    client.send(message + ".\r\nQUIT\r\n");
    EXPECT_EQ(client.line().substr(0, 20), "250 2.0.0 Stored as ");
    client.rest();
    EXPECT_EQ(quernlmtp.wait(), 0);
    EXPECT_EQ(listDirectory(setup.root() + "/bob").size(), 2u);
}

} // namespace

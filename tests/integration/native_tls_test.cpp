// TLS of quern's own, through the real programs, with certificates from a
// test CA: POP3 over TLS on the daemon's pop3s socket and STLS on its pop3
// socket carry the same bytes as a clear-text session; what a client sent
// in clear before the handshake is never answered; passwords go only over
// TLS or from the host itself; AUTH PLAIN; a certificate renewed or broken
// while the daemon runs; hostile handshakes; the session limits on 995;
// many TLS sessions at once; TLS that cannot be offered at start-up.
#include "test_support.h"
#include "tls_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <regex>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

const char* const socketActivate = "/usr/bin/systemd-socket-activate";
const std::string message = "Subject: over TLS\r\n\r\nHello\r\n";
const std::map<std::string, std::string> standard = { { "QUERN_PROTOCOL", "rfc1939" } };

const std::string tlsStarts = "+OK Begin TLS negotiation\r\n";
const std::string tlsActive = "-ERR Command not permitted when TLS active\r\n";
const std::string passwordNeedsTls = "-ERR [AUTH] Passwords only over TLS: use STLS first\r\n";
const std::string loginFailed = "-ERR [AUTH] Authentication failed\r\n";

// CAPA's answer in the standard dialect: USER and SASL PLAIN where a
// password may be sent, STLS where TLS can start.
std::string capabilities(bool passwords, bool stls, bool loggedIn = false)
{
    return std::string("+OK Capability list follows\r\nTOP\r\n") + (passwords ? "USER\r\n" : "") +
           "UIDL\r\nPIPELINING\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n" + (passwords && !loggedIn ? "SASL PLAIN\r\n" : "") +
           (stls ? "STLS\r\n" : "") + ".\r\n";
}

std::string base64(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[(n >> 18) & 63];
        text += alphabet[(n >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return text;
}

// A PLAIN message: authorization identity, user, password.
std::string plain(const std::string& authorization, const std::string& user, const std::string& password)
{
    return base64(authorization + '\0' + user + '\0' + password);
}

// Lines inside TLS; each read waits at most the client's deadline.
std::string tlsUntil(TlsClient& tls, const std::string& end)
{
    std::string text;
    while (!text.ends_with(end)) {
        std::string byte = tls.receive(1);
        if (byte.empty())
            break;
        text += byte;
    }
    return text;
}

std::string tlsLine(TlsClient& tls)
{
    return tlsUntil(tls, "\r\n");
}

std::string tlsCommand(TlsClient& tls, const std::string& text)
{
    EXPECT_TRUE(tls.send(text + "\r\n")) << tls.error();
    return tlsLine(tls);
}

// A whole session on 995: handshake, greeting, bob's login, QUIT.
void loginOn995(TlsClient& tls)
{
    ASSERT_TRUE(tls.handshake()) << tls.error();
    EXPECT_EQ(tlsLine(tls), greetingLine());
    EXPECT_EQ(tlsCommand(tls, "USER bob"), "+OK bob. Enter password\r\n");
    EXPECT_EQ(tlsCommand(tls, "PASS secret"), "+OK Login in\r\n");
    EXPECT_EQ(tlsCommand(tls, "QUIT"), quitLine());
}

// STLS on a plain connection whose greeting has been read: TLS from then on,
// checked against the test CA, on a descriptor of its own.
std::unique_ptr<TlsClient> startTls(Client& plain, const std::string& root)
{
    EXPECT_EQ(plain.command("STLS"), tlsStarts);
    auto tls = std::make_unique<TlsClient>(::dup(plain.fd()), root);
    EXPECT_TRUE(tls->handshake()) << tls->error();
    return tls;
}

// The log's "S! " notes.
std::vector<std::string> notes(const std::string& log)
{
    std::vector<std::string> found;
    for (const std::string& line : logLines(log))
        if (line.starts_with("S! "))
            found.push_back(line);
    return found;
}

const std::regex tlsNote("S! TLS: TLSv1\\.[23], [A-Z0-9_-]+, (new|resumed) session\r\n");

class NativeTls : public testing::Test {
protected:
    void SetUp() override
    {
        if (::access(socketActivate, X_OK) != 0)
            GTEST_SKIP() << "systemd-socket-activate is not installed";
        addSessionUser(setup, message);
        pair = ca.issue("quern", "ec");
    }

    std::map<std::string, std::string> tlsSettings(const std::string& dialect = "rfc1939") const
    {
        return { { "QUERN_TLS_CERT", pair.certificate }, { "QUERN_TLS_KEY", pair.key }, { "QUERN_PROTOCOL", dialect } };
    }

    // quernd under socket activation with a socket named pop3 and one named
    // pop3s, as the units hand them over; through the system log's stand-in
    // where one can be made. Serving once it returns, its log empty.
    Process startDaemon(std::map<std::string, std::string> env)
    {
        Process daemon = launchDaemon(std::move(env));
        EXPECT_TRUE(waitUntil([&] { return countOf(daemon.out(), "Close socket: ") == 1; })) << daemon.out();
        writeFile(setup.logPath(), "");
        return daemon;
    }

    // The daemon starts at the first connection (systemd-socket-activate
    // waits for one), which is closed at once.
    Process launchDaemon(std::map<std::string, std::string> env)
    {
        plainPort = freePort();
        do
            tlsPort = freePort();
        while (tlsPort == plainPort);
        env["ETC"] = setup.etc();
        env.try_emplace("QUERN_LOGIN_DELAY", "0");
        Process::Options options;
        options.args = { "-l", "127.0.0.1:" + std::to_string(plainPort), "-l", "127.0.0.1:" + std::to_string(tlsPort),
                         "--fdname=pop3:pop3s" };
        for (const auto& [name, value] : env)
            options.args.insert(options.args.end(), { "-E", name + "=" + value });
        options.args.push_back(programPath("quernd"));
        Process daemon = syslog.start(socketActivate, options);
        int probe = connectLoopback(plainPort);
        EXPECT_GE(probe, 0) << "systemd-socket-activate does not listen";
        ::close(probe);
        return daemon;
    }

    std::unique_ptr<TlsClient> connectTls(int version = 0)
    {
        auto tls = std::make_unique<TlsClient>(connectLoopback(tlsPort), ca.rootFile(), version);
        EXPECT_TRUE(tls->handshake()) << tls->error();
        return tls;
    }

    // Waits until the daemon has ended `sessions` sessions since it started
    // serving.
    static bool ended(Process& daemon, int sessions)
    {
        return waitUntil([&] { return countOf(daemon.out(), "Close socket: ") >= sessions + 1; });
    }

    MailSetup setup;
    TempDir work;
    TestCa ca { work.path() };
    TestCa::Pair pair;
    SyslogCatcher syslog { work.path() };
    int plainPort = -1;
    int tlsPort = -1;
};

} // namespace

// The same session in clear on the pop3 socket, over TLS on the pop3s
// socket and after STLS: the same bytes inside TLS, in each dialect, and
// the same log lines, with the TLS version and cipher suite noted before
// the greeting. The server ends with close_notify.
TEST_F(NativeTls, SameBytesInTlsAsInClear)
{
    for (const std::string dialect : { "classic", "rfc1939" }) {
        SCOPED_TRACE(dialect);
        Process daemon = startDaemon(tlsSettings(dialect));
        const std::string input = fullSessionInput();

        Client plainClient(connectLoopback(plainPort));
        plainClient.send(input);
        std::string inClear = plainClient.rest();
        ASSERT_EQ(inClear.substr(0, greetingLine().size()), greetingLine());
        if (dialect == "classic") {
            EXPECT_EQ(inClear, fullSessionOutput(message));
        }

        std::unique_ptr<TlsClient> implicit = connectTls();
        ASSERT_TRUE(implicit->send(input));
        EXPECT_EQ(implicit->rest(), inClear);
        EXPECT_TRUE(implicit->closedWithNotify());

        if (dialect == "rfc1939") {
            Client plain(connectLoopback(plainPort));
            EXPECT_EQ(plain.line(), greetingLine());
            std::unique_ptr<TlsClient> stls = startTls(plain, ca.rootFile());
            ASSERT_TRUE(stls->send(input));
            EXPECT_EQ(greetingLine() + stls->rest(), inClear);
        }
        ASSERT_TRUE(ended(daemon, dialect == "rfc1939" ? 3 : 2));

        std::vector<std::string> sessions = logSessions(setup.log());
        ASSERT_EQ(sessions.size(), dialect == "rfc1939" ? 3u : 2u) << setup.log();
        std::smatch note;
        ASSERT_TRUE(std::regex_search(sessions[1], note, tlsNote)) << sessions[1];
        EXPECT_EQ(note.position(0), 0);
        EXPECT_EQ(sessions[1].substr(note.length(0)), sessions[0]);
        if (dialect == "rfc1939") {
            std::string stlsLines = logSent(greetingLine()) + logReceived("STLS") + logSent(tlsStarts);
            ASSERT_EQ(sessions[2].substr(0, stlsLines.size()), stlsLines);
            std::string rest = sessions[2].substr(stlsLines.size());
            ASSERT_TRUE(std::regex_search(rest, note, tlsNote)) << rest;
            EXPECT_EQ(note.position(0), 0);
            EXPECT_EQ(logSent(greetingLine()) + rest.substr(note.length(0)), sessions[0]);
        }
        daemon.signal(SIGINT);
        EXPECT_NE(daemon.wait(), -1);
    }
}

// CAPA lists STLS only where TLS can start and USER and SASL PLAIN where a
// password may be sent; STLS is refused inside TLS and after login, and is
// no command of the classic dialect or of a server without TLS.
TEST_F(NativeTls, CapaAndStlsFollowTheConnection)
{
    Process daemon = startDaemon(tlsSettings());
    {
        Client plain(connectLoopback(plainPort));
        EXPECT_EQ(plain.line(), greetingLine());
        plain.send("CAPA\r\n");
        EXPECT_EQ(plain.until(".\r\n"), capabilities(true, true));
        std::unique_ptr<TlsClient> tls = startTls(plain, ca.rootFile());
        ASSERT_TRUE(tls->send("CAPA\r\n"));
        EXPECT_EQ(tlsUntil(*tls, ".\r\n"), capabilities(true, false));
        EXPECT_EQ(tlsCommand(*tls, "STLS"), tlsActive);
        EXPECT_EQ(tlsCommand(*tls, "USER bob"), "+OK bob. Enter password\r\n");
        EXPECT_EQ(tlsCommand(*tls, "PASS secret"), "+OK Login in\r\n");
        ASSERT_TRUE(tls->send("CAPA\r\n"));
        EXPECT_EQ(tlsUntil(*tls, ".\r\n"), capabilities(true, false, true));
        EXPECT_EQ(tlsCommand(*tls, "QUIT"), quitLine());
    }
    {
        std::unique_ptr<TlsClient> tls = connectTls();
        EXPECT_EQ(tlsLine(*tls), greetingLine());
        EXPECT_EQ(tlsCommand(*tls, "STLS"), tlsActive);
        ASSERT_TRUE(tls->send("CAPA\r\n"));
        EXPECT_EQ(tlsUntil(*tls, ".\r\n"), capabilities(true, false));
        EXPECT_EQ(tlsCommand(*tls, "QUIT"), quitLine());
    }
    {
        Client plain(connectLoopback(plainPort));
        EXPECT_EQ(plain.line(), greetingLine());
        EXPECT_EQ(plain.command("USER bob"), "+OK bob. Enter password\r\n");
        EXPECT_EQ(plain.command("PASS secret"), "+OK Login in\r\n");
        EXPECT_EQ(plain.command("STLS"), "-ERR STLS only before login\r\n");
        plain.send("CAPA\r\n");
        EXPECT_EQ(plain.until(".\r\n"), capabilities(true, false, true));
        EXPECT_EQ(plain.command("QUIT"), quitLine());
    }
    daemon.signal(SIGINT);
    EXPECT_NE(daemon.wait(), -1);

    const std::string unknown = "-ERR Unknown command \r\n";
    EXPECT_EQ(runSession("querndc", setup, "STLS\r\nCAPA\r\nQUIT\r\n", tlsSettings("classic")).transcript,
              greetingLine() + unknown + unknown + quitLine());
    EXPECT_EQ(runSession("querndc", setup, "STLS\r\nCAPA\r\nQUIT\r\n", standard).transcript,
              greetingLine() + unknown + capabilities(true, false) + quitLine());
}

// Whatever the client sent after STLS before the handshake is never read
// as a command: bytes that came with STLS are thrown away, bytes that come
// after its answer must pass as TLS records and end the connection. What
// came before STLS is answered in clear.
TEST_F(NativeTls, InputSentBeforeTheHandshakeIsNeverAnswered)
{
    Process daemon = startDaemon(tlsSettings());
    {
        Client plain(connectLoopback(plainPort));
        EXPECT_EQ(plain.line(), greetingLine());
        plain.send("NOOP\r\nSTLS\r\nCAPA\r\nUSER mallory\r\n");
        EXPECT_EQ(plain.line(), "+OK \r\n");
        EXPECT_EQ(plain.line(), tlsStarts);
        TlsClient tls(::dup(plain.fd()), ca.rootFile());
        ASSERT_TRUE(tls.handshake()) << tls.error();
        EXPECT_EQ(tlsCommand(tls, "NOOP"), "+OK \r\n");
        EXPECT_EQ(tlsCommand(tls, "PASS secret"), "-ERR User unknown \r\n");
        EXPECT_EQ(tlsCommand(tls, "QUIT"), quitLine());
    }
    {
        Client plain(connectLoopback(plainPort));
        EXPECT_EQ(plain.line(), greetingLine());
        EXPECT_EQ(plain.command("STLS"), tlsStarts);
        plain.send("CAPA\r\n");
        TlsClient tls(::dup(plain.fd()), ca.rootFile());
        EXPECT_FALSE(tls.handshake());
        EXPECT_EQ(plain.rest().find("+OK"), std::string::npos);
    }
    ASSERT_TRUE(ended(daemon, 2));
    std::string log = setup.log();
    EXPECT_EQ(log.find("S< CAPA"), std::string::npos) << log;
    EXPECT_EQ(log.find("mallory"), std::string::npos) << log;
    std::vector<std::string> found = notes(log);
    ASSERT_EQ(found.size(), 2u) << log;
    EXPECT_TRUE(std::regex_match(found[0], tlsNote)) << found[0];
    EXPECT_TRUE(found[1].starts_with("S! closing: TLS handshake failed: ")) << found[1];
    daemon.signal(SIGINT);
    EXPECT_NE(daemon.wait(), -1);
}

namespace {

// A connection from source to destination:port (IPv4), or -1.
int connectFrom(const std::string& source, const std::string& destination, int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
    auto until = Clock::now() + defaultDeadline;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    while (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (Clock::now() >= until) {
            ::close(fd);
            return -1;
        }
        ::usleep(10000);
    }
    return fd;
}

bool run(const std::vector<std::string>& command)
{
    Process process(command[0], withArgs({ command.begin() + 1, command.end() }));
    return process.wait() == 0;
}

} // namespace

// While TLS is offered, a clear-text connection from another host gets no
// password in: USER, PASS and AUTH are refused with [AUTH], CAPA lists
// neither USER nor SASL, and STLS leads to a login. From the host itself,
// with QUERN_CLEARTEXT_LOGIN=allow, or without TLS, passwords are taken in
// clear as ever. The other host is a second address in the test's network
// namespace (a veth pair), or the one a trusted proxy's header carries; the
// daemon binds 110 and 995 itself.
TEST_F(NativeTls, PasswordsInClearOnlyFromTheHostItself)
{
    if (::geteuid() != 0 || !enterPrivateNetwork())
        GTEST_SKIP() << "needs root: the daemon runs in a private network namespace";
    ASSERT_TRUE(run({ "/usr/sbin/ip", "link", "add", "quern0", "type", "veth", "peer", "name", "quern1" }));
    ASSERT_TRUE(run({ "/usr/sbin/ip", "addr", "add", "192.0.2.1/24", "dev", "quern0" }));
    ASSERT_TRUE(run({ "/usr/sbin/ip", "addr", "add", "198.51.100.1/24", "dev", "quern1" }));
    ASSERT_TRUE(run({ "/usr/sbin/ip", "link", "set", "quern0", "up" }));
    ASSERT_TRUE(run({ "/usr/sbin/ip", "link", "set", "quern1", "up" }));
    const std::string other = "198.51.100.1";
    const std::string server = "192.0.2.1";
    const std::string stat = "+OK 1 " + std::to_string(message.size()) + "\r\n";
    const std::string authLine = "AUTH PLAIN " + plain("", "bob", "secret");

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string from;
        bool refused;
    };
    std::map<std::string, std::string> allow = tlsSettings();
    allow["QUERN_CLEARTEXT_LOGIN"] = "allow";
    const Case cases[] = {
        { "TLS offered, another host", tlsSettings(), other, true },
        { "TLS offered, the host itself", tlsSettings(), "127.0.0.1", false },
        { "TLS offered, clear-text logins allowed", allow, other, false },
        { "no TLS, another host", standard, other, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process daemon = testing_support::startDaemon(setup, {}, c.env);
        bool tls = c.env.count("QUERN_TLS_CERT") > 0;
        std::string to = c.from == other ? server : "127.0.0.1";
        for (const char* login : { "USER", "AUTH" }) {
            SCOPED_TRACE(login);
            Client client(connectFrom(c.from, to, 110));
            ASSERT_GE(client.fd(), 0);
            EXPECT_EQ(client.line(), greetingLine());
            client.send("CAPA\r\n");
            EXPECT_EQ(client.until(".\r\n"), capabilities(!c.refused, tls));
            if (std::string(login) == "USER") {
                EXPECT_EQ(client.command("USER bob"), c.refused ? passwordNeedsTls : "+OK bob. Enter password\r\n");
                EXPECT_EQ(client.command("PASS secret"), c.refused ? passwordNeedsTls : "+OK Login in\r\n");
            } else {
                EXPECT_EQ(client.command(authLine), c.refused ? passwordNeedsTls : "+OK Login in\r\n");
            }
            if (!c.refused) {
                EXPECT_EQ(client.command("STAT"), stat);
                EXPECT_EQ(client.command("QUIT"), quitLine());
                continue;
            }
            std::unique_ptr<TlsClient> inTls = startTls(client, ca.rootFile());
            ASSERT_TRUE(inTls->send("CAPA\r\n"));
            EXPECT_EQ(tlsUntil(*inTls, ".\r\n"), capabilities(true, false));
            if (std::string(login) == "USER") {
                EXPECT_EQ(tlsCommand(*inTls, "USER bob"), "+OK bob. Enter password\r\n");
                EXPECT_EQ(tlsCommand(*inTls, "PASS secret"), "+OK Login in\r\n");
            } else {
                EXPECT_EQ(tlsCommand(*inTls, authLine), "+OK Login in\r\n");
            }
            EXPECT_EQ(tlsCommand(*inTls, "STAT"), stat);
            EXPECT_EQ(tlsCommand(*inTls, "QUIT"), quitLine());
        }
        if (tls) {
            // POP3 over TLS on 995, which the daemon bound beside 110.
            TlsClient inTls(connectFrom(c.from, to, 995), ca.rootFile());
            ASSERT_NO_FATAL_FAILURE(loginOn995(inTls));
        }
        daemon.signal(SIGINT);
        EXPECT_EQ(daemon.wait(), 1);
        EXPECT_EQ(setup.log().find("secret"), std::string::npos);
    }

    // A proxy the daemon trusts, on the host itself, speaks for a client on
    // another host: its PROXY header comes first, before the TLS handshake
    // on 995, and the client is judged by the address it carries.
    std::map<std::string, std::string> proxied = tlsSettings();
    proxied["QUERN_TRUSTED_PROXIES"] = "127.0.0.1";
    Process daemon = testing_support::startDaemon(setup, {}, proxied);
    const std::string header = "PROXY TCP4 198.51.100.7 192.0.2.1 40000 110\r\n";
    {
        Client client(connectFrom("127.0.0.1", "127.0.0.1", 110));
        client.send(header);
        EXPECT_EQ(client.line(), greetingLine());
        EXPECT_EQ(client.command("USER bob"), passwordNeedsTls);
        EXPECT_EQ(client.command("QUIT"), quitLine());
    }
    {
        int fd = connectFrom("127.0.0.1", "127.0.0.1", 995);
        ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), static_cast<ssize_t>(header.size()));
        TlsClient inTls(fd, ca.rootFile());
        ASSERT_NO_FATAL_FAILURE(loginOn995(inTls));
    }
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 1);
}

namespace {

std::string cryptHash(const std::string& password)
{
    Process::Options options = withArgs({ "passwd", "-6", "-stdin" });
    options.input = password + "\n";
    Process openssl("/usr/bin/openssl", options);
    EXPECT_EQ(openssl.wait(), 0) << openssl.err();
    std::string hash = openssl.out();
    while (!hash.empty() && hash.back() == '\n')
        hash.pop_back();
    return hash;
}

} // namespace

// AUTH PLAIN in the standard dialect (here on a connection from the host
// itself, where no TLS is needed): with the answer on the line or after
// "+ ", plain and crypt passwords, an authorization identity that is the
// user's own; refused with [AUTH] for a wrong password, an unknown user or
// another identity; "*" cancels; a malformed or overlong answer is refused
// once. An answer longer than a command line arrives in pieces. Nothing a
// client sends in the exchange reaches the log.
TEST(NativeTlsAuth, AuthPlain)
{
    MailSetup setup;
    std::string bob = setup.makeMailbox("bob");
    writeFile(bob + "/1.rcv", message);
    // A name and password of the longest an answer in two pieces of a
    // line needs; the table's line stays within its 255 characters.
    const std::string longName(70, 'd');
    const std::string longPassword(255, 'p');
    setup.writeUsers("bob " + bob + " secret\ncarol " + setup.makeMailbox("carol") + " " + cryptHash("crypt pass") +
                     "\n" + longName + " " + setup.makeMailbox("long") + " " + cryptHash(longPassword) + "\n");
    const std::string stat = "+OK 1 " + std::to_string(message.size()) + "\r\n";
    const std::string empty = "+OK 0 0\r\n";
    const std::string loggedIn = "+OK Login in\r\n";
    const std::string challenge = "+ \r\n";
    const std::string malformed = "-ERR Malformed AUTH PLAIN answer\r\n";
    const std::string noUser = "-ERR No user \r\n";
    const std::string longAnswer = plain(longName, longName, longPassword);
    ASSERT_GT(longAnswer.size(), 511u);

    struct Case {
        const char* name;
        std::string input;
        std::string output; // after the greeting, before QUIT's reply
    };
    const Case cases[] = {
        { "initial response", "AUTH PLAIN " + plain("", "bob", "secret") + "\r\nSTAT\r\n", loggedIn + stat },
        { "answer after +", "auth plain\r\n" + plain("", "bob", "secret") + "\r\nSTAT\r\n",
          challenge + loggedIn + stat },
        { "own authorization identity", "AUTH PLAIN " + plain("BOB", "bob", "secret") + "\r\nSTAT\r\n",
          loggedIn + stat },
        { "crypt password", "AUTH PLAIN " + plain("", "carol", "crypt pass") + "\r\nSTAT\r\n", loggedIn + empty },
        { "answer in pieces", "AUTH PLAIN\r\n" + longAnswer + "\r\nSTAT\r\n", challenge + loggedIn + empty },
        { "wrong password", "AUTH PLAIN " + plain("", "bob", "secrets") + "\r\nSTAT\r\n", loginFailed + noUser },
        { "unknown user", "AUTH PLAIN\r\n" + plain("", "mallory", "secret") + "\r\n", challenge + loginFailed },
        { "another identity", "AUTH PLAIN " + plain("carol", "bob", "secret") + "\r\nSTAT\r\n",
          "-ERR [AUTH] Logging in as another user is not allowed\r\n" + noUser },
        { "cancelled", "AUTH PLAIN\r\n*\r\nSTAT\r\n", challenge + "-ERR AUTH cancelled\r\n" + noUser },
        { "empty answer", "AUTH PLAIN =\r\nAUTH PLAIN\r\n\r\n", malformed + challenge + malformed },
        { "no base64", "AUTH PLAIN " + plain("", "bob", "secret") + "!\r\n", malformed },
        { "one NUL", "AUTH PLAIN " + base64(std::string("bob\0secret", 10)) + "\r\n", malformed },
        { "other mechanisms", "AUTH LOGIN\r\nAUTH\r\n",
          "-ERR Unknown authentication mechanism: use PLAIN\r\n-ERR Unknown authentication mechanism: use PLAIN\r\n" },
        { "after login", "USER bob\r\nPASS secret\r\nAUTH PLAIN " + plain("", "bob", "secret") + "\r\n",
          "+OK bob. Enter password\r\n" + loggedIn + "-ERR Already logged in\r\n" },
        // Refused once; the rest of its line is read as lines of their own.
        { "answer too long", "AUTH PLAIN\r\n" + std::string(2000, 'A') + "\r\nNOOP\r\n",
          challenge + malformed + "-ERR Unknown command \r\n+OK \r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(setup.logPath(), "");
        SessionRun session = runSession("querndc", setup, c.input + "QUIT\r\n", standard);
        EXPECT_EQ(session.transcript, greetingLine() + c.output + quitLine());
        std::string log = setup.log();
        for (const std::string& secret : { std::string("secret"), std::string("crypt pass"), longPassword,
                                           plain("", "bob", "secret"), longAnswer.substr(0, 40),
                                           std::string("AAAAAAAA") })
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
    // A line that answers "+ " shows nothing, whatever it looks like.
    writeFile(setup.logPath(), "");
    runSession("querndc", setup, "AUTH PLAIN\r\nQUIT\r\nQUIT\r\n", standard);
    EXPECT_EQ(logSessions(setup.log()),
              std::vector<std::string> { logSent(greetingLine()) + logReceived("AUTH PLAIN ****") + logSent(challenge) +
                                         logReceived("****") + logSent(malformed) + logReceived("QUIT") +
                                         logSent(quitLine()) });
}

// AUTH's failures are failed logins like PASS's: each reply waits, each
// reaches the system log, and the third ends the connection.
TEST(NativeTlsAuth, FailedAuthCountsAsAFailedLogin)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for the system log's stand-in";
    MailSetup setup;
    setup.addUser("bob", "secret");
    TempDir work;
    SyslogCatcher syslog(work.path());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Process::Options options = withArgs({ "3" });
    options.env = { { "ETC", setup.etc() }, { "QUERN_PROTOCOL", "rfc1939" }, { "QUERN_LOGIN_DELAY", "0.3" } };
    options.fds[3] = pair[1];
    Process querndc = syslog.start(programPath("querndc"), options);
    ::close(pair[1]);
    Client client(pair[0]);
    EXPECT_EQ(client.line(), greetingLine());
    auto started = Clock::now();
    EXPECT_EQ(client.command("AUTH PLAIN " + plain("", "bob", "wrong")), loginFailed);
    // The server counts whole milliseconds.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(299));
    EXPECT_EQ(client.command("PASS wrong"), "-ERR User unknown \r\n");
    EXPECT_EQ(client.command("AUTH PLAIN"), "+ \r\n");
    EXPECT_EQ(client.command(plain("", "nobody", "wrong")), loginFailed);
    EXPECT_EQ(client.command("AUTH PLAIN " + plain("", "bob", "secret!")), loginFailed);
    EXPECT_EQ(client.rest(), "");
    EXPECT_EQ(querndc.wait(), 255);
    if (syslog.available()) {
        EXPECT_TRUE(syslog.waitFor("login failed: address=local user=<bob>", 2));
        EXPECT_TRUE(syslog.waitFor("login failed: address=local user=<nobody>"));
    }
    EXPECT_NE(setup.log().find("S! closing: 3 failed logins"), std::string::npos);
}

// TLS asked for and not possible stops either program before it serves
// anyone, with a line that says why: the daemon with status 13 (12 for a
// value a setting cannot take), querndc alike, its client getting nothing.
TEST_F(NativeTls, TlsThatCannotBeOfferedStopsBothPrograms)
{
    TestCa::Pair other = ca.issue("other", "rsa");
    writeFile(work / "garbage.pem", "not a certificate\n");
    const std::string missing = work / "missing.pem";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        int status;
        std::string console; // its start; the whole line where it ends with "\n"
        bool daemonOnly;
    };
    std::map<std::string, std::string> implicitPair = tlsSettings();
    implicitPair["QUERN_TLS"] = "implicit";
    const Case cases[] = {
        { "certificate missing", { { "QUERN_TLS_CERT", missing }, { "QUERN_TLS_KEY", pair.key } }, 13,
          "TLS can not be offered: Can not read the TLS certificate file " + missing + ": No such file or directory\n",
          false },
        { "key of another pair", { { "QUERN_TLS_CERT", pair.certificate }, { "QUERN_TLS_KEY", other.key } }, 13,
          "TLS can not be offered: The TLS key in " + other.key + " does not match the certificate in " +
              pair.certificate + " (",
          false },
        { "no certificate in the file", { { "QUERN_TLS_CERT", work / "garbage.pem" }, { "QUERN_TLS_KEY", pair.key } },
          13, "TLS can not be offered: No certificate in the TLS certificate file " + work / "garbage.pem" + " (",
          false },
        { "certificate without key", { { "QUERN_TLS_CERT", pair.certificate } }, 13,
          "TLS needs both QUERN_TLS_CERT and QUERN_TLS_KEY: QUERN_TLS_KEY is not set\n", false },
        { "implicit TLS without a pair", { { "QUERN_TLS", "implicit" } }, 13,
          "QUERN_TLS=implicit needs QUERN_TLS_CERT and QUERN_TLS_KEY: the connection starts in TLS\n", false },
        { "unknown QUERN_TLS", { { "QUERN_TLS", "yes" } }, 12,
          "Unknown QUERN_TLS yes: use implicit, or leave it unset\n", false },
        { "unknown QUERN_CLEARTEXT_LOGIN", { { "QUERN_CLEARTEXT_LOGIN", "sometimes" } }, 12,
          "Unknown QUERN_CLEARTEXT_LOGIN sometimes: use allow or refuse\n", false },
        { "implicit TLS for the daemon", implicitPair, 12,
          "QUERN_TLS=implicit is for one session on a handed-over connection; the daemon serves TLS on port 995 or "
          "on its socket named pop3s\n",
          true },
        { "a pop3s socket without a pair", standard, 13,
          "A socket named pop3s was handed over, but QUERN_TLS_CERT and QUERN_TLS_KEY are not set\n", true },
    };
    auto matches = [](const std::string& out, const std::string& console) {
        return console.ends_with("\n") ? out == console : out.starts_with(console) && out.ends_with(")\n");
    };
    const std::string banner = "POP3 server v. 1.4 (quern, Linux)\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(setup.logPath(), "");
        Process daemon = launchDaemon(c.env);
        EXPECT_EQ(daemon.wait(), c.status);
        ASSERT_TRUE(daemon.out().starts_with(banner)) << daemon.out();
        EXPECT_TRUE(matches(daemon.out().substr(banner.size()), c.console)) << daemon.out();
        EXPECT_EQ(setup.log(), "");
        if (c.daemonOnly)
            continue;
        Session session = startSession("querndc", setup, 3, c.env);
        EXPECT_EQ(session.client.rest(), "");
        EXPECT_EQ(session.process.wait(), c.status);
        EXPECT_TRUE(matches(session.process.out(), c.console)) << session.process.out();
        EXPECT_EQ(setup.log(), "");
    }
}

// Certificates are renewed in place (certbot and the like): a new
// connection gets the new pair while an open one keeps its own. Garbage
// over the files makes new TLS connections fail with a logged reason (and
// STLS answer [SYS/TEMP]) while everything else goes on; once a good pair
// is back, TLS is served again.
TEST_F(NativeTls, CertificateRenewedOrBrokenWhileTheDaemonRuns)
{
    Process daemon = startDaemon(tlsSettings());
    std::unique_ptr<TlsClient> first = connectTls();
    EXPECT_EQ(first->peerName(), "quern");
    EXPECT_EQ(tlsLine(*first), greetingLine());

    // A new pair of the other key type, written over the files in place.
    auto install = [&](const TestCa::Pair& from) {
        writeFile(pair.certificate, readFile(from.certificate));
        writeFile(pair.key, readFile(from.key));
    };
    auto served = [&](const std::string& name) {
        return waitUntil([&] {
            TlsClient client(connectLoopback(tlsPort), ca.rootFile());
            return client.handshake() && client.peerName() == name && tlsLine(client) == greetingLine();
        });
    };
    install(ca.issue("renewed", "rsa"));
    EXPECT_TRUE(served("renewed"));
    EXPECT_EQ(tlsCommand(*first, "NOOP"), "+OK \r\n");
    EXPECT_EQ(first->peerName(), "quern");

    writeFile(pair.certificate, "-----BEGIN CERTIFICATE-----\ngarbage\n");
    EXPECT_TRUE(waitUntil([&] {
        TlsClient client(connectLoopback(tlsPort), ca.rootFile());
        return !client.handshake();
    }));
    {
        Client plain(connectLoopback(plainPort));
        EXPECT_EQ(plain.line(), greetingLine());
        EXPECT_EQ(plain.command("STLS"), "-ERR [SYS/TEMP] TLS not available now, try again later\r\n");
        EXPECT_EQ(plain.command("USER bob"), "+OK bob. Enter password\r\n");
        EXPECT_EQ(plain.command("PASS secret"), "+OK Login in\r\n");
        EXPECT_EQ(plain.command("QUIT"), quitLine());
    }
    EXPECT_EQ(tlsCommand(*first, "NOOP"), "+OK \r\n");
    std::string why = "No certificate in the TLS certificate file " + pair.certificate + " (";
    EXPECT_NE(setup.log().find("S! closing: TLS not available: " + why), std::string::npos) << setup.log();
    EXPECT_NE(setup.log().find("S! TLS not available: " + why), std::string::npos) << setup.log();
    if (syslog.available()) {
        EXPECT_TRUE(syslog.waitFor("tls not available: address=127.0.0.1 reason=<" + why));
    }

    install(ca.issue("back", "ec"));
    EXPECT_TRUE(served("back"));
    if (syslog.available()) {
        EXPECT_TRUE(syslog.waitFor("tls certificate and key loaded again: " + pair.certificate + " " + pair.key, 2));
    }
    EXPECT_EQ(tlsCommand(*first, "QUIT"), quitLine());
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 1);
}

// Hostile or broken clients on 995 end only their own session, each with
// a note in the log: garbage instead of a ClientHello, a handshake cut in
// the middle, a client that says nothing (ended once its time to log in is
// up), a renegotiation attempt, a client gone without close_notify in the
// middle of RETR. What that last session marked goes exactly as in clear:
// at its end in the classic dialect, not at all in the standard one.
TEST_F(NativeTls, HostileClientsEndOnlyTheirSession)
{
    const std::string big(4 << 20, 'x');
    for (const std::string dialect : { "classic", "rfc1939" }) {
        SCOPED_TRACE(dialect);
        const std::string box = setup.root() + "/bob";
        for (const std::string& name : listDirectory(box))
            ::unlink((box + "/" + name).c_str());
        writeFile(box + "/1.rcv", message);
        writeFile(box + "/2.rcv", "Subject: big\r\n\r\n" + big);
        std::map<std::string, std::string> env = tlsSettings(dialect);
        env["QUERN_LOGIN_TIMEOUT"] = "1";
        Process daemon = startDaemon(env);
        int sessions = 0;
        auto closedByServer = [&](int fd) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            }
            ::close(fd);
            return n == 0;
        };
        {
            SCOPED_TRACE("garbage instead of a ClientHello");
            int fd = connectLoopback(tlsPort);
            ASSERT_EQ(::send(fd, "CAPA\r\n", 6, MSG_NOSIGNAL), 6);
            EXPECT_TRUE(closedByServer(fd));
            ASSERT_TRUE(ended(daemon, ++sessions));
        }
        {
            SCOPED_TRACE("a handshake cut in the middle");
            int fd = connectLoopback(tlsPort);
            std::string hello = clientHello();
            ASSERT_EQ(::send(fd, hello.data(), hello.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(hello.size() / 2));
            ::shutdown(fd, SHUT_WR);
            EXPECT_TRUE(closedByServer(fd));
            ASSERT_TRUE(ended(daemon, ++sessions));
        }
        {
            SCOPED_TRACE("a client that says nothing");
            int fd = connectLoopback(tlsPort);
            timeval wait { static_cast<time_t>(defaultDeadline.count()), 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            EXPECT_TRUE(closedByServer(fd));
            ASSERT_TRUE(ended(daemon, ++sessions));
        }
        {
            SCOPED_TRACE("a renegotiation attempt");
            std::unique_ptr<TlsClient> tls = connectTls(TLS1_2_VERSION);
            EXPECT_EQ(tlsLine(*tls), greetingLine());
            ASSERT_EQ(SSL_renegotiate(tls->ssl()), 1);
            EXPECT_NE(SSL_do_handshake(tls->ssl()), 1);
            EXPECT_EQ(lastTlsError(), "no renegotiation");
        }
        ASSERT_TRUE(ended(daemon, ++sessions));
        {
            SCOPED_TRACE("a client gone without close_notify in the middle of RETR");
            std::unique_ptr<TlsClient> tls = connectTls();
            EXPECT_EQ(tlsLine(*tls), greetingLine());
            EXPECT_EQ(tlsCommand(*tls, "USER bob"), "+OK bob. Enter password\r\n");
            EXPECT_EQ(tlsCommand(*tls, "PASS secret"), "+OK Login in\r\n");
            // The directory's order numbers the messages.
            ASSERT_TRUE(tls->send("LIST\r\n"));
            std::string list = tlsUntil(*tls, ".\r\n");
            bool first = list.find("1 " + std::to_string(message.size()) + " \r\n") != std::string::npos;
            std::string small = first ? "1" : "2";
            std::string large = small == "1" ? "2" : "1";
            EXPECT_EQ(tlsCommand(*tls, "DELE " + small).substr(0, 3), "+OK");
            ASSERT_TRUE(tls->send("RETR " + large + "\r\n"));
            EXPECT_EQ(tls->receive(100000).size(), 100000u);
            linger cut { 1, 0 };
            ::setsockopt(tls->fd(), SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
        }
        ASSERT_TRUE(ended(daemon, ++sessions));
        const std::vector<std::string> kept =
            dialect == "classic" ? std::vector<std::string> { "2.rcv" } : std::vector<std::string> { "1.rcv", "2.rcv" };
        EXPECT_EQ(listDirectory(box), kept);
        EXPECT_EQ(readFile(box + "/2.rcv").size(), big.size() + 16);

        std::vector<std::string> found = notes(setup.log());
        ASSERT_EQ(found.size(), 5u) << setup.log();
        for (int i : { 0, 1, 2 })
            EXPECT_TRUE(found[i].starts_with("S! closing: TLS handshake failed: ")) << found[i];
        EXPECT_EQ(found[2], "S! closing: TLS handshake failed: timed out\r\n");
        EXPECT_TRUE(std::regex_match(found[3], tlsNote)) << found[3];
        EXPECT_TRUE(std::regex_match(found[4], tlsNote)) << found[4];

        // And the daemon serves the next client.
        std::unique_ptr<TlsClient> next = connectTls();
        EXPECT_EQ(tlsLine(*next), greetingLine());
        EXPECT_EQ(tlsCommand(*next, "QUIT"), quitLine());
        daemon.signal(SIGINT);
        EXPECT_EQ(daemon.wait(), 1);
    }
}

// The session limits hold for 995: a connection that has not finished its
// handshake holds its place, and one over a limit is closed at once, with
// nothing sent in clear on the TLS socket.
TEST_F(NativeTls, SessionLimitsHoldOn995)
{
    std::map<std::string, std::string> env = tlsSettings();
    env["QUERN_MAX_SESSIONS"] = "2";
    Process daemon = startDaemon(env);
    int silent[2] = { connectLoopback(tlsPort), connectLoopback(tlsPort) };
    ASSERT_TRUE(waitUntil([&] { return countOf(setup.log(), "\r\n\r\n") == 2; }));

    int over = connectLoopback(tlsPort);
    char byte;
    EXPECT_EQ(::recv(over, &byte, 1, 0), 0);
    ::close(over);
    Client plain(connectLoopback(plainPort));
    EXPECT_EQ(plain.rest(), "-ERR [SYS/TEMP] Too many sessions, try again later\r\n");
    if (syslog.available()) {
        EXPECT_TRUE(syslog.waitFor("connection refused: address=127.0.0.1: sessions in all at their cap of 2", 2));
    }

    ::close(silent[0]);
    ::close(silent[1]);
    EXPECT_TRUE(waitUntil([&] {
        TlsClient client(connectLoopback(tlsPort), ca.rootFile());
        return client.handshake() && tlsLine(client) == greetingLine();
    }));
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 1);
}

// Forty clients at once, half on 995 and half with STLS: each gets its own
// mail, and every line of the log is whole.
TEST_F(NativeTls, ManyTlsSessionsSideBySide)
{
    constexpr int clients = 40;
    std::multiset<std::string> expectedLog;
    for (int k = 0; k < clients; ++k) {
        std::string user = "user" + std::to_string(k);
        writeFile(setup.addUser(user, "pw" + std::to_string(k)) + "/1.rcv", "Subject: for " + user + "\r\n");
        std::string size = std::to_string(13 + user.size() + 2);
        for (const std::string& line :
             { logSent(greetingLine()), logReceived("USER " + user), logSent("+OK " + user + ". Enter password\r\n"),
               logReceived("PASS ****"), logSent("+OK Login in\r\n"), logReceived("RETR 1"),
               logSent("+OK " + size + " octets\r\n"), logReceived("QUIT"), logSent(quitLine()) })
            expectedLog.insert(line);
        if (k % 2 == 1) {
            expectedLog.insert(logReceived("STLS"));
            expectedLog.insert(logSent(tlsStarts));
        }
    }
    Process daemon = startDaemon(tlsSettings());

    std::vector<std::string> transcripts(clients);
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            std::string user = "user" + std::to_string(k);
            std::unique_ptr<TlsClient> tls;
            std::string& transcript = transcripts[k];
            if (k % 2 == 0) {
                tls = std::make_unique<TlsClient>(connectLoopback(tlsPort), ca.rootFile());
                if (!tls->handshake())
                    return;
            } else {
                Client plain(connectLoopback(plainPort));
                transcript = plain.line();
                plain.send("STLS\r\n");
                transcript += plain.line();
                tls = std::make_unique<TlsClient>(::dup(plain.fd()), ca.rootFile());
                if (!tls->handshake())
                    return;
                transcript += greetingLine();
            }
            tls->send("USER " + user + "\r\nPASS pw" + std::to_string(k) + "\r\nRETR 1\r\nQUIT\r\n");
            transcript += tls->rest();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int k = 0; k < clients; ++k) {
        std::string user = "user" + std::to_string(k);
        std::string mail = "Subject: for " + user + "\r\n";
        EXPECT_EQ(transcripts[k], greetingLine() + (k % 2 == 1 ? tlsStarts + greetingLine() : "") + "+OK " + user +
                                      ". Enter password\r\n+OK Login in\r\n+OK " + std::to_string(mail.size()) +
                                      " octets\r\n" + mail + ".\r\n" + quitLine())
            << k;
    }
    ASSERT_TRUE(ended(daemon, clients));
    std::multiset<std::string> logged;
    int timestamps = 0;
    for (const std::string& line : logLines(setup.log())) {
        if (isTimestampLine(line))
            ++timestamps;
        else if (std::regex_match(line, tlsNote))
            logged.insert("TLS note");
        else if (line != "\r\n")
            logged.insert(line);
    }
    EXPECT_EQ(timestamps, clients);
    EXPECT_EQ(logged.count("TLS note"), static_cast<size_t>(clients));
    logged.erase("TLS note");
    EXPECT_EQ(logged, expectedLog);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(), 1);
}

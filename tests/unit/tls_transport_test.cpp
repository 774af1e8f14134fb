// TlsTransport against real clients: openssl s_client where the protocol
// matters (versions, key types, resumption, STLS), OpenSSL's client library
// in the test where bytes are counted or cut. The server's side runs on a
// thread with the daemon's 64 KiB session stack.
#include "platform/clock.h"
#include "platform/tls_context.h"
#include "platform/tls_transport.h"
#include "tls_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>

using namespace testing_support;

namespace {

constexpr size_t sessionStackSize = 64 * 1024;
constexpr int handshakeMs = 10000;

// A thread with the daemon's stack size; joined when it goes.
class SmallStackThread {
public:
    explicit SmallStackThread(std::function<void()> work) : work_(std::move(work))
    {
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        ::pthread_attr_setstacksize(&attr, sessionStackSize);
        started_ = ::pthread_create(&thread_, &attr, run, this) == 0;
        ::pthread_attr_destroy(&attr);
        EXPECT_TRUE(started_);
    }
    ~SmallStackThread() { join(); }
    // Whether the work ended before the deadline.
    bool finished(std::chrono::milliseconds deadline = defaultDeadline)
    {
        return done_.get_future().wait_for(deadline) == std::future_status::ready;
    }
    void join()
    {
        if (started_)
            ::pthread_join(thread_, nullptr);
        started_ = false;
    }

private:
    static void* run(void* self)
    {
        auto* thread = static_cast<SmallStackThread*>(self);
        thread->work_();
        thread->done_.set_value();
        return nullptr;
    }
    std::function<void()> work_;
    std::promise<void> done_;
    pthread_t thread_ {};
    bool started_ = false;
};

// What the server's side saw of one connection.
struct Served {
    bool handshaken = false;
    std::string failure;
    std::string version;
    std::string cipher;
    bool resumed = false;
    std::string received;
    ssize_t end = 0; // what the last receive returned
    int endErrno = 0;
};

// Receives until the input ends with "QUIT\r\n" or the connection ends,
// sending every piece straight back.
void echo(TlsTransport& transport, Served& served, int waitMs = 10000)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = transport.receive(buffer, sizeof buffer, monotonicMs() + waitMs);
        if (n <= 0) {
            served.end = n;
            served.endErrno = errno;
            return;
        }
        served.received.append(buffer, static_cast<size_t>(n));
        if (!transport.send(buffer, static_cast<size_t>(n), waitMs))
            return;
        if (served.received.ends_with("QUIT\r\n"))
            return;
    }
}

// One connection's server side: the handshake, then work (an echo unless
// given), then close.
void serve(std::unique_ptr<TlsTransport> transport, Served& served,
           const std::function<void(TlsTransport&, Served&)>& work = {}, int handshakeTimeMs = handshakeMs)
{
    served.handshaken = transport->handshake(monotonicMs() + handshakeTimeMs);
    if (served.handshaken) {
        served.version = transport->version();
        served.cipher = transport->cipher();
        served.resumed = transport->resumed();
        if (work)
            work(*transport, served);
        else
            echo(*transport, served);
    }
    served.failure = transport->failure();
    transport->close();
}

std::pair<int, int> socketPair()
{
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    return { pair[0], pair[1] };
}

// A listening socket on 127.0.0.1, for clients that connect by address.
class Listener {
public:
    Listener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The next connection, or -1 when none came in time.
    int accept()
    {
        pollfd p { fd_, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(defaultDeadline).count())) != 1)
            return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_;
    int port_ = 0;
};

// A test CA with an ECDSA and an RSA pair, made once per test process.
struct Credentials {
    Credentials() : ca(dir.path()), ec(ca.issue("ec-server", "ec")), rsa(ca.issue("rsa-server", "rsa")) {}
    TempDir dir;
    TestCa ca;
    TestCa::Pair ec;
    TestCa::Pair rsa;
};
Credentials& credentials()
{
    static Credentials made;
    return made;
}

TlsCredentials pairOf(const TestCa::Pair& pair)
{
    std::string error;
    std::unique_ptr<TlsContext> context = TlsContext::load(pair.certificate, pair.key, error);
    EXPECT_TRUE(context) << error;
    return context ? context->forConnection().credentials : TlsCredentials();
}

// openssl s_client against the listener: input sent, then (-ign_eof) it
// reads until the server closes.
Process sClient(const Listener& listener, const std::string& input, std::vector<std::string> options)
{
    std::vector<std::string> args = { "s_client", "-connect", listener.address(), "-servername", "localhost",
                                       "-verify_hostname", "localhost", "-CAfile", credentials().ca.rootFile(),
                                       "-verify_return_error", "-ign_eof" };
    args.insert(args.end(), options.begin(), options.end());
    Process::Options processOptions = withArgs(args);
    processOptions.input = input;
    return Process("/usr/bin/openssl", processOptions);
}

} // namespace

TEST(TlsTransport, EchoesWithEachVersionAndKeyType)
{
    struct Case {
        const char* name;
        const char* version;
        bool rsa;
        const char* cipher;
    };
    for (const Case& c : { Case { "TLS 1.3, ECDSA P-256", "-tls1_3", false, "TLS_AES_128_GCM_SHA256" },
                           Case { "TLS 1.3, RSA", "-tls1_3", true, "TLS_AES_128_GCM_SHA256" },
                           Case { "TLS 1.2, ECDSA P-256", "-tls1_2", false, "ECDHE-ECDSA-AES128-GCM-SHA256" },
                           Case { "TLS 1.2, RSA", "-tls1_2", true, "ECDHE-RSA-AES128-GCM-SHA256" } }) {
        SCOPED_TRACE(c.name);
        TlsCredentials pair = pairOf(c.rsa ? credentials().rsa : credentials().ec);
        Listener listener;
        const std::string input = "USER bob\r\n\xff\x01 any bytes \r\nQUIT\r\n";
        Process client = sClient(listener, input, { c.version });
        int fd = listener.accept();
        ASSERT_GE(fd, 0);
        Served served;
        serve(std::make_unique<TlsTransport>(fd, pair), served);
        EXPECT_EQ(client.wait(), 0) << client.err();
        EXPECT_TRUE(served.handshaken) << served.failure;
        EXPECT_EQ(served.failure, "");
        EXPECT_EQ(served.received, input);
        EXPECT_EQ(served.version, c.version == std::string("-tls1_3") ? "TLSv1.3" : "TLSv1.2");
        EXPECT_EQ(served.cipher, c.cipher);
        EXPECT_NE(client.out().find(input), std::string::npos) << client.out();
        EXPECT_NE(client.out().find("Verify return code: 0 (ok)"), std::string::npos) << client.out();
    }
}

namespace {

void sendRaw(int fd, const std::string& bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

} // namespace

// Whatever a client does wrong, the handshake ends within its time with a
// reason an administrator can look for, and only that connection ends.
TEST(TlsTransport, RefusedHandshakesEndWithTheirReason)
{
    TlsCredentials pair = pairOf(credentials().ec);
    const std::string hello = clientHello();
    ASSERT_GT(hello.size(), 100u);
    struct Case {
        const char* name;
        std::string bytes; // sent by the client, which then does as close says
        bool close;
        const char* failure;
    };
    const Case cases[] = {
        { "a POP3 command instead of a ClientHello", "CAPA\r\n", true, "wrong version number" },
        { "an HTTP request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", true, "http request" },
        { "half a ClientHello, then gone", hello.substr(0, hello.size() / 2), true, "unexpected eof while reading" },
        { "half a ClientHello, then silence", hello.substr(0, hello.size() / 2), false, "timed out" },
        { "silence", "", false, "timed out" },
        { "gone at once", "", true, "unexpected eof while reading" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [server, client] = socketPair();
        Served served;
        SmallStackThread thread([&, fd = server] { serve(std::make_unique<TlsTransport>(fd, pair), served, {}, 300); });
        sendRaw(client, c.bytes);
        if (c.close)
            ::close(client);
        ASSERT_TRUE(thread.finished());
        thread.join();
        if (!c.close)
            ::close(client);
        EXPECT_FALSE(served.handshaken);
        EXPECT_EQ(served.failure, c.failure);
    }

    // Real clients that offer only what the server no longer speaks.
    struct Refused {
        const char* name;
        std::vector<std::string> options;
        const char* failure;
    };
    for (const Refused& c : { Refused { "TLS 1.1", { "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0" }, "unsupported protocol" },
                              Refused { "TLS 1.2 with CBC suites only", { "-tls1_2", "-cipher", "AES128-SHA:DES-CBC3-SHA" }, "no shared cipher" },
                              Refused { "TLS 1.2 with RSA suites only, against an ECDSA certificate", { "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256" }, "no shared cipher" } }) {
        SCOPED_TRACE(c.name);
        Listener listener;
        Process client = sClient(listener, "QUIT\r\n", c.options);
        int fd = listener.accept();
        ASSERT_GE(fd, 0);
        Served served;
        serve(std::make_unique<TlsTransport>(fd, pair), served);
        EXPECT_NE(client.wait(), 0);
        EXPECT_FALSE(served.handshaken);
        EXPECT_EQ(served.failure, c.failure);
    }
}

// A 1.2 client asks for a second handshake on the connection: the server
// answers that it renegotiates nothing, the client gives up, and the
// server's side ends with the reason.
TEST(TlsTransport, RenegotiationIsRefused)
{
    TlsCredentials pair = pairOf(credentials().ec);
    auto [server, client] = socketPair();
    Served served;
    SmallStackThread thread([&, fd = server] { serve(std::make_unique<TlsTransport>(fd, pair), served); });
    TlsClient tls(client, credentials().ca.rootFile(), TLS1_2_VERSION);
    ASSERT_TRUE(tls.handshake()) << tls.error();
    ASSERT_TRUE(tls.send("NOOP\r\n"));
    EXPECT_EQ(tls.receive(6), "NOOP\r\n");
    ASSERT_EQ(SSL_renegotiate(tls.ssl()), 1);
    EXPECT_NE(SSL_do_handshake(tls.ssl()), 1);
    EXPECT_EQ(lastTlsError(), "no renegotiation");
    ASSERT_TRUE(thread.finished());
    thread.join();
    EXPECT_EQ(served.received, "NOOP\r\n");
    EXPECT_EQ(served.end, Transport::receiveFailed);
    EXPECT_EQ(served.failure, "sslv3 alert handshake failure");
}

// A client that comes back with the session of its last connection skips
// the full handshake: TLS 1.3 and 1.2 tickets, and 1.2's session cache.
TEST(TlsTransport, SessionsResume)
{
    TempDir dir;
    std::string error;
    std::unique_ptr<TlsContext> context = TlsContext::load(credentials().ec.certificate, credentials().ec.key, error);
    ASSERT_TRUE(context) << error;
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    for (const Case& c : { Case { "TLS 1.3 ticket", { "-tls1_3" } }, Case { "TLS 1.2 ticket", { "-tls1_2" } },
                           Case { "TLS 1.2 session cache", { "-tls1_2", "-no_ticket" } } }) {
        SCOPED_TRACE(c.name);
        const std::string session = dir / "session";
        for (int connection = 0; connection < 2; ++connection) {
            std::vector<std::string> options = c.options;
            options.push_back(connection == 0 ? "-sess_out" : "-sess_in");
            options.push_back(session);
            Listener listener;
            Process client = sClient(listener, "QUIT\r\n", options);
            int fd = listener.accept();
            ASSERT_GE(fd, 0);
            Served served;
            serve(std::make_unique<TlsTransport>(fd, context->forConnection().credentials), served);
            EXPECT_EQ(client.wait(), 0) << client.err();
            EXPECT_TRUE(served.handshaken) << served.failure;
            EXPECT_EQ(served.resumed, connection == 1);
            EXPECT_NE(client.out().find(connection == 1 ? "Reused, TLSv1." : "New, TLSv1."), std::string::npos)
                << client.out();
        }
    }
}

namespace {

// Bytes that no two positions of a long stretch share by accident.
std::string pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

} // namespace

// Megabytes both ways arrive byte for byte: the client's in the pieces a
// session reads, the server's through the partial writes of a send.
TEST(TlsTransport, LargeTransfersArriveWhole)
{
    TlsCredentials pair = pairOf(credentials().ec);
    const std::string upload = pattern(3 << 20, 1);
    const std::string download = pattern(20 << 20, 2);
    auto [server, client] = socketPair();
    Served served;
    bool sent = false;
    SmallStackThread thread([&, fd = server] {
        serve(std::make_unique<TlsTransport>(fd, pair), served, [&](TlsTransport& transport, Served& result) {
            char buffer[4096];
            while (result.received.size() < upload.size()) {
                ssize_t n = transport.receive(buffer, sizeof buffer, monotonicMs() + 10000);
                if (n <= 0)
                    return;
                result.received.append(buffer, static_cast<size_t>(n));
            }
            sent = transport.send(download.data(), download.size(), 10000);
        });
    });
    TlsClient tls(client, credentials().ca.rootFile());
    ASSERT_TRUE(tls.handshake()) << tls.error();
    ASSERT_TRUE(tls.send(upload));
    std::string got = tls.rest();
    ASSERT_TRUE(thread.finished());
    thread.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(served.received == upload);
    EXPECT_EQ(got.size(), download.size());
    EXPECT_TRUE(got == download);
    EXPECT_TRUE(tls.closedWithNotify());
}

// A client that sends nothing, or takes nothing of what is sent, holds its
// session only until the wait is over; the close that follows does not
// wait on it either.
TEST(TlsTransport, DeadlinesEndWaitsOnASlowClient)
{
    TlsCredentials pair = pairOf(credentials().ec);
    for (bool reading : { true, false }) {
        SCOPED_TRACE(reading ? "the server waits for a line that never comes"
                             : "the server sends to a client that reads nothing");
        auto [server, client] = socketPair();
        Served served;
        bool sent = true;
        SmallStackThread thread([&, fd = server] {
            serve(std::make_unique<TlsTransport>(fd, pair), served, [&](TlsTransport& transport, Served& result) {
                if (reading) {
                    char buffer[64];
                    result.end = transport.receive(buffer, sizeof buffer, monotonicMs() + 300);
                    result.endErrno = errno;
                } else {
                    const std::string answer = pattern(8 << 20, 3);
                    sent = transport.send(answer.data(), answer.size(), 300);
                    result.endErrno = errno;
                }
            });
        });
        TlsClient tls(client, credentials().ca.rootFile());
        ASSERT_TRUE(tls.handshake()) << tls.error();
        ASSERT_TRUE(thread.finished());
        thread.join();
        if (reading) {
            EXPECT_EQ(served.end, Transport::waitFailed);
        } else {
            EXPECT_FALSE(sent);
        }
        EXPECT_EQ(served.endErrno, ETIMEDOUT);
    }
}

// The client goes away: with close_notify, without it at a line's end, and
// in the middle of a long answer (a RETR cut off). Each ends the session's
// wait or send at once, and the log can tell a cut from a close.
TEST(TlsTransport, ClientGoneEndsTheConnectionCleanly)
{
    TlsCredentials pair = pairOf(credentials().ec);
    struct Case {
        const char* name;
        bool notify;
        bool duringSend;
        const char* failure;
    };
    for (const Case& c : { Case { "close_notify", true, false, "" },
                           Case { "no close_notify", false, false, "unexpected eof while reading" },
                           Case { "gone during a long answer", false, true, nullptr } }) {
        SCOPED_TRACE(c.name);
        auto [server, client] = socketPair();
        Served served;
        bool sent = true;
        SmallStackThread thread([&, fd = server] {
            serve(std::make_unique<TlsTransport>(fd, pair), served, [&](TlsTransport& transport, Served& result) {
                if (c.duringSend) {
                    const std::string answer = pattern(20 << 20, 4);
                    sent = transport.send(answer.data(), answer.size(), 10000);
                    result.endErrno = errno;
                } else {
                    echo(transport, result);
                }
            });
        });
        {
            TlsClient tls(client, credentials().ca.rootFile());
            ASSERT_TRUE(tls.handshake()) << tls.error();
            if (c.duringSend) {
                EXPECT_EQ(tls.receive(100000).size(), 100000u);
            } else {
                ASSERT_TRUE(tls.send("NOOP\r\n"));
                EXPECT_EQ(tls.receive(6), "NOOP\r\n");
            }
            if (c.notify)
                SSL_shutdown(tls.ssl());
        }
        ASSERT_TRUE(thread.finished());
        thread.join();
        if (c.duringSend) {
            EXPECT_FALSE(sent);
            EXPECT_TRUE(served.endErrno == EPIPE || served.endErrno == ECONNRESET) << std::strerror(served.endErrno);
        } else {
            EXPECT_EQ(served.end, 0);
            EXPECT_EQ(served.failure, c.failure);
        }
    }
}

namespace {

// The plain start of a POP3 connection up to STLS: the greeting, one
// receive of at most `capacity` bytes (which must be the command), "+OK",
// then TLS on the same descriptor.
void serveStls(int fd, const TlsCredentials& pair, size_t capacity, Served& served)
{
    auto plain = std::make_unique<SocketTransport>(fd);
    const std::string greeting = "+OK ready\r\n";
    const std::string begin = "+OK Begin TLS negotiation\r\n";
    char line[64];
    ASSERT_TRUE(plain->send(greeting.data(), greeting.size(), 10000));
    ssize_t n = plain->receive(line, capacity, monotonicMs() + 10000);
    ASSERT_EQ(std::string(line, n > 0 ? static_cast<size_t>(n) : 0), "STLS\r\n");
    ASSERT_TRUE(plain->send(begin.data(), begin.size(), 10000));
    serve(TlsTransport::startTls(std::move(plain), pair), served);
}

} // namespace

// STLS as openssl's POP3 probe does it: the same connection goes on in
// TLS.
TEST(TlsTransport, StartTlsOnAPlainConnection)
{
    TlsCredentials pair = pairOf(credentials().ec);
    Listener listener;
    Process client = sClient(listener, "CAPA\r\nQUIT\r\n", { "-starttls", "pop3" });
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    Served served;
    serveStls(fd, pair, 64, served);
    EXPECT_EQ(client.wait(), 0) << client.err();
    EXPECT_TRUE(served.handshaken) << served.failure;
    EXPECT_EQ(served.received, "CAPA\r\nQUIT\r\n");
    EXPECT_NE(client.out().find("Verify return code: 0 (ok)"), std::string::npos) << client.out();
}

// "STLS\r\nCAPA\r\n" in one segment: what the plain side did not read is
// never taken as a command inside TLS. Here the handshake reads it as a
// record, and fails.
TEST(TlsTransport, ClearBytesAfterStlsNeverBecomeTlsInput)
{
    TlsCredentials pair = pairOf(credentials().ec);
    auto [server, client] = socketPair();
    Served served;
    SmallStackThread thread([&, fd = server] { serveStls(fd, pair, 6, served); });
    Client plain(client);
    EXPECT_EQ(plain.line(), "+OK ready\r\n");
    plain.send("STLS\r\nCAPA\r\n");
    EXPECT_EQ(plain.line(), "+OK Begin TLS negotiation\r\n");
    TlsClient tls(::dup(client), credentials().ca.rootFile());
    EXPECT_FALSE(tls.handshake());
    ASSERT_TRUE(thread.finished());
    thread.join();
    EXPECT_FALSE(served.handshaken);
    EXPECT_EQ(served.failure, "wrong version number");
    EXPECT_EQ(served.received, "");
}

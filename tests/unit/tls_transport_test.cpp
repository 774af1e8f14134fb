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

// A test CA with an ECDSA and an RSA pair, made once for all tests.
class Credentials : public testing::Environment {
public:
    void SetUp() override
    {
        ca = std::make_unique<TestCa>(dir.path());
        ec = ca->issue("ec-server", "ec");
        rsa = ca->issue("rsa-server", "rsa");
    }
    TempDir dir;
    std::unique_ptr<TestCa> ca;
    TestCa::Pair ec;
    TestCa::Pair rsa;
};
Credentials* credentials = static_cast<Credentials*>(testing::AddGlobalTestEnvironment(new Credentials));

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
                                       "-verify_hostname", "localhost", "-CAfile", credentials->ca->rootFile(),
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
        TlsCredentials pair = pairOf(c.rsa ? credentials->rsa : credentials->ec);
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

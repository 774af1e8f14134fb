// TlsContext: the pair an administrator gives, checked at start-up, and
// renewed under the running server the ways certificates are renewed.
#include "platform/clock.h"
#include "platform/tls_context.h"
#include "platform/tls_transport.h"
#include "tls_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace testing_support;

namespace {

// A connection that the context serves: the handshake, then an echo of
// what the client sends until it closes.
class Connection {
public:
    Connection(TlsContext& context, const std::string& rootFile)
    {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        TlsContext::ForConnection handed = context.forConnection();
        error = handed.error;
        reloaded = handed.reloaded;
        server_ = std::thread([this, fd = pair[0], credentials = std::move(handed.credentials)] {
            TlsTransport transport(fd, credentials);
            if (!transport.handshake(monotonicMs() + 10000)) {
                failure = transport.failure();
                return;
            }
            char buffer[256];
            ssize_t n;
            while ((n = transport.receive(buffer, sizeof buffer, monotonicMs() + 10000)) > 0)
                if (!transport.send(buffer, static_cast<size_t>(n), 10000))
                    return;
        });
        client = std::make_unique<TlsClient>(pair[1], rootFile);
        handshaken = client->handshake();
    }
    ~Connection() { end(); }
    // Closes the client's side and waits for the server's to end.
    void end()
    {
        client.reset();
        if (server_.joinable())
            server_.join();
    }
    // Whether a line goes there and back.
    bool echoes()
    {
        return client->send("NOOP\r\n") && client->receive(6) == "NOOP\r\n";
    }

    std::unique_ptr<TlsClient> client;
    bool handshaken = false;
    bool reloaded = false;
    std::string error;   // why the context had no pair for it
    std::string failure; // why the server's handshake failed, once ended

private:
    std::thread server_;
};

// Files of a pair under the names the server was given.
void install(const TestCa::Pair& pair, const std::string& certificate, const std::string& key)
{
    writeFile(certificate, readFile(pair.certificate));
    writeFile(key, readFile(pair.key));
}

} // namespace

TEST(TlsContext, LoadRefusesAnUnusablePair)
{
    TempDir dir;
    TestCa ca(dir.path());
    TestCa::Pair good = ca.issue("good", "ec");
    TestCa::Pair other = ca.issue("other", "ec");
    TestCa::Pair weak = ca.issue("weak", "rsa1024");
    writeFile(dir / "empty.pem", "");
    ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
    Process encrypt("/usr/bin/openssl", withArgs({ "pkey", "-in", good.key, "-aes256", "-passout", "pass:secret",
                                                   "-out", dir / "encrypted.key" }));
    ASSERT_EQ(encrypt.wait(), 0) << encrypt.err();

    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        std::string error;
    };
    const Case cases[] = {
        { "no certificate file", dir / "missing.pem", good.key,
          "Can not read the TLS certificate file " + dir / "missing.pem" + ": No such file or directory" },
        { "no key file", good.certificate, dir / "missing.key",
          "Can not read the TLS key file " + dir / "missing.key" + ": No such file or directory" },
        { "a directory for the certificate", dir / "directory", good.key,
          "Can not read the TLS certificate file " + dir / "directory" + ": not a regular file of PEM text" },
        { "an empty certificate file", dir / "empty.pem", good.key,
          "No certificate in the TLS certificate file " + dir / "empty.pem" + " (no start line)" },
        { "a certificate for the key", good.certificate, good.certificate,
          "No private key in the TLS key file " + good.certificate + " (unsupported)" },
        { "the key of another certificate", good.certificate, other.key,
          "The TLS key in " + other.key + " does not match the certificate in " + good.certificate +
              " (key values mismatch)" },
        { "an encrypted key", good.certificate, dir / "encrypted.key",
          "The TLS key file " + dir / "encrypted.key" +
              " holds an encrypted key; the server needs it without a passphrase" },
        { "an RSA key of 1024 bits", weak.certificate, weak.key,
          "The certificate in " + weak.certificate + " can not be used (ee key too small)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(TlsContext::load(c.certificate, c.key, error));
        EXPECT_EQ(error, c.error);
    }
}

// ECDSA and RSA pairs, and one file that holds both key and chain: each is
// served with its chain, so a client that trusts only the root accepts it.
TEST(TlsContext, ServesEachKindOfPair)
{
    TempDir dir;
    TestCa ca(dir.path());
    TestCa::Pair ec = ca.issue("ec", "ec");
    TestCa::Pair rsa = ca.issue("rsa", "rsa");
    writeFile(dir / "both.pem", readFile(ec.key) + readFile(ec.certificate));
    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        const char* peer;
    };
    for (const Case& c : { Case { "ECDSA", ec.certificate, ec.key, "ec" },
                           Case { "RSA", rsa.certificate, rsa.key, "rsa" },
                           Case { "key and chain in one file", dir / "both.pem", dir / "both.pem", "ec" } }) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::unique_ptr<TlsContext> context = TlsContext::load(c.certificate, c.key, error);
        ASSERT_TRUE(context) << error;
        Connection connection(*context, ca.rootFile());
        EXPECT_TRUE(connection.handshaken) << connection.client->error();
        EXPECT_EQ(connection.client->peerName(), c.peer);
        EXPECT_TRUE(connection.echoes());
    }
}

// A renewal replaces the files while the server runs, in place or by a
// new file renamed over the old: the next connection after the change
// gets the new pair, and a connection already open keeps the old one.
TEST(TlsContext, RenewedPairReachesNewConnectionsOnly)
{
    for (bool inPlace : { true, false }) {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "renamed over");
        TempDir dir;
        TestCa ca(dir.path());
        TestCa::Pair first = ca.issue("first", "ec");
        TestCa::Pair renewed = ca.issue("renewed", "rsa");
        const std::string certificate = dir / "server.pem";
        const std::string key = dir / "server.key";
        install(first, certificate, key);
        std::string error;
        std::unique_ptr<TlsContext> context = TlsContext::load(certificate, key, error);
        ASSERT_TRUE(context) << error;

        Connection open(*context, ca.rootFile());
        ASSERT_TRUE(open.handshaken);
        EXPECT_EQ(open.client->peerName(), "first");
        if (inPlace) {
            install(renewed, certificate, key);
        } else {
            install(renewed, certificate + ".new", key + ".new");
            ASSERT_EQ(::rename((key + ".new").c_str(), key.c_str()), 0);
            ASSERT_EQ(::rename((certificate + ".new").c_str(), certificate.c_str()), 0);
        }
        int reloads = 0;
        EXPECT_TRUE(waitUntil([&] {
            Connection next(*context, ca.rootFile());
            reloads += next.reloaded;
            return next.handshaken && next.client->peerName() == "renewed";
        }));
        EXPECT_EQ(reloads, 1);
        EXPECT_TRUE(open.echoes());
        EXPECT_EQ(open.client->peerName(), "first");
    }
}

// Garbage written over the certificate: new connections fail, with the
// reason, until a good pair is back; nothing else breaks.
TEST(TlsContext, GarbageOverTheFilesThenAGoodPairAgain)
{
    TempDir dir;
    TestCa ca(dir.path());
    TestCa::Pair first = ca.issue("first", "ec");
    TestCa::Pair repaired = ca.issue("repaired", "ec");
    const std::string certificate = dir / "server.pem";
    const std::string key = dir / "server.key";
    install(first, certificate, key);
    std::string error;
    std::unique_ptr<TlsContext> context = TlsContext::load(certificate, key, error);
    ASSERT_TRUE(context) << error;
    Connection open(*context, ca.rootFile());
    ASSERT_TRUE(open.handshaken);

    writeFile(certificate, "garbage\n");
    const std::string reason = "No certificate in the TLS certificate file " + certificate + " (no start line)";
    ASSERT_TRUE(waitUntil([&] { return context->forConnection().error == reason; }));
    {
        Connection refused(*context, ca.rootFile());
        EXPECT_EQ(refused.error, reason);
        EXPECT_FALSE(refused.handshaken);
        refused.end();
        EXPECT_EQ(refused.failure, "no usable certificate");
    }
    EXPECT_TRUE(open.echoes());

    install(repaired, certificate, key);
    EXPECT_TRUE(waitUntil([&] {
        Connection next(*context, ca.rootFile());
        return next.handshaken && next.client->peerName() == "repaired" && next.error.empty();
    }));
}

// Many sessions start handshakes at once while the pair is renewed under
// them (key and chain in one file, renamed into place at once): every one
// gets a whole pair, the old or the new, and the new one arrives.
TEST(TlsContext, HandshakesAtOnceWhileThePairIsRenewed)
{
    TempDir dir;
    TestCa ca(dir.path());
    TestCa::Pair first = ca.issue("first", "ec");
    TestCa::Pair renewed = ca.issue("renewed", "ec");
    const std::string both = dir / "server.pem";
    writeFile(both, readFile(first.key) + readFile(first.certificate));
    std::string error;
    std::unique_ptr<TlsContext> context = TlsContext::load(both, both, error);
    ASSERT_TRUE(context) << error;

    std::atomic<int> served { 0 };
    std::atomic<int> failed { 0 };
    std::atomic<bool> sawRenewed { false };
    const auto deadline = Clock::now() + defaultDeadline;
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            while (!sawRenewed && Clock::now() < deadline) {
                Connection connection(*context, ca.rootFile());
                if (connection.handshaken && connection.echoes()) {
                    ++served;
                    if (connection.client->peerName() == "renewed")
                        sawRenewed = true;
                } else {
                    ++failed;
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writeFile(both + ".new", readFile(renewed.key) + readFile(renewed.certificate));
    EXPECT_EQ(::rename((both + ".new").c_str(), both.c_str()), 0);
    for (std::thread& client : clients)
        client.join();
    EXPECT_TRUE(sawRenewed);
    EXPECT_GT(served, 8);
    EXPECT_EQ(failed, 0);
}

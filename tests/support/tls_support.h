// TLS for tests: a certificate authority made with the openssl tool at
// test time, the pairs it issues, and a TLS client over a connected socket
// whose every wait has a deadline.
#pragma once

#include "test_support.h"

#include <openssl/ssl.h>

#include <string>

namespace testing_support {

// A root CA and an intermediate CA below it, in a directory of the test's.
// Clients trust the root only, so a server must send the intermediate.
class TestCa {
public:
    explicit TestCa(const std::string& directory);
    // The root's certificate, for clients.
    std::string rootFile() const { return directory_ + "/root.pem"; }

    struct Pair {
        std::string certificate; // the server's certificate, then the intermediate's
        std::string key;
    };
    // A new key ("ec" for P-256, "rsa" for 2048 bits, "rsa1024") and a certificate for
    // localhost and 127.0.0.1 with the common name `name`, issued by the
    // intermediate. The files are directory/name.pem and directory/name.key.
    Pair issue(const std::string& name, const std::string& keyType);

private:
    void openssl(const std::vector<std::string>& args);
    std::string directory_;
    int serial_ = 1;
};

// The first bytes a real client sends: its ClientHello (TLS 1.3 and
// below), made by OpenSSL's client in memory.
std::string clientHello();

// The client's side of TLS on a connected socket that it takes over. It
// checks the server's chain against a root file and the name "localhost".
// Every read and write waits at most defaultDeadline.
class TlsClient {
public:
    // version pins the protocol (TLS1_2_VERSION, TLS1_3_VERSION); 0 allows
    // every version from TLS 1.2 on.
    TlsClient(int fd, const std::string& rootFile, int version = 0);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // false when the handshake failed; error() says why.
    bool handshake();
    const std::string& error() const { return error_; }

    // The whole of bytes; false when the connection failed.
    bool send(const std::string& bytes);
    // count bytes, or fewer when the connection ended first.
    std::string receive(size_t count);
    // Everything until the server ends the connection.
    std::string rest();
    // After rest(): whether the server's end came with close_notify.
    bool closedWithNotify() const { return closedWithNotify_; }

    // The common name of the server's certificate, and the protocol.
    std::string peerName() const;
    std::string version() const;

    SSL* ssl() const { return ssl_; }
    int fd() const { return fd_; }

private:
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string error_;
    bool closedWithNotify_ = false;
};

// OpenSSL's reason for the last failure of this thread ("" when none), the
// queue emptied.
std::string lastTlsError();

} // namespace testing_support

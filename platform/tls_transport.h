// TlsTransport: a session's bytes in TLS over a connected socket, as the
// server's side. Every wait (the handshake, a receive, a send, the
// close_notify at the end) is bounded on the monotonic clock and waits in
// poll, so a slow or silent client holds nothing but its own thread and
// only until its time is up.
#pragma once

#include "platform/tls_context.h"
#include "platform/transport.h"

#include <memory>
#include <string>

struct ssl_st;

class TlsTransport final : public Transport {
public:
    // Takes over fd, a connected socket on which nothing has been read yet
    // (implicit TLS); the handshake is still to be made.
    TlsTransport(int fd, const TlsCredentials& credentials);
    ~TlsTransport() override;
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    // STLS: the connection that plain carried so far goes on in TLS. Only
    // the descriptor passes over, never a byte: whatever arrived in clear
    // and was not yet read is read as TLS records by the handshake (and so
    // fails it), and what the caller read in clear it must throw away.
    static std::unique_ptr<TlsTransport> startTls(std::unique_ptr<SocketTransport> plain,
                                                  const TlsCredentials& credentials);

    // The server's side of the handshake, until deadline (monotonic
    // milliseconds). false when it failed or the time ran out: failure()
    // says why, and the connection can only be closed.
    bool handshake(long long deadline);

    ssize_t receive(char* buffer, size_t capacity, long long deadline) override;
    bool send(const char* data, size_t length, int timeoutMs) override;
    // Sends close_notify when the connection is still sound, waiting at most
    // closeNotifyMs for room to send it, then closes the descriptor.
    void close() override;
    int fd() const override { return endpoint_.fd; }

    // After the handshake: the protocol ("TLSv1.3") and the cipher suite
    // ("TLS_AES_128_GCM_SHA256") for the log, and whether the session was
    // resumed.
    const char* version() const;
    const char* cipher() const;
    bool resumed() const;
    // Why the handshake or the connection failed, in the terms an
    // administrator can look for in the log: OpenSSL's reason ("wrong
    // version number", "no shared cipher", "unexpected eof while reading"),
    // "timed out", "connection closed" or the system's error text. Empty
    // while nothing has failed.
    const std::string& failure() const { return failure_; }

    static constexpr int closeNotifyMs = 1000;

    // The socket as the TLS library reaches it.
    struct Endpoint {
        int fd;
        bool atEnd = false; // the client has closed its side
    };

private:
    enum class Step { done, wait, failed, closed };
    // What an SSL call's result means; the wait it needs is in wantWrite_.
    Step step(int result);
    bool waitFor(long long deadline);
    void fail(const std::string& why);

    Endpoint endpoint_;
    bool open_ = true;
    bool sound_ = true; // no fatal TLS or socket error: close_notify may be sent
    bool wantWrite_ = false;
    ssl_st* ssl_ = nullptr;
    std::string failure_;
};

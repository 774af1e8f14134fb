// Transport: how the bytes of one session cross its connection. A
// session's channel receives and sends only through it; what is chosen
// per connection is whether the bytes travel plain or in TLS.
#pragma once

#include <sys/types.h>

#include <cstddef>

class Transport {
public:
    virtual ~Transport() = default;

    // What the peer has sent, waiting at most until deadline (milliseconds
    // on the monotonic clock): > 0 the bytes received, 0 the peer closed,
    // receiveFailed with errno set, waitFailed when the wait itself failed
    // (errno ETIMEDOUT when the deadline passed).
    static constexpr ssize_t receiveFailed = -1;
    static constexpr ssize_t waitFailed = -2;
    virtual ssize_t receive(char* buffer, size_t capacity, long long deadline) = 0;

    // Sends all of data; false (errno set, ETIMEDOUT when the time ran out)
    // when the connection failed or the peer did not take it all within
    // timeoutMs.
    virtual bool send(const char* data, size_t length, int timeoutMs) = 0;

    // Ends the connection and closes its descriptor.
    virtual void close() = 0;

    // The connection's descriptor, as it was handed over.
    virtual int fd() const = 0;
};

// Plain TCP (or any connected stream socket).
class SocketTransport final : public Transport {
public:
    explicit SocketTransport(int fd);
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    ssize_t receive(char* buffer, size_t capacity, long long deadline) override;
    bool send(const char* data, size_t length, int timeoutMs) override;
    void close() override;
    int fd() const override { return fd_; }
    // Gives the descriptor up without closing it (STLS hands it to TLS).
    int release();

private:
    int fd_;
    bool open_ = true;
    long long appliedWaitMs_ = -1;
    bool receiveTimesOut_ = false;
};

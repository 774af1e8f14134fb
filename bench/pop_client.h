// The client side of one POP3 connection on loopback. Every wait is bounded
// by a deadline, and every check that fails throws CheckFailed with what
// was expected and what came.
#pragma once

#include "platform/unique_fd.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct ssl_st;

namespace bench {

using Clock = std::chrono::steady_clock;

struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The longest any single reply may take.
constexpr std::chrono::seconds replyDeadline { 20 };

// Connects to 127.0.0.1:port with TCP_NODELAY; throws when it cannot. The
// connections come from many loopback addresses, as clients on a network
// would, unless useOneSourceAddress was called: then all from 127.2.0.1.
UniqueFd connectLoopback(int port);
void useOneSourceAddress();

// How every PopClient of the process reaches its server: "none" (plain),
// "implicit" (TLS first, as on port 995) or "stls" (the greeting, then STLS
// and TLS; the greeting is then read as if it had come inside TLS). Each
// connection makes a full handshake; the certificate is not checked.
void useTls(const std::string& mode);
// Whether connections start with the TLS handshake.
bool implicitTls();

class PopClient {
public:
    explicit PopClient(int port);

    void send(const std::string& bytes);
    // One reply line, CR LF included; throws at the deadline or when the
    // connection ends first.
    std::string line(const char* what);
    // A line that must match pattern (see matchesPattern).
    void expectLine(const std::string& pattern, const char* what);
    // Exactly these bytes, compared as they arrive (a 20 MiB answer is
    // never copied).
    void expect(std::string_view bytes, const char* what);
    // Nothing more may have arrived: the server answered exactly once.
    void expectNothingPending(const char* what);
    // The server closes the connection without sending anything more.
    void expectClosed(const char* what);

    // With TLS: from the end of the handshake to the first line after it
    // (the greeting on port 995, STLS's answer being earlier).
    Clock::duration handshakeToFirstLine() const { return firstLineAt_ - handshakeAt_; }

private:
    void startTls(const char* what);
    ssize_t receiveSome(char* buffer, size_t capacity, const char* what);
    struct SslFree {
        void operator()(ssl_st* ssl) const;
    };

    // Waits for more bytes; false when the connection ended.
    bool fill(const char* what);
    std::string pending() const;

    static constexpr size_t capacity = 256 * 1024;
    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    std::unique_ptr<ssl_st, SslFree> ssl_;
    Clock::time_point handshakeAt_ {};
    Clock::time_point firstLineAt_ {};
};

// An excerpt of bytes around offset, escaped for a message.
std::string excerpt(std::string_view bytes, size_t offset);

} // namespace bench

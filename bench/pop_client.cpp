/*
 * Drives one POP3 connection to a loopback server from the client side. connectLoopback binds a
 * source address and connects, then PopClient wraps the socket in TLS according to the mode useTls
 * set for the whole process. All reading goes through one 256 KiB buffer: line and expect consume
 * the bytes between begin_ and end_, and they call fill when they need more, with each wait
 * bounded by replyDeadline. useTls has to run before the first PopClient is made, because the
 * constructor reads tlsMode and tlsClient.
 */
#include "pop_client.h"

#include "dialects.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace bench {

namespace {

// Shows CR and LF as \r and \n, and other control or non-ASCII bytes as \xNN, so a failure report
// stays on one readable line.
std::string escaped(const char* data, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

enum class TlsMode { none, implicit, stls };
// Process-wide; set once by useTls and read by every PopClient.
TlsMode tlsMode = TlsMode::none;
SSL_CTX* tlsClient = nullptr;

// Clamped at 0 because a negative timeout makes poll wait without limit, while 0 makes it return
// at once when the deadline has passed.
int millisecondsUntil(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

std::string excerpt(std::string_view bytes, size_t offset)
{
    // Takes up to 20 bytes before offset and 40 after it: offset 5 in a 100-byte reply shows bytes
    // 0 to 44.
    size_t from = offset > 20 ? offset - 20 : 0;
    size_t to = std::min(bytes.size(), offset + 40);
    return "\"" + escaped(bytes.data() + from, to - from) + "\"";
}

namespace {

bool oneSource = false;

} // namespace

void useOneSourceAddress()
{
    oneSource = true;
}

UniqueFd connectLoopback(int port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Clients come from many addresses, as they would on a network: servers
    // that limit sessions per source address then count each as one, and
    // the ports of closed connections are not all taken from one address.
    static std::atomic<uint32_t> nextSource { 0 };
    uint32_t source = oneSource ? 0 : nextSource++ % 65000;
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | ((oneSource ? 2u : 1u) << 16) | (source + 1));
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("bind a loopback source address: ") + std::strerror(errno));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void useTls(const std::string& mode)
{
    // Once a context exists, later calls change nothing, even with another mode; "none" leaves the
    // connections plain.
    if (mode == "none" || tlsClient)
        return;
    if (mode != "implicit" && mode != "stls")
        throw std::runtime_error("unknown --tls " + mode + ": none, implicit or stls");
    tlsMode = mode == "implicit" ? TlsMode::implicit : TlsMode::stls;
    tlsClient = SSL_CTX_new(TLS_client_method());
    if (!tlsClient)
        throw std::runtime_error("no TLS client context");
    SSL_CTX_set_min_proto_version(tlsClient, TLS1_2_VERSION);
    // Every session a full handshake: no session is kept for resumption.
    SSL_CTX_set_session_cache_mode(tlsClient, SSL_SESS_CACHE_OFF);
}

bool implicitTls()
{
    return tlsMode == TlsMode::implicit;
}

void PopClient::SslFree::operator()(ssl_st* ssl) const
{
    SSL_free(ssl);
}

PopClient::PopClient(int port) : fd_(connectLoopback(port)), buffer_(std::make_unique<char[]>(capacity))
{
    if (tlsMode == TlsMode::implicit) {
        startTls("TLS handshake");
    } else if (tlsMode == TlsMode::stls) {
        // The greeting arrives in clear before STLS and is kept to be replayed after the
        // handshake.
        std::string greeting = line("greeting before STLS");
        send("STLS\r\n");
        std::string answer = line("STLS");
        if (answer.rfind("+OK", 0) != 0)
            throw CheckFailed("STLS: expected +OK, got " + excerpt(answer, 0));
        // Bytes that arrive after STLS's answer and before the handshake would be read as clear
        // text in the middle of TLS, so they fail the check.
        if (begin_ != end_)
            throw CheckFailed("STLS: bytes in clear after its answer: " + pending());
        startTls("TLS handshake after STLS");
        // The buffer is empty here, so copying the greeting to its start makes the first line()
        // call return it as if it had come over TLS.
        std::memcpy(buffer_.get(), greeting.data(), greeting.size());
        begin_ = 0;
        end_ = greeting.size();
    }
}

void PopClient::startTls(const char* what)
{
    // A reply that takes longer than the deadline ends a blocked TLS read.
    timeval wait { static_cast<time_t>(replyDeadline.count()), 0 };
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    ssl_.reset(SSL_new(tlsClient));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1 || SSL_connect(ssl_.get()) != 1) {
        // ERR_get_error returns the oldest queued error, or 0 when the queue is empty, in which
        // case "failed" is reported.
        unsigned long code = ERR_get_error();
        throw CheckFailed(std::string(what) + ": " + (code ? ERR_reason_error_string(code) : "failed"));
    }
    // The start time for handshakeToFirstLine.
    handshakeAt_ = Clock::now();
}

ssize_t PopClient::receiveSome(char* buffer, size_t size, const char* what)
{
    if (!ssl_)
        return ::recv(fd_.get(), buffer, size, 0);
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buffer, size, &got) == 1) {
        // A default time_point marks "not yet set", so only the first successful TLS read is
        // timed.
        if (firstLineAt_ == Clock::time_point {})
            firstLineAt_ = Clock::now();
        return static_cast<ssize_t>(got);
    }
    int error = SSL_get_error(ssl_.get(), 0);
    // A close notify, or an EOF with errno 0, counts as a normal close and returns 0, the same as
    // recv on a plain socket.
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0))
        return 0;
    if (error == SSL_ERROR_SSL) {
        unsigned long code = ERR_get_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return 0;
        throw CheckFailed(std::string(what) + ": " + (code ? ERR_reason_error_string(code) : "TLS failed"));
    }
    // An SO_RCVTIMEO timeout shows up as EAGAIN; it is reported as ETIMEDOUT so the failure
    // message says the reply timed out.
    if (errno == EAGAIN)
        errno = ETIMEDOUT;
    return -1;
}

void PopClient::send(const std::string& bytes)
{
    // Loops over partial writes, so bytes of any length go out completely or the call throws.
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n;
        size_t written = 0;
        if (ssl_)
            n = SSL_write_ex(ssl_.get(), bytes.data() + sent, bytes.size() - sent, &written) == 1
                    ? static_cast<ssize_t>(written)
                    : -1;
        else
            n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw CheckFailed("sending " + escaped(bytes.data(), bytes.size()) + ": " + std::strerror(errno));
        sent += static_cast<size_t>(n);
    }
}

std::string PopClient::pending() const
{
    // Shows at most 60 unread bytes from begin_.
    return "\"" + escaped(buffer_.get() + begin_, std::min<size_t>(end_ - begin_, 60)) + "\"";
}

bool PopClient::fill(const char* what)
{
    // An empty buffer restarts at 0; unread bytes are moved to the front only when the buffer is
    // full. If it is still full after that, one line is longer than capacity, and the call throws.
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == capacity) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity)
        throw CheckFailed(std::string(what) + ": a reply line without an end: " + pending());
    // Each fill call gets a fresh deadline, so a long answer may take many deadlines in total, as
    // long as bytes keep coming.
    Clock::time_point deadline = Clock::now() + replyDeadline;
    for (;;) {
        // Bytes already decrypted wait in the TLS layer, not on the socket.
        if (ssl_ && SSL_pending(ssl_.get()) > 0) {
            // These bytes are already inside OpenSSL, so polling the socket would not see them and
            // could wait until the deadline.
            ssize_t n = receiveSome(buffer_.get() + end_, capacity - end_, what);
            if (n < 0)
                throw CheckFailed(std::string(what) + ": " + std::strerror(errno));
            end_ += static_cast<size_t>(n);
            return n > 0;
        }
        pollfd p { fd_.get(), POLLIN, 0 };
        int ready = ::poll(&p, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            throw CheckFailed(std::string(what) + ": no answer within the deadline; pending " + pending());
        ssize_t n = receiveSome(buffer_.get() + end_, capacity - end_, what);
        // An interrupted read loops back to poll with the same deadline, so the wait is not
        // extended.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw CheckFailed(std::string(what) + ": " + std::strerror(errno));
        end_ += static_cast<size_t>(n);
        return n > 0;
    }
}

std::string PopClient::line(const char* what)
{
    // searched skips bytes already scanned for an LF. Because fill may move the unread bytes to
    // the front, it is recomputed from begin_: 100 scanned bytes moved to offset 0 resume the
    // search at 100.
    size_t searched = begin_;
    for (;;) {
        const char* lf = static_cast<const char*>(std::memchr(buffer_.get() + searched, '\n', end_ - searched));
        if (lf) {
            size_t next = static_cast<size_t>(lf - buffer_.get()) + 1;
            // The returned line keeps its CR LF, and begin_ moves past it.
            std::string text(buffer_.get() + begin_, next - begin_);
            begin_ = next;
            return text;
        }
        size_t scanned = end_ - begin_;
        if (!fill(what))
            throw CheckFailed(std::string(what) + ": connection closed; pending " + pending());
        searched = begin_ + scanned;
    }
}

void PopClient::expectLine(const std::string& pattern, const char* what)
{
    std::string got = line(what);
    if (!matchesPattern(pattern, got))
        throw CheckFailed(std::string(what) + ": expected " + excerpt(pattern, 0) + ", got " + excerpt(got, 0));
}

void PopClient::expect(std::string_view bytes, const char* what)
{
    size_t matched = 0;
    while (matched < bytes.size()) {
        if (begin_ == end_) {
            if (!fill(what))
                throw CheckFailed(std::string(what) + ": connection closed after " + std::to_string(matched) +
                                  " of " + std::to_string(bytes.size()) + " bytes");
            continue;
        }
        // Compares whatever part of the expected bytes has arrived, then consumes it, so the
        // expected bytes and the buffer are never copied.
        size_t n = std::min(end_ - begin_, bytes.size() - matched);
        const char* got = buffer_.get() + begin_;
        if (std::memcmp(got, bytes.data() + matched, n) != 0) {
            size_t at = 0;
            // memcmp found a difference within these n bytes, so this scan stops before n. begin_
            // moves to that byte so pending() shows the server's bytes from where they diverge:
            // matched 1000 and a mismatch at the third byte is reported as byte 1002.
            while (got[at] == bytes[matched + at])
                ++at;
            begin_ += at;
            throw CheckFailed(std::string(what) + ": differs at byte " + std::to_string(matched + at) + ": expected " +
                              excerpt(bytes, matched + at) + ", got " + pending());
        }
        begin_ += n;
        matched += n;
    }
}

void PopClient::expectNothingPending(const char* what)
{
    if (begin_ != end_)
        throw CheckFailed(std::string(what) + ": unexpected bytes after the answer: " + pending());
}

void PopClient::expectClosed(const char* what)
{
    expectNothingPending(what);
    // fill returns false on a close; true means more bytes came first. A server that neither
    // closes nor sends still fails at the deadline.
    if (fill(what))
        throw CheckFailed(std::string(what) + ": unexpected bytes before the close: " + pending());
}

} // namespace bench

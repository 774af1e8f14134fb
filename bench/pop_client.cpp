#include "pop_client.h"

#include "dialects.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace bench {

namespace {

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

int millisecondsUntil(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

std::string excerpt(std::string_view bytes, size_t offset)
{
    size_t from = offset > 20 ? offset - 20 : 0;
    size_t to = std::min(bytes.size(), offset + 40);
    return "\"" + escaped(bytes.data() + from, to - from) + "\"";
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
    uint32_t source = nextSource++ % 65000;
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (source + 1));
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

PopClient::PopClient(int port) : fd_(connectLoopback(port)), buffer_(std::make_unique<char[]>(capacity)) {}

void PopClient::send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw CheckFailed("sending " + escaped(bytes.data(), bytes.size()) + ": " + std::strerror(errno));
        sent += static_cast<size_t>(n);
    }
}

std::string PopClient::pending() const
{
    return "\"" + escaped(buffer_.get() + begin_, std::min<size_t>(end_ - begin_, 60)) + "\"";
}

bool PopClient::fill(const char* what)
{
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == capacity) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity)
        throw CheckFailed(std::string(what) + ": a reply line without an end: " + pending());
    Clock::time_point deadline = Clock::now() + replyDeadline;
    for (;;) {
        pollfd p { fd_.get(), POLLIN, 0 };
        int ready = ::poll(&p, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            throw CheckFailed(std::string(what) + ": no answer within the deadline; pending " + pending());
        ssize_t n = ::recv(fd_.get(), buffer_.get() + end_, capacity - end_, 0);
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
    size_t searched = begin_;
    for (;;) {
        const char* lf = static_cast<const char*>(std::memchr(buffer_.get() + searched, '\n', end_ - searched));
        if (lf) {
            size_t next = static_cast<size_t>(lf - buffer_.get()) + 1;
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
        size_t n = std::min(end_ - begin_, bytes.size() - matched);
        const char* got = buffer_.get() + begin_;
        if (std::memcmp(got, bytes.data() + matched, n) != 0) {
            size_t at = 0;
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
    if (fill(what))
        throw CheckFailed(std::string(what) + ": unexpected bytes before the close: " + pending());
}

} // namespace bench

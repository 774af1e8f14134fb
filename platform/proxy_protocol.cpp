/*
 * Reads a PROXY protocol header at the start of a socket without taking any byte beyond it. Every
 * look is a non-blocking peek, so the header is parsed while its bytes are still queued. Only
 * after it parses does consume take exactly its length off the socket, leaving the session's first
 * bytes unread. readProxyHeader picks the version from the first bytes seen, then peeks for the
 * whole header before parseV1 or parseV2 sets the client address.
 */
#include "platform/proxy_protocol.h"

#include "platform/clock.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr char v2Signature[12] = { '\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n' };
// A version 1 header is at most 107 bytes, CR LF included.
constexpr size_t v1Longest = 107;
// No proxy sends a longer version 2 header (its addresses and a few TLVs).
constexpr size_t longestHeader = 4096;
// While part of a header is there, poll would report it again at once: the
// rest is waited for in naps of this length instead of a busy loop.
constexpr long long napMs = 10;

// Peeks until at least `wanted` bytes (at most longestHeader) are there, or
// a version 1 header's line end; the bytes seen so far in seen. False when
// the peer closed, failed or the deadline passed.
bool peekAtLeast(int fd, size_t wanted, long long deadline, std::string& seen, std::string& why)
{
    char buffer[longestHeader];
    for (;;) {
        // Each peek copies the queued bytes again from the start, so seen always holds the
        // connection's first bytes, not only the newest.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            seen.assign(buffer, static_cast<size_t>(n));
        if (n > 0 && static_cast<size_t>(n) >= wanted)
            return true;
        if (n == 0) {
            why = "the connection closed before the PROXY header ended";
            return false;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            why = std::string("reading the PROXY header failed: ") + std::strerror(errno);
            return false;
        }
        // A version 1 line shorter than the 107 bytes wanted is complete at its CR LF, so the wait
        // need not run on to the deadline.
        if (n > 0 && seen.compare(0, 6, "PROXY ") == 0 && seen.find("\r\n") != std::string::npos)
            return true;
        long long left = deadline - monotonicMs();
        if (left <= 0) {
            why = "no whole PROXY header in time";
            return false;
        }
        if (n > 0) {
            ::poll(nullptr, 0, static_cast<int>(std::min(left, napMs)));
            continue;
        }
        // Nothing is queued yet, so this waits for readability for at most 100 ms a turn, then
        // checks the deadline again.
        pollfd p { fd, POLLIN, 0 };
        ::poll(&p, 1, static_cast<int>(std::min(left, 100LL)));
    }
}

bool consume(int fd, size_t length)
{
    char buffer[256];
    while (length > 0) {
        // The bytes taken were already seen by a peek, so nothing is waited for. A recv that
        // returns 0 or fails ends with false.
        ssize_t n = ::recv(fd, buffer, length < sizeof buffer ? length : sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 110\r\n", or "PROXY UNKNOWN ...".
bool parseV1(const std::string& line, ClientAddress& client, std::string& why)
{
    // Splits on single spaces into at most six words. If at is still short of the end afterwards,
    // there was a seventh word, and two spaces in a row give an empty word that then fails to
    // parse.
    std::string words[6];
    size_t at = 0;
    int count = 0;
    for (; count < 6 && at < line.size(); ++count) {
        size_t end = line.find(' ', at);
        words[count] = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? line.size() : end + 1;
    }
    // UNKNOWN returns true with client unchanged, whatever follows it.
    if (count >= 2 && words[1] == "UNKNOWN")
        return true;
    ClientAddress source, destination;
    bool tcp4 = words[1] == "TCP4";
    // Only the source address is kept. The ports are checked for form only: one to five digits
    // each.
    if (count != 6 || at < line.size() || (!tcp4 && words[1] != "TCP6") || !ClientAddress::parse(words[2], source) ||
        !ClientAddress::parse(words[3], destination) || source.isIpv4() != tcp4 || destination.isIpv4() != tcp4 ||
        words[4].empty() || words[5].empty() || words[4].find_first_not_of("0123456789") != std::string::npos ||
        words[5].find_first_not_of("0123456789") != std::string::npos || words[4].size() > 5 || words[5].size() > 5) {
        why = "a bad PROXY header";
        return false;
    }
    client = source;
    return true;
}

bool parseV2(const unsigned char* header, size_t length, ClientAddress& client, std::string& why)
{
    // The fixed part is 16 bytes: the 12-byte signature, version and command, family and protocol,
    // then a big-endian length of the rest. body is that rest.
    unsigned versionCommand = header[12];
    unsigned family = header[13];
    const unsigned char* body = header + 16;
    if ((versionCommand & 0xf0) != 0x20 || (versionCommand & 0x0f) > 1) {
        why = "a bad PROXY header";
        return false;
    }
    if ((versionCommand & 0x0f) == 0) // LOCAL: the proxy's own connection
        return true;
    sockaddr_storage peer {};
    // 0x11 and 0x21 are TCP over IPv4 and IPv6. Lengths 12 and 36 hold both addresses and both
    // ports, of which only the source address is copied. Any other family returns true with client
    // left as it was.
    if (family == 0x11 && length >= 12) {
        auto& in = reinterpret_cast<sockaddr_in&>(peer);
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, body, 4);
        client = ClientAddress::of(peer, sizeof in);
    } else if (family == 0x21 && length >= 36) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, body, 16);
        client = ClientAddress::of(peer, sizeof in6);
    } else if (family == 0x11 || family == 0x21) {
        why = "a bad PROXY header";
        return false;
    }
    return true;
}

} // namespace

bool readProxyHeader(int fd, long long deadline, ClientAddress& client, std::string& why)
{
    std::string seen;
    // Six bytes are enough to tell "PROXY " from the start of the version 2 signature.
    if (!peekAtLeast(fd, 6, deadline, seen, why))
        return false;
    if (seen.compare(0, 6, "PROXY ") == 0) {
        // A line end already seen is used even when the longer wait for 107 bytes failed.
        if (!peekAtLeast(fd, v1Longest, deadline, seen, why) && seen.find("\r\n") == std::string::npos)
            return false;
        size_t end = seen.find("\r\n");
        // The line end must fall within the first 107 bytes, CR LF included; a longer line, or one
        // with no CR LF, is refused.
        if (end == std::string::npos || end + 2 > v1Longest) {
            why = "a bad PROXY header";
            return false;
        }
        return parseV1(seen.substr(0, end), client, why) && consume(fd, end + 2);
    }
    // Fewer than 12 bytes may be queued yet, so only the part seen is compared now. The whole
    // signature is compared once 16 bytes are there.
    size_t start = std::min(seen.size(), sizeof v2Signature);
    if (seen.compare(0, start, v2Signature, start) != 0) {
        why = "no PROXY header";
        return false;
    }
    if (!peekAtLeast(fd, 16, deadline, seen, why))
        return false;
    if (std::memcmp(seen.data(), v2Signature, sizeof v2Signature) != 0) {
        why = "no PROXY header";
        return false;
    }
    // For example, bytes 0x00 0x0C give a length of 12, so the whole IPv4 header is 28 bytes.
    size_t length = static_cast<unsigned char>(seen[14]) << 8 | static_cast<unsigned char>(seen[15]);
    if (16 + length > longestHeader) {
        why = "a PROXY header too long";
        return false;
    }
    std::string header;
    // Peeks from the start again, so header holds the 16 fixed bytes followed by length bytes of
    // body.
    if (!peekAtLeast(fd, 16 + length, deadline, header, why))
        return false;
    return parseV2(reinterpret_cast<const unsigned char*>(header.data()), length, client, why) &&
           consume(fd, 16 + length);
}

// PROXY protocol headers over a socketpair: each version's forms, the bad
// ones, headers that come in pieces or not at all, and the bytes after a
// header left for the session.
#include "platform/clock.h"
#include "platform/proxy_protocol.h"
#include "test_support.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using namespace testing_support;

namespace {

std::string v2(unsigned char command, unsigned char family, const std::string& addresses)
{
    // The signature is built with an explicit length of 12 because it holds a NUL byte, at which a
    // plain C-string constructor would stop.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(command);
    header += static_cast<char>(family);
    // The address length goes in as two big-endian bytes, high byte first: the 12 bytes of
    // v4Addresses give 0x00 then 0x0c.
    header += static_cast<char>(addresses.size() >> 8);
    header += static_cast<char>(addresses.size() & 0xff);
    return header + addresses;
}

// Laid out as a TCP4 block needs: four bytes of source address, four of destination, then two-byte
// source and destination ports, 12 bytes in all.
const std::string v4Addresses("\xc6\x33\x64\x07" "\xc0\x00\x02\x01" "\xdc\x04" "\x00\x6e", 12);
// The TCP6 block: 16-byte source, 16-byte destination, then the two ports, 36 bytes in all.
const std::string v6Addresses = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05" +
                                std::string(16, '\0') + std::string("\xdc\x04\x00\x6e", 4);

// What one readProxyHeader call left behind: its result, the client address afterwards, its
// reason, and the unread bytes.
struct Read {
    bool ok;
    std::string client;
    std::string why;
    std::string after; // what the session reads next
};

Read readFrom(const std::vector<std::string>& pieces, int deadlineMs = 500)
{
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // A thread plays the proxy, sending each piece 20 ms apart so they arrive as separate reads,
    // then shutting its write side so a short header meets end of input.
    std::thread proxy([&] {
        for (const std::string& piece : pieces) {
            ::send(pair[0], piece.data(), piece.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::shutdown(pair[0], SHUT_WR);
    });
    ClientAddress client;
    // The client starts as the proxy's own address, so a failed read, UNKNOWN or LOCAL can be seen
    // to leave it unchanged.
    ClientAddress::parse("203.0.113.1", client); // the proxy's own
    Read read;
    read.ok = readProxyHeader(pair[1], monotonicMs() + deadlineMs, client, read.why);
    read.client = client.text();
    // Joined before the recv below, so every piece is already in the socket and "after" holds all
    // that follows the header.
    proxy.join();
    char rest[256];
    // MSG_DONTWAIT makes an empty socket return at once; both 0 and -1 become an empty "after".
    ssize_t n = ::recv(pair[1], rest, sizeof rest, MSG_DONTWAIT);
    read.after = n > 0 ? std::string(rest, static_cast<size_t>(n)) : "";
    ::close(pair[0]);
    ::close(pair[1]);
    return read;
}

} // namespace

TEST(ProxyProtocol, Headers)
{
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        bool ok;
        std::string client;
    } cases[] = {
        { "v1 TCP4", { "PROXY TCP4 198.51.100.7 192.0.2.1 56324 110\r\nUSER bob\r\n" }, true, "198.51.100.7" },
        { "v1 TCP6", { "PROXY TCP6 2001:db8::5 2001:db8::1 56324 110\r\n" }, true, "2001:db8::5" },
        { "v1 UNKNOWN keeps the proxy's", { "PROXY UNKNOWN\r\n" }, true, "203.0.113.1" },
        { "v1 in pieces", { "PRO", "XY TCP4 198.51.100.7 192.0.2.1 5", "6324 110\r", "\n" }, true, "198.51.100.7" },
        { "v2 TCP4", { v2(0x21, 0x11, v4Addresses) + "USER bob\r\n" }, true, "198.51.100.7" },
        { "v2 TCP6", { v2(0x21, 0x21, v6Addresses) }, true, "2001:db8::5" },
        { "v2 LOCAL keeps the proxy's", { v2(0x20, 0x00, "") }, true, "203.0.113.1" },
        { "v2 in pieces", { v2(0x21, 0x11, v4Addresses).substr(0, 5), v2(0x21, 0x11, v4Addresses).substr(5) }, true,
          "198.51.100.7" },
        { "a POP3 command", { "USER bob\r\n" }, false, "203.0.113.1" },
        { "v1 without its line end", { "PROXY TCP4 198.51.100.7 192.0.2.1 56324 110" }, false, "203.0.113.1" },
        { "v1 over 107 bytes", { "PROXY TCP4 198.51.100.7 192.0.2.1 56324 110" + std::string(70, ' ') + "\r\n" },
          false, "203.0.113.1" },
        { "v1 with a bad address", { "PROXY TCP4 198.51.100.700 192.0.2.1 56324 110\r\n" }, false, "203.0.113.1" },
        { "v1 TCP4 with IPv6", { "PROXY TCP4 2001:db8::5 192.0.2.1 56324 110\r\n" }, false, "203.0.113.1" },
        { "v1 with a word too many", { "PROXY TCP4 198.51.100.7 192.0.2.1 56324 110 x\r\n" }, false, "203.0.113.1" },
        { "v2 of another version", { v2(0x31, 0x11, v4Addresses) }, false, "203.0.113.1" },
        { "v2 TCP4 too short", { v2(0x21, 0x11, v4Addresses.substr(0, 8)) }, false, "203.0.113.1" },
        { "nothing at all", {}, false, "203.0.113.1" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Read read = readFrom(c.pieces);
        EXPECT_EQ(read.ok, c.ok) << read.why;
        EXPECT_EQ(read.client, c.client);
        // Leftover bytes are checked only for single-piece TCP4 successes: "USER bob\r\n" when the
        // piece carried it, otherwise nothing.
        if (c.ok && std::string(c.name).find("TCP4") != std::string::npos && c.pieces.size() == 1) {
            EXPECT_EQ(read.after, c.pieces[0].find("USER") != std::string::npos ? "USER bob\r\n" : "");
        }
    }
}

// A header begun and never ended is waited for until the deadline, without
// spinning on the bytes already there (a thread would burn a CPU for the
// whole login time-out).
TEST(ProxyProtocol, SilenceEndsAtTheDeadline)
{
    // Two headers begun and never finished: a v1 line with no end, and the first 20 bytes of a v2
    // header, which is 16 bytes of fixed part plus 4 of its 12 address bytes.
    for (const std::string& begun : { std::string("PROXY TCP4"), v2(0x21, 0x11, v4Addresses).substr(0, 20) }) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ::send(pair[0], begun.data(), begun.size(), 0);
        ClientAddress client;
        std::string why;
        timespec before {}, after {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
        EXPECT_FALSE(readProxyHeader(pair[1], monotonicMs() + 400, client, why));
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
        EXPECT_EQ(why, "no whole PROXY header in time");
        // Under 200 ms of CPU over a 400 ms wait means the wait was not a busy loop.
        double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
        EXPECT_LT(cpuMs, 200) << "busy while waiting for the rest of the header";
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// A version 2 header that says it is longer than any proxy's is refused at
// once, not waited for.
TEST(ProxyProtocol, OverlongHeaderIsRefusedAtOnce)
{
    std::string header = v2(0x21, 0x11, v4Addresses);
    // Byte 14 is the high byte of the length; 0x10 there with the low byte still 12 declares 4108
    // bytes of addresses.
    header[14] = '\x10'; // 4096 bytes and more to follow
    // A 5000 ms deadline, so a refusal that came only by timing out would give the time-out reason
    // rather than this one.
    Read read = readFrom({ header }, 5000);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.why, "a PROXY header too long");
}

// A client's address as the limits and logs of a server use it: an IPv4 or
// IPv6 address (an IPv4-mapped IPv6 address counts as IPv4), or none when
// the peer is not on the network (a Unix socket, a socketpair).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct ClientAddress {
    uint8_t bytes[16] {}; // IPv6; IPv4 as ::ffff:a.b.c.d
    bool network = false; // false: a local peer without an address

    static ClientAddress of(const sockaddr_storage& peer, socklen_t length);
    // Parses "192.0.2.1" or "2001:db8::1"; false when it is neither.
    static bool parse(const std::string& text, ClientAddress& address);

    bool isIpv4() const;
    // The host itself: 127.0.0.0/8, ::1, or a local peer.
    bool isLocal() const;
    // "192.0.2.1", "2001:db8::1", or "local".
    std::string text() const;

    bool operator==(const ClientAddress&) const = default;
};

struct ClientAddressHash {
    size_t operator()(const ClientAddress& address) const;
};

// Address ranges from a setting, separated by blanks or commas: addresses
// and networks in CIDR form ("192.0.2.10 198.51.100.0/24 2001:db8::/32").
class AddressRanges {
public:
    // False when a word is no address or network.
    bool parse(const std::string& text);
    bool contains(const ClientAddress& address) const;
    bool empty() const { return ranges_.empty(); }

private:
    struct Range {
        ClientAddress base;
        int prefix; // in bits of the 128
    };
    std::vector<Range> ranges_;
};

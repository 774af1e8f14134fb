/*
 * Turns socket peers and setting text into 16-byte client addresses, with IPv4 kept in the
 * IPv4-mapped form so that one layout, one comparison and one hash serve both families. of and
 * parse fill bytes and set network, and isIpv4, isLocal and text read them back. AddressRanges
 * keeps each range as a base address and a prefix counted over all 128 bits, so contains tests
 * IPv4 and IPv6 the same way.
 */
#include "platform/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:0:0/96); isIpv4 tests for exactly this
// prefix.
constexpr uint8_t v4Mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };

void setIpv4(ClientAddress& address, const void* four)
{
    std::memcpy(address.bytes, v4Mapped, sizeof v4Mapped);
    std::memcpy(address.bytes + 12, four, 4);
    address.network = true;
}

} // namespace

ClientAddress ClientAddress::of(const sockaddr_storage& peer, socklen_t length)
{
    ClientAddress address;
    // The length is checked before the family is trusted; a shorter peer or another family, such
    // as a Unix socket, leaves network false.
    if (length >= sizeof(sockaddr_in) && peer.ss_family == AF_INET) {
        setIpv4(address, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    } else if (length >= sizeof(sockaddr_in6) && peer.ss_family == AF_INET6) {
        std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
        address.network = true;
    }
    return address;
}

bool ClientAddress::parse(const std::string& text, ClientAddress& address)
{
    // Reset first, so a failed parse leaves a local address and not stale bytes.
    address = ClientAddress();
    uint8_t four[4];
    if (::inet_pton(AF_INET, text.c_str(), four) == 1) {
        setIpv4(address, four);
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) {
        address.network = true;
        return true;
    }
    return false;
}

bool ClientAddress::isIpv4() const
{
    return network && std::memcmp(bytes, v4Mapped, sizeof v4Mapped) == 0;
}

bool ClientAddress::isLocal() const
{
    static const uint8_t loopback6[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    // A local peer counts as local; for IPv4, byte 12 is the first octet, so every 127.x.y.z
    // matches.
    return !network || (isIpv4() && bytes[12] == 127) || std::memcmp(bytes, loopback6, 16) == 0;
}

std::string ClientAddress::text() const
{
    if (!network)
        return "local";
    char out[INET6_ADDRSTRLEN];
    if (isIpv4())
        ::inet_ntop(AF_INET, bytes + 12, out, sizeof out);
    else
        ::inet_ntop(AF_INET6, bytes, out, sizeof out);
    return out;
}

size_t ClientAddressHash::operator()(const ClientAddress& address) const
{
    // FNV-1a over the bytes.
    uint64_t hash = 0xcbf29ce484222325ULL ^ address.network;
    // network is mixed into the starting value, so :: and a local peer, both all-zero bytes, hash
    // apart, as operator== also tells them apart by that flag.
    for (uint8_t byte : address.bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return static_cast<size_t>(hash);
}

bool AddressRanges::parse(const std::string& text)
{
    // The ranges are replaced, not added to; on a false return, those before the bad word stay.
    ranges_.clear();
    size_t at = 0;
    while (at < text.size()) {
        // Blanks, tabs and commas each end a word; runs of them give empty words, which are
        // skipped.
        size_t end = text.find_first_of(" \t,", at);
        if (end == std::string::npos)
            end = text.size();
        std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty())
            continue;
        size_t slash = word.find('/');
        Range range {};
        // Without a slash, substr(0, npos) takes the whole word.
        if (!ClientAddress::parse(word.substr(0, slash), range.base))
            return false;
        int most = range.base.isIpv4() ? 32 : 128;
        int prefix = most;
        if (slash != std::string::npos) {
            std::string bits = word.substr(slash + 1);
            // Up to three digits only, so stoi sees no sign and cannot overflow; "/033" reads as
            // 33.
            if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
                return false;
            prefix = std::stoi(bits);
            if (prefix > most)
                return false;
        }
        range.prefix = prefix + (range.base.isIpv4() ? 96 : 0);
        ranges_.push_back(range);
    }
    return true;
}

bool AddressRanges::contains(const ClientAddress& address) const
{
    // A local peer has no address to match, so no range holds it.
    if (!address.network)
        return false;
    for (const Range& range : ranges_) {
        // Prefix 120 gives 15 whole bytes and rest 0; prefix 121 gives 15 and 1, which masks byte
        // 15 with 0x80.
        int whole = range.prefix / 8;
        int rest = range.prefix % 8;
        if (std::memcmp(address.bytes, range.base.bytes, static_cast<size_t>(whole)) != 0)
            continue;
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
        // When rest is 0 the short-circuit skips reading bytes[whole], which for prefix 128 would
        // be index 16.
        if (rest == 0 || (address.bytes[whole] & mask) == (range.base.bytes[whole] & mask))
            return true;
    }
    return false;
}

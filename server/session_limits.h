// The daemon's sessions at once, in all and per client address. A
// connection over a limit is refused before any session thread starts;
// sessions already open are never disturbed. The host itself and the
// proxies the administrator trusts are not capped per address (the total
// still holds).
#pragma once

#include "platform/address.h"

#include <mutex>
#include <unordered_map>

class SessionLimits {
public:
    SessionLimits(int inAll, int perAddress, const AddressRanges& uncapped);

    enum class Admission { admitted, tooManyInAll, tooManyFromAddress };
    // Counts the session when it is admitted.
    Admission admit(const ClientAddress& address);
    // A counted session ended (or never started).
    void release(const ClientAddress& address);

    // A client that a trusted proxy's connection carries: counted among the
    // sessions of its own address (the connection itself was admitted).
    bool admitCarried(const ClientAddress& address);
    void releaseCarried(const ClientAddress& address);

    int inAll() const { return inAll_; }
    int perAddress() const { return perAddress_; }

private:
    // One session of the address less (under the lock).
    void forget(const ClientAddress& address);

    int inAll_;
    int perAddress_;
    const AddressRanges& uncapped_;
    std::mutex mutex_;
    int open_ = 0;
    std::unordered_map<ClientAddress, int, ClientAddressHash> byAddress_;
};

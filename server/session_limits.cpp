/*
 * Counts the daemon's open sessions under one mutex. admit checks the total and then the
 * per-address count for clients that are neither local nor uncapped, and release undoes both. The
 * carried pair touches only the per-address map. Each admitted session needs exactly one release
 * with the same address.
 */
#include "server/session_limits.h"

SessionLimits::SessionLimits(int inAll, int perAddress, const AddressRanges& uncapped)
    : inAll_(inAll), perAddress_(perAddress), uncapped_(uncapped)
{
}

SessionLimits::Admission SessionLimits::admit(const ClientAddress& address)
{
    std::lock_guard lock(mutex_);
    if (open_ >= inAll_)
        return Admission::tooManyInAll;
    if (!address.isLocal() && !uncapped_.contains(address)) {
        int& fromAddress = byAddress_[address];
        if (fromAddress >= perAddress_)
            return Admission::tooManyFromAddress;
        ++fromAddress;
    }
    ++open_;
    return Admission::admitted;
}

void SessionLimits::release(const ClientAddress& address)
{
    std::lock_guard lock(mutex_);
    --open_;
    forget(address);
}

void SessionLimits::forget(const ClientAddress& address)
{
    // A local or uncapped address never entered the map, so forget does nothing for it; an entry
    // leaves the map when its count reaches zero.
    auto found = byAddress_.find(address);
    if (found != byAddress_.end() && --found->second == 0)
        byAddress_.erase(found);
}

bool SessionLimits::admitCarried(const ClientAddress& address)
{
    std::lock_guard lock(mutex_);
    if (address.isLocal() || uncapped_.contains(address))
        return true;
    int& fromAddress = byAddress_[address];
    if (fromAddress >= perAddress_)
        return false;
    ++fromAddress;
    return true;
}

void SessionLimits::releaseCarried(const ClientAddress& address)
{
    std::lock_guard lock(mutex_);
    forget(address);
}

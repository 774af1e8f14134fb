/*
 * Keeps each address's failures in a hash map, plus a list ordered by latest failure so the oldest
 * end can be evicted; failed updates both under the mutex.
 */
#include "server/login_penalty.h"

#include "params.h"
#include "server/settings.h"

#include <algorithm>

LoginPenalty::LoginPenalty(int baseMs, int longestMs, size_t capacity)
    : baseMs_(baseMs), longestMs_(std::max(baseMs, longestMs)), capacity_(capacity)
{
}

bool LoginPenalty::quiet(const Failures& failures, long long now) const
{
    // An address is quiet once loginPenaltyMemory longest delays have passed since its last
    // failure and its pending reply time is reached.
    long long memory = static_cast<long long>(loginPenaltyMemory) * longestMs_;
    return now - failures.last > memory && now >= failures.notBefore;
}

void LoginPenalty::forgetQuiet(long long now)
{
    while (!byAge_.empty()) {
        auto oldest = byAddress_.find(byAge_.back());
        // Evicts from the oldest end while the oldest is quiet or the table is full.
        if (!quiet(oldest->second, now) && byAddress_.size() < capacity_)
            return;
        byAddress_.erase(oldest);
        byAge_.pop_back();
    }
}

long long LoginPenalty::failed(const ClientAddress& address, long long now, long long longestWaitMs)
{
    std::lock_guard lock(mutex_);
    auto found = byAddress_.find(address);
    if (found == byAddress_.end()) {
        forgetQuiet(now);
        byAge_.push_front(address);
        found = byAddress_.emplace(address, Failures { 0, now, now, byAge_.begin() }).first;
    } else {
        byAge_.splice(byAge_.begin(), byAge_, found->second.age);
        // Only a new address makes the table forget; an address that comes
        // back after a quiet while starts afresh all the same.
        if (quiet(found->second, now))
            found->second.count = 0;
    }
    Failures& failures = found->second;
    failures.count = std::min(failures.count + 1, 30);
    failures.last = now;
    long long delay = baseMs_;
    // With base 500 and longest 8000, a third failure doubles twice: 500, 1000, 2000.
    for (int i = 1; i < failures.count && delay < longestMs_; ++i)
        delay *= 2;
    delay = std::min<long long>(delay, longestMs_);
    // Failures of one address queue behind each other: the wait starts from the later of now and
    // the pending reply time, capped at now + longestWaitMs.
    failures.notBefore = std::min(std::max(now, failures.notBefore) + delay, now + longestWaitMs);
    return failures.notBefore;
}

size_t LoginPenalty::addresses() const
{
    std::lock_guard lock(mutex_);
    return byAddress_.size();
}

LoginPenalty& loginPenalty()
{
    static LoginPenalty table(Settings.loginDelayMs, Settings.loginDelayMaxMs, loginPenaltyAddresses);
    return table;
}

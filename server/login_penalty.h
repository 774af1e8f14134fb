// The wait before the reply to a failed login, per client address: the
// base delay, doubling with each recent failure of the address, up to the
// longest, and one failure of an address answered after another, however
// many connections they come in. An address quiet for a while is
// forgotten, and the table of addresses is bounded. Shared by every session
// of the process (in a single-session run: by that session alone).
#pragma once

#include "platform/address.h"

#include <list>
#include <mutex>
#include <unordered_map>

class LoginPenalty {
public:
    LoginPenalty(int baseMs, int longestMs, size_t capacity);

    // Notes a failed login from address at now (monotonic milliseconds) and
    // returns when its reply may go out; never later than now + longestWaitMs.
    // A login that succeeds forgets nothing: a guesser with an account of
    // his own would otherwise clear his record between guesses.
    long long failed(const ClientAddress& address, long long now, long long longestWaitMs);

    size_t addresses() const;

private:
    struct Failures {
        int count = 0;
        long long last = 0;      // the last failure
        long long notBefore = 0; // no reply to a failure before
        std::list<ClientAddress>::iterator age;
    };
    bool quiet(const Failures& failures, long long now) const;
    void forgetQuiet(long long now);

    int baseMs_;
    int longestMs_;
    size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<ClientAddress, Failures, ClientAddressHash> byAddress_;
    std::list<ClientAddress> byAge_; // the most recent failure first
};

// The process's table, with the delays of the settings.
LoginPenalty& loginPenalty();

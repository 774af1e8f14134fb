#include "lmtp/directory_sync.h"

#include "store/message_files.h"

#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct KeyHash {
    size_t operator()(const DirectoryKey& key) const
    {
        return std::hash<uint64_t>()(static_cast<uint64_t>(key.ino) * 31 + static_cast<uint64_t>(key.dev));
    }
};

// The syncs of one directory, numbered in the order they start. At most one
// runs at a time; whoever needs one while none runs starts it.
struct Syncs {
    std::mutex mutex;
    std::condition_variable done;
    uint64_t started = 0;
    uint64_t finished = 0;
    uint64_t lastFailed = 0;
    int lastError = 0; // errno of the last sync that failed
    int users = 0; // deliveries in syncDirectoryShared for this directory
};

std::mutex registryMutex;
std::unordered_map<DirectoryKey, std::shared_ptr<Syncs>, KeyHash> registry;

std::shared_ptr<Syncs> enter(const DirectoryKey& key)
{
    std::lock_guard lock(registryMutex);
    std::shared_ptr<Syncs>& syncs = registry[key];
    if (!syncs)
        syncs = std::make_shared<Syncs>();
    ++syncs->users;
    return syncs;
}

// The last user of a directory takes its entry away, so the registry
// holds only directories with deliveries in them.
void leave(const DirectoryKey& key, Syncs& syncs)
{
    std::lock_guard lock(registryMutex);
    if (--syncs.users == 0)
        registry.erase(key);
}

// The next number after the last published, per directory. Only a hint:
// forgotten wholesale when it holds more directories than this, and a name
// the hint skips was taken when the hint was made.
constexpr size_t maxRememberedDirectories = 4096;
std::mutex nextNumbersMutex;
std::unordered_map<DirectoryKey, long, KeyHash> nextNumbers;

} // namespace

long firstFileNumber(const DirectoryKey& key)
{
    long now = fileNumberNow();
    std::lock_guard lock(nextNumbersMutex);
    auto found = nextNumbers.find(key);
    return found != nextNumbers.end() && found->second > now ? found->second : now;
}

void notePublished(const DirectoryKey& key, long number)
{
    std::lock_guard lock(nextNumbersMutex);
    if (nextNumbers.size() >= maxRememberedDirectories && !nextNumbers.count(key))
        nextNumbers.clear();
    long& next = nextNumbers[key];
    if (number + 1 > next)
        next = number + 1;
}

bool syncDirectoryShared(int dirFd, const DirectoryKey& key)
{
    std::shared_ptr<Syncs> syncs = enter(key);
    bool ok;
    int error;
    {
        std::unique_lock lock(syncs->mutex);
        // The first sync to start from now on; one running now may have
        // begun before this delivery's link.
        uint64_t needed = syncs->started + 1;
        while (syncs->finished < needed) {
            if (syncs->started > syncs->finished) {
                syncs->done.wait(lock);
                continue;
            }
            uint64_t mine = ++syncs->started;
            lock.unlock();
            bool synced = ::fsync(dirFd) == 0;
            int error = errno;
            lock.lock();
            syncs->finished = mine;
            if (!synced) {
                syncs->lastFailed = mine;
                syncs->lastError = error;
            }
            syncs->done.notify_all();
        }
        // Any failure from the needed sync on: the link may not be on disk.
        ok = syncs->lastFailed < needed;
        error = syncs->lastError;
    }
    leave(key, *syncs);
    if (!ok)
        errno = error;
    return ok;
}

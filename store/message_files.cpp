#include "store/message_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

long messageNumberNow()
{
    return static_cast<long>(std::time(nullptr)) - messageEpoch;
}

std::string joinPath(const std::string& directory, const std::string& name)
{
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory).append("/").append(name);
    return path;
}

std::string uniqueHiddenName(const char* tag)
{
    static std::atomic<unsigned long> counter { 0 };
    // The clock keeps a name apart from a leftover of an earlier process
    // that had the same process number.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[128];
    std::snprintf(name, sizeof name, ".%s.%ld.%ld.%ld%09ld.%lu", tag, static_cast<long>(::getpid()),
                  static_cast<long>(::syscall(SYS_gettid)), static_cast<long>(now.tv_sec),
                  static_cast<long>(now.tv_nsec), counter.fetch_add(1));
    return name;
}

bool renameWithoutReplacing(int dirFd, const std::string& from, const std::string& to)
{
    if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a link never replaces either.
    if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0)
        return false;
    ::unlinkat(dirFd, from.c_str(), 0);
    return true;
}

namespace {

// Taken names a publication steps over one by one before it lists the
// directory, and how often it tries before it gives up (names can be taken
// between the listing and the link by deliveries running beside it).
constexpr int probesBeforeListing = 8;
constexpr int maxAttempts = 1000;

// The number a delivery's name "<n>.rcv" holds (decimal, no leading zero or
// plus sign); false for any other name.
bool deliveryNumber(const char* name, long& number)
{
    const char* p = name;
    bool negative = *p == '-';
    if (negative)
        ++p;
    if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9'))
        return false;
    unsigned long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value > (static_cast<unsigned long>(LONG_MAX) - static_cast<unsigned long>(*p - '0')) / 10)
            return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (std::strcmp(p, ".rcv") != 0)
        return false;
    number = negative ? -static_cast<long>(value) : static_cast<long>(value);
    return true;
}

// The first number from `from` upward whose name "<n>.rcv" no entry of the
// directory has: one listing instead of a link attempt per taken name.
long firstFreeNumber(int dirFd, long from)
{
    std::vector<long> taken; // numbers from `from` on
    int listing = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
        long n = 0;
        while (const dirent* entry = ::readdir(dir))
            if (deliveryNumber(entry->d_name, n) && n >= from)
                taken.push_back(n);
        ::closedir(dir);
    } else if (listing >= 0) {
        ::close(listing);
    }
    // The first free number lies within taken.size() of `from`.
    std::vector<bool> used(taken.size() + 1);
    for (long t : taken)
        if (static_cast<unsigned long>(t - from) < used.size())
            used[static_cast<size_t>(t - from)] = true;
    size_t free = 0;
    while (used[free])
        ++free;
    return from + static_cast<long>(free);
}

} // namespace

bool publishMessage(int dirFd, const std::string& hidden, long number, std::string& published)
{
    long candidate = number;
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        published = std::to_string(candidate) + ".rcv";
        if (::linkat(dirFd, hidden.c_str(), dirFd, published.c_str(), 0) == 0)
            return true;
        if (errno != EEXIST)
            return false;
        // A few taken names are stepped over one by one; a longer run (a
        // burst of deliveries) is skipped with one look at the directory.
        candidate = attempt < probesBeforeListing ? candidate + 1 : firstFreeNumber(dirFd, candidate + 1);
    }
    errno = EEXIST;
    return false;
}

#include "store/message_files.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// How far a publication steps past taken names before it gives up.
constexpr long maxSteps = 100000;

} // namespace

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

bool renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

bool publishMessage(const std::string& directory, const std::string& hiddenPath, long number,
                    std::string& published)
{
    for (long step = 0; step < maxSteps; ++step) {
        char name[32];
        std::snprintf(name, sizeof name, "%ld.rcv", number + step);
        published = joinPath(directory, name);
        if (::link(hiddenPath.c_str(), published.c_str()) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

// In quern_c: the C library only, no C++ runtime (quernput is built against
// musl with it; see CMakeLists.txt).
#include "store/message_files.h"

#include "params.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

long fileNumberNow()
{
    return static_cast<long>(::time(nullptr)) - fileNumberEpoch;
}

void uniqueHiddenName(const char* tag, MessageName& name)
{
    static unsigned long counter = 0;
    // The clock keeps a name apart from a leftover of an earlier process
    // that had the same process number.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    snprintf(name.text, sizeof name.text, ".%s.%ld.%ld.%ld%09ld.%lu", tag, static_cast<long>(::getpid()),
             static_cast<long>(::syscall(SYS_gettid)), static_cast<long>(now.tv_sec), static_cast<long>(now.tv_nsec),
             __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED));
}

bool isDeliveryHiddenName(const char* name)
{
    size_t tagLength = strlen(deliveryTag);
    return name[0] == '.' && strncmp(name + 1, deliveryTag, tagLength) == 0 && name[1 + tagLength] == '.';
}

bool renameWithoutReplacing(int dirFd, const char* from, const char* to)
{
    constexpr unsigned renameNoReplace = 1; // RENAME_NOREPLACE
    if (::syscall(SYS_renameat2, dirFd, from, dirFd, to, renameNoReplace) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a link never replaces either.
    if (::linkat(dirFd, from, dirFd, to, 0) != 0)
        return false;
    ::unlinkat(dirFd, from, 0);
    return true;
}

namespace {

void nameOfFileNumber(long n, MessageName& name)
{
    snprintf(name.text, sizeof name.text, "%ld.rcv", n);
}

// Whether the name of file number n is there, whatever it names.
bool nameTaken(int dirFd, long n)
{
    MessageName name;
    nameOfFileNumber(n, name);
    struct stat st;
    return ::fstatat(dirFd, name.text, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// The first free number behind the run of taken names that starts at or
// after `from`: steps that double until a name is free, then halving back
// to the run's end. A burst of deliveries leaves such a run ahead of the
// clock; this way a delivery crosses it with a few lookups, however long
// it is and however many messages the mailbox holds.
long endOfTakenRun(int dirFd, long from)
{
    if (!nameTaken(dirFd, from))
        return from;
    long taken = from;
    long free = from;
    for (long step = 1;; step *= 2) {
        if (taken > LONG_MAX - step)
            return taken; // nothing free up there; the link fails
        free = taken + step;
        if (!nameTaken(dirFd, free))
            break;
        taken = free;
    }
    while (free - taken > 1) {
        long middle = taken + (free - taken) / 2;
        (nameTaken(dirFd, middle) ? taken : free) = middle;
    }
    return free;
}

} // namespace

bool publishMessage(int dirFd, const char* hidden, long number, MessageName& published)
{
    return publishMessageFrom(dirFd, hidden, 0, dirFd, number, published);
}

bool publishMessageFrom(int fromDirFd, const char* from, int linkFlags, int dirFd, long number, MessageName& published)
{
    long candidate = number;
    for (int attempt = 0; attempt < publishMaxAttempts; ++attempt) {
        nameOfFileNumber(candidate, published);
        if (::linkat(fromDirFd, from, dirFd, published.text, linkFlags) == 0)
            return true;
        if (errno != EEXIST)
            return false;
        // A few taken names are stepped over one by one, a longer run (a
        // burst of deliveries) in a few leaps.
        candidate = attempt < publishProbesBeforeSearch ? candidate + 1 : endOfTakenRun(dirFd, candidate + 1);
    }
    errno = EEXIST;
    return false;
}

/*
 * Reads the process's open-descriptor limit with getrlimit and raises the soft limit with
 * setrlimit.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

void raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

long descriptorLimit()
{
    rlimit limit {};
    // No limit, or a failed query, counts as 1 << 20 (1048576) descriptors.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1L << 20;
    return static_cast<long>(limit.rlim_cur);
}

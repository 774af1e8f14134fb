#include "platform/listen_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

int activatedListenSocket()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::atol(pid) != static_cast<long>(::getpid()) || std::atoi(fds) < 1)
        return -1;
    constexpr int firstFd = 3;
    // Session threads and nothing started later need it.
    ::fcntl(firstFd, F_SETFD, FD_CLOEXEC);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return firstFd;
}

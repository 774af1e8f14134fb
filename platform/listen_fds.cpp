/*
 * Collects the listening sockets a service manager handed over through LISTEN_PID, LISTEN_FDS and
 * LISTEN_FDNAMES, then removes those variables.
 */
#include "platform/listen_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

std::vector<ActivatedSocket> activatedListenSockets()
{
    std::vector<ActivatedSocket> sockets;
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // The variables count only when LISTEN_PID names this process, so a process that merely
    // inherited them takes no sockets.
    if (!pid || !fds || std::atol(pid) != static_cast<long>(::getpid()) || std::atoi(fds) < 1)
        return sockets;
    const char* names = std::getenv("LISTEN_FDNAMES");
    std::string rest = names ? names : "";
    constexpr int firstFd = 3;
    for (int i = 0; i < std::atoi(fds); ++i) {
        // Names are taken in order, and once they run out the remaining sockets get empty names:
        // "smtp" with two descriptors gives "smtp" and "".
        size_t colon = rest.find(':');
        sockets.push_back(ActivatedSocket { firstFd + i, rest.substr(0, colon) });
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        // Session threads and nothing started later need them.
        ::fcntl(firstFd + i, F_SETFD, FD_CLOEXEC);
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return sockets;
}

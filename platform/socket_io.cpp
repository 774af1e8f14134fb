#include "platform/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

namespace {

long long nowMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int waitReadable(int fd, int timeoutMs)
{
    // poll skips a negative descriptor and would just sleep out the time.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        long long left = deadline - nowMs();
        if (left < 0)
            left = 0;
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            errno = ETIMEDOUT;
        return r;
    }
}

bool setReceiveTimeout(int fd, int timeoutMs)
{
    timeval tv { timeoutMs / 1000, (timeoutMs % 1000) * 1000 };
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

ssize_t receiveSome(int fd, char* buffer, size_t capacity)
{
    for (;;) {
        ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool sendAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void tuneConnection(int fd, int timeoutSeconds)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval tv { timeoutSeconds, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

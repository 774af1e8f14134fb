#include "platform/socket_io.h"

#include "platform/clock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>


int waitReadable(int fd, int timeoutMs)
{
    // poll skips a negative descriptor and would just sleep out the time.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    long long deadline = monotonicMs() + timeoutMs;
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        long long left = deadline - monotonicMs();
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

// A send that would block waits for room, never longer than the deadline
// (a socket's own send timeout restarts whenever a little room appears, so
// a client that reads nothing could hold it for much longer).
bool sendAllWithin(int fd, const char* data, size_t length, int timeoutMs)
{
    long long deadline = 0;
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (deadline == 0)
            deadline = monotonicMs() + timeoutMs;
        long long left = deadline - monotonicMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p { fd, POLLOUT, 0 };
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

void sendWithoutWaiting(int fd, const char* data, size_t length)
{
    ssize_t ignored = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

void tuneConnection(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

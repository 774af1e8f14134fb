#include "platform/transport.h"

#include "platform/clock.h"
#include "platform/socket_io.h"

#include <unistd.h>

#include <cerrno>

SocketTransport::SocketTransport(int fd) : fd_(fd)
{
    tuneConnection(fd);
}

SocketTransport::~SocketTransport()
{
    close();
}

// The socket's own receive timeout makes the wait and the read one call;
// it is set again only when the time left is well under it (a line begun
// long ago, a deadline near), or when a wait set for an earlier deadline
// ended while this one still had time. A descriptor without one waits
// beside the read.
ssize_t SocketTransport::receive(char* buffer, size_t capacity, long long deadline)
{
    for (;;) {
        long long left = deadline - monotonicMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return waitFailed;
        }
        if (appliedWaitMs_ < 0 || appliedWaitMs_ > left + 1000) {
            appliedWaitMs_ = left;
            receiveTimesOut_ = setReceiveTimeout(fd_, static_cast<int>(left));
        }
        if (!receiveTimesOut_) {
            int ready = waitReadable(fd_, static_cast<int>(left));
            if (ready == 0)
                continue;
            if (ready < 0)
                return waitFailed;
        }
        ssize_t n = receiveSome(fd_, buffer, capacity);
        if (n < 0 && receiveTimesOut_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            appliedWaitMs_ = -1;
            continue;
        }
        return n < 0 ? receiveFailed : n;
    }
}

bool SocketTransport::send(const char* data, size_t length, int timeoutMs)
{
    return sendAllWithin(fd_, data, length, timeoutMs);
}

void SocketTransport::close()
{
    if (open_)
        ::close(fd_);
    open_ = false;
}

int SocketTransport::release()
{
    open_ = false;
    return fd_;
}

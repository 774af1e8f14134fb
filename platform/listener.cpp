#include "platform/listener.h"

#include "params.h"
#include "platform/console.h"
#include "platform/threads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

volatile std::sig_atomic_t ListenSocket = -1;

namespace {

// Failures of accept that concern one connection or pass with time; the
// listener reports them and goes on.
bool passingAcceptFailure(int error)
{
    switch (error) {
    case EINTR: case ECONNABORTED: case EPROTO: case EPERM:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    // Network errors already pending on the new connection.
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

bool outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepts one connection on a ready socket and starts its session; false
// after its report when accepting fails for a reason that does not pass.
bool acceptOne(const ListenPoint& point)
{
    Connection connection;
    connection.peerLength = sizeof connection.peer;
    connection.fd = ::accept4(point.fd, reinterpret_cast<sockaddr*>(&connection.peer), &connection.peerLength,
                              SOCK_CLOEXEC);
    if (connection.fd < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return true;
        socketError("Accept()");
        if (!passingAcceptFailure(error))
            return false;
        if (outOfResources(error)) {
            timespec pause { 0, 100 * 1000 * 1000 };
            ::nanosleep(&pause, nullptr);
        }
        return true;
    }
    // accept4 does not pass on O_NONBLOCK; sessions block in their waits.
    if (point.accepted && !point.accepted(connection)) {
        ::close(connection.fd);
        return true;
    }
    if (!startDetachedThread(point.serve, connection, sessionStackSize)) {
        // Threads or memory ran out: this client is turned away, the next
        // may be served once sessions end.
        socketError("Can not start a session thread");
        if (point.dropped)
            point.dropped(connection);
        ::close(connection.fd);
    }
    return true;
}

} // namespace

int openListenSocket(int port, ListenerFailure& failure)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        socketError("Socket()");
        failure = ListenerFailure::socket;
        return -1;
    }
    if (ListenSocket < 0)
        ListenSocket = fd;
    int on = 1;
    // A restarted daemon may bind while old connections linger in TIME_WAIT;
    // a port in use by a listener is still refused.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        socketError("Bind()");
        failure = ListenerFailure::bind;
        return -1;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        socketError("Listen()");
        failure = ListenerFailure::listen;
        return -1;
    }
    return fd;
}

ListenerFailure runListener(const std::vector<ListenPoint>& points)
{
    std::vector<pollfd> waits;
    for (const ListenPoint& point : points) {
        if (ListenSocket < 0)
            ListenSocket = point.fd;
        // A connection that goes away between the wait and accept must not
        // block the listener.
        ::fcntl(point.fd, F_SETFL, ::fcntl(point.fd, F_GETFL) | O_NONBLOCK);
        waits.push_back(pollfd { point.fd, POLLIN, 0 });
    }
    for (;;) {
        int ready = ::poll(waits.data(), waits.size(), listenerWaitSeconds * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            socketError("Select()");
            return ListenerFailure::wait;
        }
        for (size_t i = 0; i < waits.size() && ready > 0; ++i) {
            if (waits[i].revents == 0)
                continue;
            --ready;
            if (!acceptOne(points[i]))
                return ListenerFailure::accept;
        }
    }
}

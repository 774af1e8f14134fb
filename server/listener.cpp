#include "server/listener.h"

#include "platform/console.h"
#include "platform/descriptor_limit.h"
#include "platform/listen_fds.h"
#include "platform/socket_io.h"
#include "platform/threads.h"
#include "server/server_log.h"
#include "server/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

volatile std::sig_atomic_t ListenSocket = -1;

namespace {

constexpr int pop3Port = 110;
constexpr int waitSeconds = 60;
// Small, fixed stacks: a session keeps its buffers in its heap object.
constexpr size_t sessionStackSize = 64 * 1024;

void sessionThread(int sock)
{
    serveSession(sock);
}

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

int openListenSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        socketError("Socket()");
        ::_exit(3);
    }
    ListenSocket = fd;
    int on = 1;
    // A restarted daemon may bind while old connections linger in TIME_WAIT;
    // a port in use by a listener is still refused.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(pop3Port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        socketError("Bind()");
        ::_exit(4);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        socketError("Listen()");
        ::_exit(5);
    }
    return fd;
}

} // namespace

void runListener()
{
    raiseDescriptorLimit();
    // Each session frees its buffers (some 90 KB) as it ends.
    keepFreedMemory(1 << 20);
    int fd = activatedListenSocket();
    if (fd >= 0)
        ListenSocket = fd;
    else
        fd = openListenSocket();
    // A connection that goes away between the wait and accept must not
    // block the listener.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
        int ready = waitReadable(fd, waitSeconds * 1000);
        if (ready < 0) {
            socketError("Select()");
            ::_exit(8);
        }
        if (ready == 0)
            continue;
        sockaddr_storage peer {};
        socklen_t peerLength = sizeof peer;
        int sock = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (sock < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                continue;
            socketError("Accept()");
            if (!passingAcceptFailure(error))
                ::_exit(9);
            if (outOfResources(error)) {
                timespec pause { 0, 100 * 1000 * 1000 };
                ::nanosleep(&pause, nullptr);
            }
            continue;
        }
        // accept4 does not pass on O_NONBLOCK; sessions block in their waits.
        writeConnectionTimestamp();
        if (!startDetachedThread(sessionThread, sock, sessionStackSize)) {
            // Threads or memory ran out: this client is turned away, the
            // next may be served once sessions end.
            socketError("Can not start a session thread");
            ::close(sock);
        }
    }
}

/*
 * Opens a listening socket from address text, either a Unix socket path or host:port, and reads a
 * socket's local TCP port. Both kinds end in listenOn, which takes the descriptor out of its
 * UniqueFd only once listen succeeds, so the socket is closed on any failure. The first socket
 * opened is recorded in ListenSocket.
 */
#include "platform/listen_address.h"

#include "platform/console.h"
#include "platform/unique_fd.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

int listenOn(UniqueFd& fd, ListenerFailure& failure)
{
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        socketError("Listen()");
        failure = ListenerFailure::listen;
        return -1;
    }
    // release hands ownership to the caller; on failure, the UniqueFd still closes the socket.
    return fd.release();
}

int openUnix(const char* path, ListenerFailure& failure)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A path longer than sun_path is cut, leaving room for the NUL that the zeroed address already
    // holds.
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        socketError("Socket()");
        failure = ListenerFailure::socket;
        return -1;
    }
    // A socket file nobody listens on is what a daemon that is gone left.
    struct stat st {};
    // lstat is used, so a symbolic link is not taken for the socket file.
    if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Only ECONNREFUSED, meaning nobody is listening, removes the file; a live listener or any
        // other error leaves it, and bind then fails on the existing path.
        if (probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno == ECONNREFUSED)
            ::unlink(path);
    }
    // The file's mode comes from the mask at bind (start-up, one thread).
    mode_t mask = ::umask(0117);
    // The mask 0117 clears the execute bits and all bits for others, so the socket file gets mode
    // 0660.
    int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(mask);
    if (bound != 0) {
        socketError("Bind()");
        failure = ListenerFailure::bind;
        return -1;
    }
    return listenOn(fd, failure);
}

int openInet(const char* text, ListenerFailure& failure)
{
    // Splits at the last colon, so the host may hold colons: "[2001:db8::1]:25" gives host
    // "[2001:db8::1]" and port "25".
    std::string host(text, std::strrchr(text, ':'));
    std::string port(std::strrchr(text, ':') + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV takes the port only as digits, never as a service name.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int resolved = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0 || !found) {
        // getaddrinfo returns codes of its own, not errno values, so any code but EAI_SYSTEM is
        // reported as EADDRNOTAVAIL.
        errno = resolved == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
        socketError("Bind()");
        failure = ListenerFailure::bind;
        return -1;
    }
    // Only the first address found is used.
    UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        ::freeaddrinfo(found);
        socketError("Socket()");
        failure = ListenerFailure::socket;
        return -1;
    }
    int on = 1;
    // A restarted daemon may bind while old connections linger in TIME_WAIT.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = ::bind(fd.get(), found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (bound != 0) {
        socketError("Bind()");
        failure = ListenerFailure::bind;
        return -1;
    }
    return listenOn(fd, failure);
}

} // namespace

int openListenAddress(const char* address, ListenerFailure& failure)
{
    int fd = address[0] == '/' ? openUnix(address, failure) : openInet(address, failure);
    // Only the first listener opened is kept in ListenSocket.
    if (fd >= 0 && ListenSocket < 0)
        ListenSocket = fd;
    return fd;
}

int localTcpPort(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    int type = 0;
    socklen_t typeLength = sizeof type;
    // SO_TYPE leaves out sockets that are not stream sockets; the family tests below leave out
    // Unix sockets.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
        return -1;
    // The port is stored in network byte order, hence ntohs.
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

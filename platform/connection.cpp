/*
 * Builds a Connection for an inherited descriptor by asking the socket for its peer; if
 * getpeername fails, as it does on a non-socket, peerLength stays 0.
 */
#include "platform/connection.h"

Connection Connection::handedOver(int fd)
{
    Connection connection;
    connection.fd = fd;
    connection.peerLength = sizeof connection.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&connection.peer), &connection.peerLength) != 0)
        connection.peerLength = 0;
    return connection;
}

// An accepted connection: its socket and the address of its peer.
#pragma once

#include <sys/socket.h>

struct Connection {
    int fd = -1;
    sockaddr_storage peer {};
    socklen_t peerLength = 0; // 0 when the peer is not known

    // A connection handed over by its descriptor: its peer as the socket
    // tells it, if it is a socket.
    static Connection handedOver(int fd);
};

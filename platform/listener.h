// A listener: waits on several listening sockets at once and serves each
// accepted connection on a detached thread of its own, with the kind of
// session its socket is for. It runs until a failure that does not pass.
#pragma once

#include "platform/connection.h"

#include <csignal>
#include <vector>

// A listening socket and what becomes of its connections. `accepted` runs
// on the listener's thread: false refuses the connection (it has said why)
// and the listener closes it; true starts a thread that runs `serve`, which
// closes the connection. `dropped` runs when that thread could not start.
// Each hook may be null.
struct ListenPoint {
    int fd;
    bool (*accepted)(const Connection& connection);
    void (*serve)(const Connection& connection);
    void (*dropped)(const Connection& connection);
};

// Why a listener stopped or could not start.
enum class ListenerFailure { socket, bind, listen, wait, accept };

// The first listening socket, for an interrupt handler; -1 until one exists.
extern volatile std::sig_atomic_t ListenSocket;

// A TCP socket listening on port of every IPv4 address; -1 after its
// report ("Socket()", "Bind()", "Listen()") with failure set.
int openListenSocket(int port, ListenerFailure& failure);

// Serves connections on every point until waiting or accepting fails for a
// reason that does not pass, which it reports and returns.
ListenerFailure runListener(const std::vector<ListenPoint>& points);

// A listening socket on an address given as text: a Unix socket's path
// (it starts with "/") or host:port, the host a name or an address (an IPv6
// address in brackets).
#pragma once

#include "platform/listener.h"

// Opens, binds and listens; -1 after its report ("Socket()", "Bind()",
// "Listen()") with failure set. A Unix socket left behind by a process
// that is gone is replaced; one that a live process listens on is not.
// The socket file gets mode 0660: whoever may connect may deliver mail.
int openListenAddress(const char* address, ListenerFailure& failure);

// The local TCP port of a socket (listening or connected); -1 for any
// other kind of socket (a Unix socket) or descriptor.
int localTcpPort(int fd);

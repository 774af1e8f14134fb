// Socket activation: a service manager that opened the listening sockets
// hands them over as descriptors 3 and on, naming this process in
// LISTEN_PID, their number in LISTEN_FDS and their names, colon-separated,
// in LISTEN_FDNAMES (FileDescriptorName= of the socket unit).
#pragma once

#include <string>
#include <vector>

struct ActivatedSocket {
    int fd;
    std::string name; // "" when none was given
};

// The handed-over listening sockets in their order; empty when none were
// handed over. The variables are cleared, so nothing started later takes
// them for its own.
std::vector<ActivatedSocket> activatedListenSockets();

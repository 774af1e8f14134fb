// Socket activation: a service manager that opened the listening socket
// hands it over as descriptor 3, naming this process in LISTEN_PID.
#pragma once

// The handed-over listening descriptor, or -1 when none was handed over.
int activatedListenSocket();

// The daemon's listener: port 110, a thread per connection, run for ever.
#pragma once

#include <csignal>

// The listening socket, for the interrupt handler; -1 until it exists.
extern volatile std::sig_atomic_t ListenSocket;

// Opens the listening socket (or takes the one handed over by socket
// activation) and serves connections until a fatal failure ends the process.
[[noreturn]] void runListener();

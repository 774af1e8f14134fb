// The console: the programs' own one-line messages on standard output, and
// error reports (the call's name and the system's reason) on standard
// error. Each message goes out in one write, unbuffered, so lines of
// concurrent sessions never mix and nothing waits in a buffer at exit.
#pragma once

// Writes the formatted text to standard output, byte for byte.
[[gnu::format(printf, 1, 2)]] void consolePrint(const char* format, ...);

// Reports the last failure of a system call (a socket call, a thread that
// could not start): "<what>: <strerror(errno)>" on one line.
void socketError(const char* what);

// When standard output or standard error is the connection itself (the
// socket on descriptor sock, as inetd hands it over), console texts must
// not reach the client: from this call on they go to the system log
// (facility mail), one message a line. Returns whether it switched.
bool consoleAvoidConnection(int sock, const char* ident);

// Whether console texts go to the system log (safe in a signal handler).
bool consoleOnSyslog();

// A warning in the system log (facility mail), one message a line, for a
// program whose standard output is read by its caller.
void systemLogWarning(const char* text);

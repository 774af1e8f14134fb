// Socket calls of a session: a bounded wait for input, receive, and a send
// that never raises SIGPIPE (a vanished client must not end the process) and
// gives up when the client takes nothing for a while.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Waits until fd is readable: > 0 ready, 0 the time passed, < 0 error
// (errno set). An interrupted wait goes on with the time that is left.
int waitReadable(int fd, int timeoutMs);

// Makes each recv on fd give up after timeoutMs (errno EAGAIN); false when
// fd takes no such setting (it is no socket).
bool setReceiveTimeout(int fd, int timeoutMs);

// One recv: the byte count, 0 when the peer closed, < 0 on error.
ssize_t receiveSome(int fd, char* buffer, size_t capacity);

// Sends everything within timeoutMs; false (errno set, ETIMEDOUT when the
// time ran out) when the connection failed or the peer did not take it all
// in time.
bool sendAllWithin(int fd, const char* data, size_t length, int timeoutMs);

// One send of what fits now, never waiting: a refusal on a connection that
// gets nothing else.
void sendWithoutWaiting(int fd, const char* data, size_t length);

// Connected sockets send each answer at once instead of waiting for an ACK.
void tuneConnection(int fd);

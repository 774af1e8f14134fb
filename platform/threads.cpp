/*
 * Starts each connection's procedure on a detached pthread. It hands the thread a heap-allocated
 * Start, which the new thread copies and frees. It also sets how much freed memory the allocator
 * keeps.
 */
#include "platform/threads.h"

#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>

#include <new>

namespace {

struct Start {
    void (*procedure)(const Connection&);
    Connection connection;
};

void* trampoline(void* raw)
{
    // The copy is taken before the delete, so procedure runs with the thread's own Start while the
    // heap one is gone.
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.procedure(start.connection);
    return nullptr;
}

} // namespace

bool startDetachedThread(void (*procedure)(const Connection&), const Connection& connection, size_t stackSize)
{
    pthread_attr_t attr;
    int error = ::pthread_attr_init(&attr);
    if (error != 0) {
        errno = error;
        return false;
    }
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // pthread_attr_setstacksize refuses a size below PTHREAD_STACK_MIN, so a smaller request is
    // raised to that minimum.
    if (stackSize < static_cast<size_t>(PTHREAD_STACK_MIN))
        stackSize = static_cast<size_t>(PTHREAD_STACK_MIN);
    ::pthread_attr_setstacksize(&attr, stackSize);
    Start* start = new (std::nothrow) Start { procedure, connection };
    error = ENOMEM;
    if (start) {
        pthread_t thread;
        error = ::pthread_create(&thread, &attr, trampoline, start);
        // If the thread does not start, Start is freed here; if it does, trampoline frees it.
        if (error != 0)
            delete start;
    }
    ::pthread_attr_destroy(&attr);
    // errno holds ENOMEM when the allocation failed, or pthread_create's result otherwise (0 on
    // success).
    errno = error;
    return error == 0;
}

void keepFreedMemory(size_t bytes)
{
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
}

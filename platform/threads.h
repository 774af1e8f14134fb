// Detached threads with a small fixed stack, one per connection.
#pragma once

#include "platform/connection.h"

#include <cstddef>

// Starts procedure(connection) on a detached thread; false, with errno
// set, when it cannot.
bool startDetachedThread(void (*procedure)(const Connection&), const Connection& connection, size_t stackSize);

// A thread that ends frees what it allocated, and by default the allocator
// then hands the free top of that thread's arena back to the kernel: the
// next thread faults the same pages in again, and the release flushes the
// TLBs of every CPU running the process. Keeps up to `bytes` free in each
// arena instead.
void keepFreedMemory(size_t bytes);

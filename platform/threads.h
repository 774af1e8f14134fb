// Detached threads with a small fixed stack, one per connection.
#pragma once

#include <cstddef>

// Starts procedure(argument) on a detached thread; false when it cannot.
bool startDetachedThread(void (*procedure)(int), int argument, size_t stackSize);

// Writing a whole buffer to a descriptor, across short writes and signals.
#pragma once

#include <stddef.h>

// False when a write failed (errno set) before everything was written.
bool writeAll(int fd, const char* data, size_t length);

// The local host's official name: its canonical name from the resolver.
#pragma once

#include <cstddef>

// Fills name (capacity bytes, NUL included) with the canonical name of this
// host, cut to fit; leaves it empty when the resolver knows no name.
void lookUpHostName(char* name, size_t capacity);

// The monotonic clock, for deadlines.
#pragma once

#include <time.h>

// Milliseconds on the monotonic clock.
inline long long monotonicMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The dialogue in-process: a real session (channel, dispatcher, maildrop,
// retrieval) on one end of a socketpair, served on a thread of the test.
#pragma once

#include "server/dialect.h"

#include <string>

namespace testing_support {

// Sends input, closes the sending direction, and returns everything the
// session sent until it closed. The user table, ServerLog and HostName are
// whatever the test set up.
std::string runInProcess(Dialect dialect, const std::string& input);

} // namespace testing_support

// ServerLog: the one log of a server process, "quernd.log" in the
// configuration directory: a timestamp line per connection and a traffic
// line per line received ("S< ") and reply sent ("S> ").
#pragma once

#include "platform/log_file.h"

#include <cstddef>

extern AppendLog ServerLog;

// The connection's timestamp, asctime style but with a leading zero in the
// day, followed by an empty line.
void writeConnectionTimestamp();

// The part of a received line the log may show, and its length. A PASS
// line (the command word in any letter case) shows its command word and an
// AUTH line its command word and mechanism (a SASL mechanism name:
// upper-case letters, digits, "-" and "_", at most 20), and masked is set:
// the rest may be a secret. auth is set for an AUTH line. Any other line is
// shown whole.
const char* shownPart(const char* line, size_t& length, bool& masked, bool& auth);

// ServerLog: the one log of a server process, "quernd.log" in the
// configuration directory: a timestamp line per connection and a traffic
// line per line received ("S< ") and reply sent ("S> ").
#pragma once

#include "platform/log_file.h"

extern AppendLog ServerLog;

// The connection's timestamp, asctime style but with a leading zero in the
// day, followed by an empty line.
void writeConnectionTimestamp();

// "S< %s\n" for a received line; a password never reaches the log: a line
// whose command word is PASS is logged as that word and " ****".
void logReceivedLine(const char* line);

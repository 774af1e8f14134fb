// ServerLog: the one log of a server process, "quernd.log" in the
// configuration directory: a timestamp line per connection and a traffic
// line per line received ("S< ") and reply sent ("S> ").
#pragma once

#include "platform/log_file.h"

extern AppendLog ServerLog;

// The connection's timestamp, asctime style but with a leading zero in the
// day, followed by an empty line.
void writeConnectionTimestamp();

// The command word of a received line when it is PASS (in any letter case),
// else null: such a line is logged as that word and " ****".
const char* passwordCommand(const char* line);

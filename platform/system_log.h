// Lines for the system log (facility mail), which operators and fail2ban
// read: one line an event, the client's text in a form that cannot forge
// the rest of the line.
#pragma once

#include <string>

// Names the program in every line (with its process id).
void openSystemLog(const char* ident);

enum class SystemLogLevel { info, notice, warning };
[[gnu::format(printf, 2, 3)]] void systemLog(SystemLogLevel level, const char* format, ...);

// Client text as one word of such a line: printable ASCII but blank, "<",
// ">" and "\" as it is, every other byte as \xHH; at most maxLength bytes
// of the text are shown.
std::string loggedWord(const char* text, size_t maxLength = 64);

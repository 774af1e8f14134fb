// Text of a log line as a terminal may show it: no byte of it can move the
// cursor, clear the screen or start a line, so `tail -f` shows what was
// sent and nothing can forge a line. Bytes outside printable ASCII are
// written as \xHH (two upper-case hex digits), except TAB and well-formed
// UTF-8 characters from U+00A0 on; a backslash that stands before an "x"
// is written as \x5C, so every "\x" in the log starts an escape.
#pragma once

#include <stddef.h>

// Longest escaped form of length bytes.
constexpr size_t escapedCapacity(size_t length)
{
    return 4 * length;
}

// Writes the escaped form of text to out (escapedCapacity(length) bytes);
// returns the bytes written.
size_t escapeControls(const char* text, size_t length, char* out);

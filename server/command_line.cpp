/*
 * Splits command lines into words: nextWord finds a word's bounds with skipBlanks and wordEnd,
 * copies what fits and moves the caller's pointer past it.
 */
#include "server/command_line.h"

#include <cstring>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

} // namespace

const char* skipBlanks(const char* p)
{
    while (isBlank(*p))
        ++p;
    return p;
}

const char* wordEnd(const char* p)
{
    while (*p && !isBlank(*p))
        ++p;
    return p;
}

size_t nextWord(const char*& line, char* out, size_t capacity)
{
    const char* start = skipBlanks(line);
    line = wordEnd(start);
    size_t length = static_cast<size_t>(line - start);
    // With capacity 5 and a 7-byte word, 4 bytes are stored and 7 is returned.
    size_t stored = length < capacity ? length : capacity - 1;
    std::memcpy(out, start, stored);
    out[stored] = '\0';
    return length;
}

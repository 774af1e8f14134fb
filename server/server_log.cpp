/*
 * Holds the process's log and what goes into it: a time line per connection, and the part of each
 * received line the log may show, with PASS and AUTH lines masked.
 */
#include "server/server_log.h"

#include "server/command_line.h"

#include <strings.h>

#include <cstring>
#include <ctime>

AppendLog ServerLog;

void writeConnectionTimestamp()
{
    // tm_wday (0 to 6) and tm_mon (0 to 11) index these tables directly.
    static const char* const days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    std::time_t now = std::time(nullptr);
    std::tm t {};
    ::localtime_r(&now, &t);
    ServerLog.print("%s %s %02d %02d:%02d:%02d %4d\n\n", days[t.tm_wday], months[t.tm_mon], t.tm_mday, t.tm_hour,
                    t.tm_min, t.tm_sec, t.tm_year + 1900);
}

namespace {

bool mechanismName(const char* word, const char* end)
{
    if (end == word || end - word > 20)
        return false;
    for (const char* p = word; p < end; ++p)
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '_'))
            return false;
    return true;
}

} // namespace

const char* shownPart(const char* line, size_t& length, bool& masked, bool& auth)
{
    const char* word = skipBlanks(line);
    const char* end = wordEnd(word);
    // The whole first word is compared, so a word such as "PASSWORD" is not masked.
    bool pass = end - word == 4 && ::strncasecmp(word, "PASS", 4) == 0;
    auth = end - word == 4 && ::strncasecmp(word, "AUTH", 4) == 0;
    masked = pass || auth;
    if (!masked) {
        length = std::strlen(line);
        return line;
    }
    if (auth) {
        const char* mechanism = skipBlanks(end);
        const char* mechanismEnd = wordEnd(mechanism);
        // An AUTH line whose second word is no mechanism name shows only "AUTH".
        if (mechanismName(mechanism, mechanismEnd))
            end = mechanismEnd;
    }
    length = static_cast<size_t>(end - word);
    // Leading blanks are left out: "  pass secret" shows "pass" with length 4.
    return word;
}

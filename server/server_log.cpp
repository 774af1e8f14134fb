#include "server/server_log.h"

#include <strings.h>

#include <ctime>

AppendLog ServerLog;

void writeConnectionTimestamp()
{
    static const char* const days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    std::time_t now = std::time(nullptr);
    std::tm t {};
    ::localtime_r(&now, &t);
    ServerLog.print("%s %s %02d %02d:%02d:%02d %4d\n\n", days[t.tm_wday], months[t.tm_mon], t.tm_mday, t.tm_hour,
                    t.tm_min, t.tm_sec, t.tm_year + 1900);
}

const char* passwordCommand(const char* line)
{
    const char* word = line;
    while (*word == ' ' || *word == '\t' || *word == '\v' || *word == '\f')
        ++word;
    const char* end = word;
    while (*end && *end != ' ' && *end != '\t' && *end != '\v' && *end != '\f')
        ++end;
    return end - word == 4 && ::strncasecmp(word, "PASS", 4) == 0 ? word : nullptr;
}

/*
 * Sends formatted lines to syslog under the mail facility, and turns client text into one escaped
 * word for such lines.
 */
#include "platform/system_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

void openSystemLog(const char* ident)
{
    ::openlog(ident, LOG_PID, LOG_MAIL);
}

void systemLog(SystemLogLevel level, const char* format, ...)
{
    // Indexed by SystemLogLevel, in its order: info, notice, warning.
    static const int priorities[] = { LOG_INFO, LOG_NOTICE, LOG_WARNING };
    char text[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 bytes is cut. It goes to syslog as a "%s" argument, so a percent sign in it
    // is never read as a format.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ::syslog(LOG_MAIL | priorities[static_cast<int>(level)], "%s", text);
}

std::string loggedWord(const char* text, size_t maxLength)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string word;
    for (size_t i = 0; text[i] && i < maxLength; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Blanks and control bytes are escaped too, so client text stays one word and cannot start
        // a new line.
        if (c > 0x20 && c < 0x7f && c != '<' && c != '>' && c != '\\') {
            word += static_cast<char>(c);
        } else {
            word += "\\x";
            word += hex[c >> 4];
            word += hex[c & 15];
        }
    }
    return word;
}

#include "platform/console.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

bool toSyslog = false;

void writeAll(int fd, const char* text, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// The system log takes lines, so a text is split at its line ends and
// empty pieces are left out.
void logLines(int priority, const char* text)
{
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\0') {
            if (p > start)
                syslog(priority, "%.*s", static_cast<int>(p - start), start);
            if (*p == '\0')
                return;
            start = p + 1;
        }
    }
}

bool sameFile(int a, int b)
{
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

void consolePrint(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    if (toSyslog)
        logLines(LOG_MAIL | LOG_INFO, text);
    else
        writeAll(STDOUT_FILENO, text, length);
}

void socketError(const char* what)
{
    int saved = errno;
    char text[512];
    int n = std::snprintf(text, sizeof text, "%s: %s\n", what, std::strerror(saved));
    if (n < 0)
        return;
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    if (toSyslog)
        logLines(LOG_MAIL | LOG_ERR, text);
    else
        writeAll(STDERR_FILENO, text, length);
    errno = saved;
}

bool consoleAvoidConnection(int sock, const char* ident)
{
    if (!sameFile(STDOUT_FILENO, sock) && !sameFile(STDERR_FILENO, sock))
        return false;
    openlog(ident, LOG_PID, LOG_MAIL);
    toSyslog = true;
    return true;
}

bool consoleOnSyslog()
{
    return toSyslog;
}

// In quern_c: the C library only, no C++ runtime (quernput is built against
// musl with it; see CMakeLists.txt).
#include "platform/console.h"

#include "platform/write_all.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

bool toSyslog = false;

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

// One message: to the system log when the console is the connection,
// else in one write to fd.
void emit(int fd, int priority, const char* text, int length, size_t capacity)
{
    if (length < 0)
        return;
    if (toSyslog)
        logLines(LOG_MAIL | priority, text);
    else
        writeAll(fd, text, static_cast<size_t>(length) < capacity ? static_cast<size_t>(length) : capacity - 1);
}

} // namespace

void consolePrint(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    emit(STDOUT_FILENO, LOG_INFO, text, n, sizeof text);
}

void socketError(const char* what)
{
    int saved = errno;
    char text[512];
    emit(STDERR_FILENO, LOG_ERR, text, snprintf(text, sizeof text, "%s: %s\n", what, strerror(saved)), sizeof text);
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

void systemLogWarning(const char* text)
{
    logLines(LOG_MAIL | LOG_WARNING, text);
}

#include "platform/log_file.h"

#include "platform/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

bool AppendLog::open(const char* path)
{
    fd_.reset(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    return fd_.valid();
}

size_t AppendLog::toText(const char* bytes, size_t length, char* out)
{
    size_t n = 0;
    const char* end = bytes + length;
    while (bytes < end) {
        const char* lf = static_cast<const char*>(std::memchr(bytes, '\n', static_cast<size_t>(end - bytes)));
        size_t run = static_cast<size_t>((lf ? lf : end) - bytes);
        std::memcpy(out + n, bytes, run);
        n += run;
        bytes += run;
        if (lf) {
            out[n++] = '\r';
            out[n++] = '\n';
            ++bytes;
        }
    }
    return n;
}

void AppendLog::write(const char* text, size_t length)
{
    char small[2048];
    std::vector<char> large;
    char* out = small;
    if (length * 2 > sizeof small) {
        large.resize(length * 2);
        out = large.data();
    }
    writeText(out, toText(text, length, out));
}

void AppendLog::writeText(const char* text, size_t length)
{
    // A failed log write (a full disk, a file size limit, a pipe whose
    // reader left) is not the session's concern.
    if (fd_.valid())
        writeAll(fd_.get(), text, length);
}

void AppendLog::print(const char* format, ...)
{
    char text[1100];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    write(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

#include "platform/log_file.h"

#include "platform/write_all.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int appendFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

// name in dir is a symbolic link: its target is opened when the link
// belongs to root or to this process's user, and the target is no link
// itself. The link is examined through a descriptor of its own, so what is
// checked is what is read, even if the name is replaced meanwhile.
int openThroughLink(int dir, const char* name)
{
    UniqueFd link(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link.valid() || ::fstat(link.get(), &st) != 0)
        return -1;
    if (!S_ISLNK(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        errno = EPERM;
        return -1;
    }
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target[n] = '\0';
    // A relative target is relative to the link's directory.
    return ::openat(dir, target, appendFlags, 0666);
}

} // namespace

bool AppendLog::open(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    std::string directory = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    const char* name = slash ? slash + 1 : path;
    UniqueFd dir(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return false;
    int fd = ::openat(dir.get(), name, appendFlags, 0666);
    if (fd < 0 && errno == ELOOP)
        fd = openThroughLink(dir.get(), name);
    fd_.reset(fd);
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

// In quern_c: the C library only, no C++ runtime (quernput is built against
// musl with it; see CMakeLists.txt).
#include "store/message_writer.h"

#include "platform/write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// An anonymous file is published by linking its /proc/self/fd entry; a
// system without /proc (a bare chroot) gets named hidden files instead.
bool procFdLinks()
{
    static int state = 0; // 1 there, -1 not, 0 not looked at yet
    int seen = __atomic_load_n(&state, __ATOMIC_RELAXED);
    if (seen == 0) {
        seen = ::access("/proc/self/fd", X_OK) == 0 ? 1 : -1;
        __atomic_store_n(&state, seen, __ATOMIC_RELAXED);
    }
    return seen > 0;
}

// Errors by which a file system (or an older kernel) says it makes no
// anonymous files.
bool noAnonymousFiles(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

} // namespace

size_t MessageText::convert(const char* in, size_t length, char* out)
{
    if (ended_ || length == 0)
        return 0;
    size_t stored = 0;
    size_t i = 0;
    for (; i < length; ++i) {
        char c = in[i];
        if (c == '\x1a') {
            ended_ = true;
            break;
        }
        if (c == '\r')
            continue;
        if (c == '\n')
            out[stored++] = '\r';
        out[stored++] = c;
    }
    if (stored > 0)
        lineOpen_ = out[stored - 1] != '\n';
    return stored;
}

size_t MessageText::finish(char* out)
{
    if (!lineOpen_)
        return 0;
    lineOpen_ = false;
    out[0] = '\r';
    out[1] = '\n';
    return 2;
}

bool MessageWriter::create(int dirFd, HiddenFile kind)
{
    dirFd_ = dirFd;
    if (kind == anonymousFile && procFdLinks()) {
        fd_ = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0 || !noAnonymousFiles(errno))
            return fd_ >= 0;
    }
    uniqueHiddenName(deliveryTag, hidden_);
    fd_ = ::openat(dirFd, hidden_.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    hiddenNamed_ = fd_ >= 0;
    return hiddenNamed_;
}

bool MessageWriter::write(const char* data, size_t length)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    if (!writeAll(fd_, data, length))
        return false;
    size_ += static_cast<off_t>(length);
    return true;
}

bool MessageWriter::publish(long number)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    bool linked;
    if (hiddenNamed_) {
        int fd = fd_;
        fd_ = -1;
        bool synced = ::fsync(fd) == 0;
        linked = (::close(fd) == 0 && synced) && publishMessage(dirFd_, hidden_.text, number, published_);
        int saved = errno;
        ::unlinkat(dirFd_, hidden_.text, 0);
        hiddenNamed_ = false;
        errno = saved;
    } else {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
        linked = ::fsync(fd_) == 0 && publishMessageFrom(AT_FDCWD, path, AT_SYMLINK_FOLLOW, dirFd_, number, published_);
        int fd = fd_;
        fd_ = -1;
        // A close that reports a failed write-back (a network file system)
        // fails the delivery even now.
        if (::close(fd) != 0 && linked) {
            int saved = errno;
            ::unlinkat(dirFd_, published_.text, 0);
            errno = saved;
            linked = false;
        }
    }
    isPublished_ = linked;
    return linked;
}

bool MessageWriter::syncDirectory()
{
    return ::fsync(dirFd_) == 0;
}

void MessageWriter::keep()
{
    isPublished_ = false;
}

void MessageWriter::abandon()
{
    int saved = errno;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (hiddenNamed_)
        ::unlinkat(dirFd_, hidden_.text, 0);
    hiddenNamed_ = false;
    if (isPublished_)
        ::unlinkat(dirFd_, published_.text, 0);
    isPublished_ = false;
    errno = saved;
}

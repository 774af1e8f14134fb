// In quern_c: the C library only, no C++ runtime (quernput is built against
// musl with it; see CMakeLists.txt).
#include "platform/write_all.h"

#include <errno.h>
#include <unistd.h>

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

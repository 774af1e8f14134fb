// In quern_c: the C library only, no C++ runtime (quernput is built against
// musl with it; see CMakeLists.txt).
#include "platform/text_io.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

size_t smaller(size_t a, size_t b)
{
    return a < b ? a : b;
}

} // namespace

// Refills the buffer with the next text bytes; false at the end of the text.
bool TextReader::fill()
{
    begin_ = end_ = 0;
    while (!ended_ && end_ == 0) {
        ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed_ = n < 0;
            ended_ = true;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer_[i];
            if (c == '\x1a') {
                ended_ = true;
                break;
            }
            if (c != '\r')
                buffer_[end_++] = c;
        }
    }
    return end_ > 0;
}

ssize_t TextReader::read(char* out, size_t capacity)
{
    if (begin_ == end_ && !fill())
        return failed_ ? -1 : 0;
    size_t n = smaller(capacity, end_ - begin_);
    memcpy(out, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

size_t TextReader::getPiece(char* out, size_t size)
{
    size_t stored = 0;
    while (stored + 1 < size) {
        if (begin_ == end_ && !fill())
            break;
        size_t want = smaller(size - 1 - stored, end_ - begin_);
        const char* from = buffer_ + begin_;
        const char* lf = static_cast<const char*>(memchr(from, '\n', want));
        size_t n = lf ? static_cast<size_t>(lf - from) + 1 : want;
        memcpy(out + stored, from, n);
        begin_ += n;
        stored += n;
        if (lf)
            break;
    }
    if (failed_)
        stored = 0; // a piece cut short by a read error is not a piece
    out[stored] = '\0';
    return stored;
}

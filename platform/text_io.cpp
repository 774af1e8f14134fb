#include "platform/text_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    size_t n = std::min(capacity, end_ - begin_);
    std::memcpy(out, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

size_t TextReader::getPiece(char* out, size_t size)
{
    size_t stored = 0;
    while (stored + 1 < size) {
        if (begin_ == end_ && !fill())
            break;
        size_t want = std::min(size - 1 - stored, end_ - begin_);
        const char* from = buffer_ + begin_;
        const char* lf = static_cast<const char*>(std::memchr(from, '\n', want));
        size_t n = lf ? static_cast<size_t>(lf - from) + 1 : want;
        std::memcpy(out + stored, from, n);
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

/*
 * Buffers a message file's reads for RETR and TOP, and finds where TOP's answer ends and where
 * lines start with a dot. ContentReader keeps unread bytes in [begin_, end_) of the caller's
 * buffer. piece refills that buffer until an LF or maxLength bytes are in view; chunk hands over
 * all that is buffered. TopLimit keeps its line state between calls, so it can be fed pieces in
 * turn.
 */
#include "server/message_content.h"

#include "params.h"

#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

bool ContentReader::piece(size_t maxLength, const char*& data, size_t& length)
{
    for (;;) {
        size_t available = end_ - begin_;
        size_t window = std::min(available, maxLength);
        const char* start = buffer_ + begin_;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', window));
        // A piece is cut only when an LF is in view, the window is full or no more bytes will
        // come; otherwise the rest moves to the buffer's front and the refill appends after it.
        if (lf || available >= maxLength || ended_) {
            if (available == 0)
                return false;
            // The piece runs up to and including the LF: with "ab\ncd" and maxLength 10 it is 3
            // bytes.
            length = lf ? static_cast<size_t>(lf - start) + 1 : window;
            data = start;
            begin_ += length;
            return true;
        }
        std::memmove(buffer_, start, available);
        begin_ = 0;
        end_ = available;
        readMore();
    }
}

bool ContentReader::chunk(const char*& data, size_t& length)
{
    if (begin_ == end_) {
        begin_ = end_ = 0;
        readMore();
        if (end_ == 0)
            return false;
    }
    data = buffer_ + begin_;
    length = end_ - begin_;
    begin_ = end_;
    return true;
}

void ContentReader::readMore()
{
    while (!ended_) {
        size_t wanted = fileBufferSize - end_;
        ssize_t n = ::read(fd_, buffer_ + end_, wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended_ = true;
        } else {
            end_ += static_cast<size_t>(n);
            read_ += static_cast<size_t>(n);
            // Each call reads once; a short read ends the content only after the size seen at
            // opening has been read.
            ended_ = static_cast<size_t>(n) < wanted && read_ >= size_;
        }
        return;
    }
}

size_t TopLimit::take(const char* data, size_t length)
{
    size_t at = 0;
    while (at < length && !complete()) {
        const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
        size_t run = (lf ? static_cast<size_t>(lf - data) : length) - at;
        if (lineBytes_ == 0 && run > 0)
            firstByte_ = data[at];
        lineBytes_ += run;
        at += run;
        if (!lf)
            break;
        ++at;
        // A line of no bytes or a lone CR is empty: the first such line ends the header, and after
        // it each LF uses up one body line.
        bool empty = lineBytes_ == 0 || (lineBytes_ == 1 && firstByte_ == '\r');
        lineBytes_ = 0;
        if (inHeader_)
            inHeader_ = !empty;
        else
            --left_;
    }
    return at;
}

bool lineCount(const char* text, unsigned long& count)
{
    if (*text == '\0')
        return false;
    count = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned long digit = static_cast<unsigned long>(*p - '0');
        // The test is true when count*10+digit would pass ULONG_MAX; the count then saturates at
        // wholeMessage.
        count = count > (ULONG_MAX - digit) / 10 ? ULONG_MAX : count * 10 + digit;
    }
    return true;
}

// Sixteen bytes at a time where the processor allows.
const char* findDotLine(const char* p, const char* end)
{
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i dot = _mm_set1_epi8('.');
    // The loop stops once 16 or fewer bytes remain, so the load at p + 1 stays inside [p, end);
    // the scalar loop checks the rest.
    for (; end - p > 16; p += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        int hits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_cmpeq_epi8(next, dot)));
        if (hits)
            return p + __builtin_ctz(static_cast<unsigned>(hits));
    }
#endif
    for (; end - p >= 2; ++p)
        if (p[0] == '\n' && p[1] == '.')
            return p;
    return nullptr;
}

// Retrieval: RETR and TOP send a message file as a multi-line answer. The
// file is read through one fixed buffer per session and never held whole;
// every line that begins with "." on the wire goes out with one more ".".
// The classic dialect sends pieces as its replies always did; the standard
// one sends the file exactly as stored, lines of any length whole.
#include "server/pop_server.h"

#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// A classic piece: what one read of the file yields, at most this many
// bytes, ending after the first LF.
constexpr size_t pieceLength = 255;
constexpr size_t fileBufferSize = 65536;

// Reads a message file in pieces or in whole buffers. A read error ends the
// content as the end of the file does. A short read that has brought the
// file's size (as it was at opening) is the end as well: a regular file reads
// short only there, and one more read just to see 0 would be wasted.
class ContentReader {
public:
    ContentReader(int fd, long size, char* buffer) : fd_(fd), size_(static_cast<size_t>(size)), buffer_(buffer) {}

    bool piece(size_t maxLength, const char*& data, size_t& length)
    {
        for (;;) {
            size_t available = end_ - begin_;
            size_t window = std::min(available, maxLength);
            const char* start = buffer_ + begin_;
            const char* lf = static_cast<const char*>(std::memchr(start, '\n', window));
            if (lf || available >= maxLength || ended_) {
                if (available == 0)
                    return false;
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

    bool chunk(const char*& data, size_t& length)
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

private:
    void readMore()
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
                ended_ = static_cast<size_t>(n) < wanted && read_ >= size_;
            }
            return;
        }
    }

    int fd_;
    size_t size_;
    size_t read_ = 0;
    char* buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
};

// Where the standard TOP's answer ends: after the header, the empty line
// that ends it and bodyLines lines of the body. A line ends at LF; a
// header without an empty line is the whole message.
class TopLimit {
public:
    explicit TopLimit(unsigned long bodyLines) : left_(bodyLines) {}

    // How many bytes of data still belong to the answer; fewer than length
    // once it is complete.
    size_t take(const char* data, size_t length)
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
            bool empty = lineBytes_ == 0 || (lineBytes_ == 1 && firstByte_ == '\r');
            lineBytes_ = 0;
            if (inHeader_)
                inHeader_ = !empty;
            else
                --left_;
        }
        return at;
    }

    bool complete() const { return !inHeader_ && left_ == 0; }

private:
    bool inHeader_ = true;
    unsigned long left_;
    size_t lineBytes_ = 0; // of the running line, before its LF
    char firstByte_ = 0;
};

// TOP's line count: digits only; a count past the largest number means
// every line.
bool lineCount(const char* text, unsigned long& count)
{
    if (*text == '\0')
        return false;
    count = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned long digit = static_cast<unsigned long>(*p - '0');
        count = count > (ULONG_MAX - digit) / 10 ? ULONG_MAX : count * 10 + digit;
    }
    return true;
}

constexpr unsigned long wholeMessage = ULONG_MAX;

// The first line start in [p, end) that holds a ".": the LF before it, or
// null. Sixteen bytes at a time where the processor allows.
const char* findDotLine(const char* p, const char* end)
{
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i dot = _mm_set1_epi8('.');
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

} // namespace

char* popServer::fileBuffer()
{
    if (!fileBuffer_)
        fileBuffer_ = std::make_unique_for_overwrite<char[]>(fileBufferSize);
    return fileBuffer_.get();
}

void popServer::sendStuffed(const char* data, size_t length, bool& atLineStart)
{
    if (length == 0)
        return;
    const char* end = data + length;
    const char* span = data;
    if (atLineStart && *data == '.')
        sendContent(".", 1);
    for (const char* dotLine = findDotLine(data, end); dotLine; dotLine = findDotLine(dotLine + 1, end)) {
        const char* lineStart = dotLine + 1;
        sendContent(span, static_cast<size_t>(lineStart - span));
        sendContent(".", 1);
        span = lineStart;
    }
    sendContent(span, static_cast<size_t>(end - span));
    atLineStart = end[-1] == '\n';
}

int popServer::retr(char* argument)
{
    if (!userPassword)
        reply("-ERR No user  \r\n");
    else
        retrieveMessage(argument);
    return 1;
}

int popServer::top(char* argument)
{
    if (!userPassword)
        reply("-ERR No user \r\n");
    else
        sendTop(argument);
    return 1;
}

void popServer::retrieveMessage(const char* argument)
{
    int n = messageNumber(argument);
    long size = 0;
    UniqueFd fd = openMessage(n, size);
    if (!fd.valid()) {
        reply("-ERR no such message\r\n");
        return;
    }
    reply("+OK %ld bytes\r\n", size);
    int savedEcho = logEcho;
    logEcho = 0;
    ContentReader reader(fd.get(), size, fileBuffer());
    bool atLineStart = true;
    const char* data;
    size_t length;
    // The first piece goes out only when it holds a colon (a header line).
    if (reader.piece(pieceLength, data, length) && std::memchr(data, ':', length))
        sendStuffed(data, length, atLineStart);
    while (!connectionFailed() && reader.chunk(data, length))
        sendStuffed(data, length, atLineStart);
    reply("\r\n.\r\n");
    logEcho = savedEcho;
}

void popServer::sendTop(const char* argument)
{
    int n = messageNumber(argument);
    if (!validMessage(n)) {
        reply("-ERR no such message\r\n");
        return;
    }
    reply("%s\r\n", "+OK");
    long size = 0;
    UniqueFd fd = openMessage(n, size);
    // A vanished file reads as an empty one, so the answer still ends.
    ContentReader reader(fd.valid() ? fd.get() : -1, size, fileBuffer());
    bool atLineStart = true;
    const char* data;
    size_t length;
    for (int read = 1; read <= 10; ++read) {
        if (fd.valid() && reader.piece(pieceLength, data, length)) {
            replyPiece(atLineStart && *data == '.', data, length);
            atLineStart = data[length - 1] == '\n';
        }
        if (read == 5) {
            reply("\r\n");
            atLineStart = true;
        }
    }
    if (!atLineStart)
        reply("\r\n");
    reply(".\r\n");
}

// The file is opened before any "+OK", so a vanished one is refused.
UniqueFd popServer::openUnmarked(const char* argument, long& size)
{
    int n = messageNumber(argument);
    if (validMessage(n) && refusedAsMarked(n, argument))
        return UniqueFd();
    UniqueFd fd = openMessage(n, size);
    if (!fd.valid())
        reply("-ERR no such message\r\n");
    return fd;
}

int popServer::standardRetr(char* argument)
{
    if (!userPassword) {
        reply("-ERR No user  \r\n");
        return 1;
    }
    long size = 0;
    if (UniqueFd fd = openUnmarked(argument, size); fd.valid()) {
        reply("+OK %ld octets\r\n", size);
        sendMessageFile(fd.get(), size, wholeMessage);
    }
    return 1;
}

int popServer::standardTop(char* argument)
{
    unsigned long bodyLines = 0;
    long size = 0;
    if (!userPassword) {
        reply("-ERR No user \r\n");
    } else if (!lineCount(secondArgument_, bodyLines)) {
        reply("-ERR TOP needs a message number and a line count\r\n");
    } else if (UniqueFd fd = openUnmarked(argument, size); fd.valid()) {
        reply("+OK top of message follows\r\n");
        sendMessageFile(fd.get(), size, bodyLines);
    }
    return 1;
}

// The content and the terminator go out as content, never as replies: no
// 512-character limit applies, and the log gets only the "+OK" line.
void popServer::sendMessageFile(int fd, long size, unsigned long bodyLines)
{
    ContentReader reader(fd, size, fileBuffer());
    TopLimit limit(bodyLines);
    bool atLineStart = true;
    const char* data;
    size_t length;
    while (!connectionFailed() && reader.chunk(data, length)) {
        size_t kept = bodyLines == wholeMessage ? length : limit.take(data, length);
        sendStuffed(data, kept, atLineStart);
        if (limit.complete())
            break;
    }
    if (!atLineStart)
        sendContent("\r\n", 2);
    sendContent(".\r\n", 3);
}

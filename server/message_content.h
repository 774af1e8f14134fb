// Reading a message file for RETR and TOP, and the rules of its bytes on the
// wire: where the standard TOP's answer ends, and where a line that begins
// with "." starts (it goes out with one more "."). Kept apart from the
// dialogue so that each can be pinned down alone.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>

// Reads a message file in pieces or in whole buffers through the caller's
// buffer (fileBufferSize bytes). A read error ends the content as the end of
// the file does. A short read that has brought the file's size (as it was
// at opening) is the end as well: a regular file reads short only there, and
// one more read just to see 0 would be wasted.
class ContentReader {
public:
    ContentReader(int fd, long size, char* buffer) : fd_(fd), size_(static_cast<size_t>(size)), buffer_(buffer) {}

    // The next piece: at most maxLength bytes, ending after the first LF.
    bool piece(size_t maxLength, const char*& data, size_t& length);
    // Whatever the buffer holds next, up to a whole buffer.
    bool chunk(const char*& data, size_t& length);

private:
    void readMore();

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
    size_t take(const char* data, size_t length);
    bool complete() const { return !inHeader_ && left_ == 0; }

private:
    bool inHeader_ = true;
    unsigned long left_;
    size_t lineBytes_ = 0; // of the running line, before its LF
    char firstByte_ = 0;
};

// A line count larger than any message: the whole message.
constexpr unsigned long wholeMessage = ULONG_MAX;

// TOP's line count: digits only; a count past the largest number means
// every line. False when the text is no count.
bool lineCount(const char* text, unsigned long& count);

// The first line start in [p, end) that holds a ".": the LF before it, or
// null.
const char* findDotLine(const char* p, const char* end);

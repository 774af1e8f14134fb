// Text-mode input: every CR is dropped wherever it stands, and a byte 0x1A
// ends the text (it and everything after it are never read). This is how
// `mailaddr` and a delivered message are read.
#pragma once

#include <stddef.h>
#include <sys/types.h>

class TextReader {
public:
    explicit TextReader(int fd) : fd_(fd) {}
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Up to capacity bytes of text; 0 at the end, -1 when reading failed.
    ssize_t read(char* out, size_t capacity);

    // Like fgets: at most size - 1 bytes, ending after the first LF, then a
    // NUL. Returns the number of bytes stored; 0 at the end or on failure.
    size_t getPiece(char* out, size_t size);

    bool failed() const { return failed_; }

private:
    bool fill();

    int fd_;
    char buffer_[16384];
    size_t begin_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

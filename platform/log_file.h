// An append-only text file written the way a text-mode stream writes it:
// every LF reaches the file as CR LF. Each call is one write on an O_APPEND
// descriptor, so the lines of concurrent writers never mix and each line is
// in the file (flushed) when the call returns.
#pragma once

#include "platform/unique_fd.h"

#include <cstddef>

class AppendLog {
public:
    // Opens or creates the file for appending; false when it cannot.
    // The file may be reached through one symbolic link, and only through a
    // link that belongs to root or to the user this process runs as: a
    // privileged server must not append to whatever file a user who can
    // write to the directory points the name at. A chain of links is
    // refused, so a link can only lead to a target its owner chose.
    bool open(const char* path);
    bool isOpen() const { return fd_.valid(); }

    void write(const char* text, size_t length);
    [[gnu::format(printf, 2, 3)]] void print(const char* format, ...);
    // Writes bytes already in the file's form (see toText) in one write.
    void writeText(const char* text, size_t length);

    // Copies length bytes to out with every LF as CR LF; out needs room for
    // twice length. Returns the bytes stored.
    static size_t toText(const char* bytes, size_t length, char* out);

private:
    UniqueFd fd_;
};

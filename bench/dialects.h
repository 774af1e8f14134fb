// What each target answers, byte for byte: the generator checks every reply
// against its target's dialect. Free text (a greeting's host name) is a
// "*" in a pattern; everything else is exact.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

struct Dialect {
    const char* name;
    // Patterns of whole reply lines, CR LF included.
    const char* greeting;
    std::string (*userReply)(const std::string& user);
    const char* passReply;
    const char* quitReply;
    // Exact replies.
    std::string (*stat)(size_t count, size_t total);
    std::string (*listHead)(size_t count, size_t total);
    std::string (*listLine)(size_t number, size_t size);
    std::string (*retrHead)(size_t size);
    // This project's default dialect: a first line without a colon is not
    // sent, and "\r\n.\r\n" always ends the content.
    bool classicContent;
};

// classic and rfc1939 (this project's two dialects; the in-memory ceiling
// speaks rfc1939), dovecot, nginx (its mail proxy before quern), popa3d.
// Throws for an unknown name.
const Dialect& dialectNamed(const std::string& name);

// What follows RETR's first line on the wire for this stored message,
// terminator included.
std::string retrievedContent(const Dialect& dialect, const std::string& message);

// '*' in pattern stands for any run of bytes other than CR and LF.
bool matchesPattern(const std::string& pattern, const std::string& text);

} // namespace bench

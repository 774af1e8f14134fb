/*
 * Works out the exact replies each compared server sends, and turns a stored message into the
 * bytes RETR must carry. Each Dialect row mixes fixed patterns with function pointers. The
 * patterns are the greeting and the PASS and QUIT replies, where "*" stands for free text. The
 * function pointers format the replies that depend on a count or a size. dialectNamed picks a row
 * by name, retrievedContent applies that row's content rule, and matchesPattern checks a received
 * line against a pattern.
 */
#include "dialects.h"

#include "messages.h"

#include <cstdio>
#include <stdexcept>

namespace bench {

namespace {

template <typename... Args>
std::string format(const char* pattern, Args... args)
{
    // Each reply is one short line with at most two numbers, so 256 bytes holds it; snprintf would
    // cut a longer one rather than overrun.
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

std::string quernUser(const std::string& user)
{
    return "+OK " + user + ". Enter password\r\n";
}

std::string plainOk(const std::string&)
{
    return "+OK\r\n";
}

// The total is ignored; the trailing space before CR LF is part of the expected bytes.
std::string quernListHead(size_t count, size_t)
{
    return format("+OK %zu message \r\n", count);
}

std::string quernListLine(size_t n, size_t size)
{
    return format("%zu %zu \r\n", n, size);
}

std::string standardStat(size_t count, size_t total)
{
    return format("+OK %zu %zu\r\n", count, total);
}

std::string standardListLine(size_t n, size_t size)
{
    return format("%zu %zu\r\n", n, size);
}

std::string octets(size_t size)
{
    return format("+OK %zu octets\r\n", size);
}

// Fields follow Dialect's order: name, greeting, USER, PASS and QUIT replies, STAT, LIST head,
// LIST line, RETR head, classicContent. Only the first row sets classicContent.
const Dialect dialects[] = {
    {
        "classic", "+OK * POP server is ready\r\n", quernUser, "+OK Login in\r\n", "+OK * close connection\r\n",
        [](size_t count, size_t) { return format("+OK %zu message(s) \r\n", count); },
        quernListHead, quernListLine,
        [](size_t size) { return format("+OK %zu bytes\r\n", size); },
        true,
    },
    {
        "rfc1939", "+OK * POP server is ready\r\n", quernUser, "+OK Login in\r\n", "+OK * close connection\r\n",
        standardStat, quernListHead, quernListLine, octets, false,
    },
    {
        "dovecot", "+OK Dovecot* ready.\r\n", plainOk, "+OK Logged in.\r\n", "+OK Logging out.\r\n",
        standardStat,
        [](size_t count, size_t) { return format("+OK %zu messages:\r\n", count); },
        standardListLine, octets, false,
    },
    {
        // nginx's mail proxy before quern (rfc1939): nginx greets and takes
        // USER itself, then passes the back end's replies on, PASS's too.
        "nginx", "+OK POP3 ready\r\n", plainOk, "+OK Login in\r\n", "+OK * close connection\r\n",
        standardStat, quernListHead, quernListLine, octets, false,
    },
    {
        "popa3d", "+OK\r\n", plainOk, "+OK\r\n", "+OK\r\n",
        standardStat,
        [](size_t, size_t) { return std::string("+OK\r\n"); },
        standardListLine,
        [](size_t) { return std::string("+OK\r\n"); },
        false,
    },
};

} // namespace

const Dialect& dialectNamed(const std::string& name)
{
    for (const Dialect& d : dialects)
        if (name == d.name)
            return d;
    throw std::runtime_error("unknown dialect " + name + " (classic, rfc1939, dovecot, nginx, popa3d)");
}

std::string retrievedContent(const Dialect& dialect, const std::string& message)
{
    if (dialect.classicContent) {
        // Example: "Subject: x\r\nbody" keeps its first line because a colon comes before the
        // first LF, while "7\r\nbody" loses "7\r\n". A message with no LF counts as one whole
        // first line.
        size_t firstEnd = message.find('\n');
        firstEnd = firstEnd == std::string::npos ? message.size() : firstEnd + 1;
        bool dropFirst = message.find(':') >= firstEnd;
        return dotStuffed(dropFirst ? message.substr(firstEnd) : message) + "\r\n.\r\n";
    }
    // For the other dialects, an empty message or one ending in LF gets only ".\r\n". Any other
    // message gets CR LF first, so the terminator starts a line of its own.
    bool endsLine = message.empty() || message.back() == '\n';
    return dotStuffed(message) + (endsLine ? "" : "\r\n") + ".\r\n";
}

bool matchesPattern(const std::string& pattern, const std::string& text)
{
    // Only the first '*' is a wildcard; any later '*' must match literally. Example: "+OK Dovecot*
    // ready.\r\n" against "+OK Dovecot ready.\r\n" gives an empty middle and matches.
    size_t star = pattern.find('*');
    if (star == std::string::npos)
        return pattern == text;
    std::string head = pattern.substr(0, star);
    std::string tail = pattern.substr(star + 1);
    // The length check keeps head and tail from overlapping in text.
    if (text.size() < head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    return middle.find_first_of("\r\n") == std::string::npos;
}

} // namespace bench

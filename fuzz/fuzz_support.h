// What the session fuzzers share: failing loudly, files of their fixtures,
// a session fed over a socket pair, its transcript, and the model of how
// the channel cuts client bytes into command lines.
#pragma once

#include "params.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fuzz_support {

// A finding: the fuzzer stops there with what it saw.
[[noreturn]] inline void fail(const char* what, const std::string& detail = "")
{
    std::fprintf(stderr, "fuzzer: %s %s\n", what, detail.c_str());
    std::abort();
}

// A fixture that cannot be written ends the fuzzer.
inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        fail("cannot write", path);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines the channel hands to the dialogue: LF ends a line, CR is
// dropped, at most 511 bytes are taken per line (the rest of a longer one
// is cut off and comes as the next line, cut set), a NUL ends what a line
// holds; a last line that the input ends before its LF is never handled.
struct CommandLine {
    std::string text;
    bool cut;
};

inline std::vector<CommandLine> commandLines(const uint8_t* data, size_t size)
{
    std::vector<CommandLine> lines;
    std::string line;
    int received = 0;
    for (size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        ++received;
        if (c != '\n' && c != '\r')
            line += c;
        if (c == '\n' || received == lineReceptions) {
            lines.push_back({ line.substr(0, line.find('\0')), c != '\n' });
            line.clear();
            received = 0;
        }
    }
    return lines;
}

// Sends the input into one end of a socket pair and closes that end's
// sending side, runs serve(fd of the other end) in a thread of its own and
// returns everything it answered. The input fits the socket's buffer, so
// it can all go out first; the fuzzer's timer interrupts calls now and then.
template <class Serve>
std::string answersTo(const uint8_t* data, size_t size, Serve serve)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fail("socketpair");
    for (size_t sent = 0; sent < size;) {
        ssize_t n = ::send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR)
            fail("send");
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    ::shutdown(pair[0], SHUT_WR);
    std::thread session([&serve, fd = pair[1]] { serve(fd); });
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(pair[0], chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    session.join();
    ::close(pair[0]);
    return text;
}

// What a session answered, read line by line.
class Transcript {
public:
    explicit Transcript(std::string text) : text_(std::move(text)) {}

    // One line with its LF; fails when none is left.
    std::string line()
    {
        size_t lf = text_.find('\n', at_);
        if (lf == std::string::npos)
            fail("reply missing or cut off at", std::to_string(at_));
        std::string line = text_.substr(at_, lf + 1 - at_);
        at_ = lf + 1;
        return line;
    }
    void expect(const std::string& reply, const std::string& why)
    {
        std::string got = line();
        if (got != reply)
            fail(("wrong reply to " + why + ": " + got + " instead of").c_str(), reply);
    }
    // The rest of a multi-line answer up to and including ".\r\n" alone on
    // a line; every other line beginning with "." is stuffed.
    void answerBody()
    {
        for (std::string l = line(); l != ".\r\n"; l = line())
            if (l[0] == '.' && l.compare(0, 2, "..") != 0)
                fail("unstuffed dot line", l);
    }
    bool done() const { return at_ == text_.size(); }
    std::string rest() const { return text_.substr(at_); }

private:
    std::string text_;
    size_t at_ = 0;
};

// What separates the words of a command line.
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

} // namespace fuzz_support

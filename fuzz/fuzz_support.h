// What the session fuzzers share: files of their fixtures, and the model of
// how the channel cuts client bytes into command lines.
#pragma once

#include "params.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fuzz_support {

// A fixture that cannot be written ends the fuzzer.
inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        std::fprintf(stderr, "fuzzer: cannot write %s\n", path.c_str());
        std::abort();
    }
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

// What separates the words of a command line.
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

} // namespace fuzz_support

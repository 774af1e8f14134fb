// The `mailaddr` loader on any bytes, against a plain model of the format:
// CR dropped, 0x1A ends the text, lines read in pieces of 255 characters, a
// NUL ends a piece's text (a piece that starts with one is an entry without
// words), "#" lines and empty lines skipped, the first three words of every
// other piece an entry with its name in lower case. The lookups must then
// find each entry's first namesake.
#include "store/user_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "")
{
    std::fprintf(stderr, "user table fuzzer: %s %s\n", what, detail.c_str());
    std::abort();
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<UserEntry> model(std::string_view bytes)
{
    std::string text;
    for (char c : bytes.substr(0, bytes.find('\x1a')))
        if (c != '\r')
            text += c;
    std::vector<UserEntry> entries;
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        size_t length = std::min(lf == std::string::npos ? text.size() - at : lf + 1 - at, size_t { 255 });
        std::string piece = text.substr(at, length);
        at += length;
        piece = piece.substr(0, piece.find('\0'));
        if (piece[0] == '#' || piece == "\n")
            continue;
        UserEntry entry;
        size_t p = 0;
        for (std::string* field : { &entry.name, &entry.directory, &entry.password }) {
            while (p < piece.size() && isSpace(piece[p]))
                ++p;
            size_t start = p;
            while (p < piece.size() && !isSpace(piece[p]))
                ++p;
            *field = piece.substr(start, p - start);
        }
        for (char& c : entry.name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        entries.push_back(entry);
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int file = ::memfd_create("mailaddr", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(file);
    if (file < 0 || ::ftruncate(file, 0) != 0 || ::pwrite(file, data, size, 0) != static_cast<ssize_t>(size))
        fail("cannot write the table");

    int count = loadUserTable(path.c_str());
    std::vector<UserEntry> expected = model(std::string_view(reinterpret_cast<const char*>(data), size));
    if (count != static_cast<int>(UserTable.size()) || UserTable.size() != expected.size())
        fail("entry count", std::to_string(count) + " loaded, " + std::to_string(expected.size()) + " expected");
    for (size_t i = 0; i < expected.size(); ++i) {
        const UserEntry& got = UserTable[i];
        if (got.name != expected[i].name || got.directory != expected[i].directory ||
            got.password != expected[i].password)
            fail("entry differs", std::to_string(i));
        size_t first = 0;
        while (UserTable[first].name != got.name)
            ++first;
        std::string name = got.name;
        if (findUser(name.data()) != static_cast<int>(first) ||
            directoryFor(got.name.c_str()) != UserTable[first].directory)
            fail("lookup misses the first entry named", got.name);
    }
    return 0;
}

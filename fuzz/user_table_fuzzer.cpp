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

struct Entry {
    std::string name, directory, password;
};

std::vector<Entry> model(std::string_view bytes)
{
    std::string text;
    for (char c : bytes.substr(0, bytes.find('\x1a')))
        if (c != '\r')
            text += c;
    std::vector<Entry> entries;
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        size_t length = std::min(lf == std::string::npos ? text.size() - at : lf + 1 - at, size_t { 255 });
        std::string piece = text.substr(at, length);
        at += length;
        piece = piece.substr(0, piece.find('\0'));
        if (piece[0] == '#' || piece == "\n")
            continue;
        Entry entry;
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
    std::vector<Entry> expected = model(std::string_view(reinterpret_cast<const char*>(data), size));
    if (count != userCount() || static_cast<size_t>(count) != expected.size())
        fail("entry count", std::to_string(count) + " loaded, " + std::to_string(expected.size()) + " expected");
    for (int i = 0; i < count; ++i) {
        UserEntry got = userEntry(i);
        const Entry& want = expected[static_cast<size_t>(i)];
        if (got.name != want.name || got.directory != want.directory || got.password != want.password)
            fail("entry differs", std::to_string(i));
        int first = 0;
        while (want.name != userEntry(first).name)
            ++first;
        std::string name = want.name;
        if (findUser(name.data()) != first || directoryFor(want.name.c_str()) != std::string(userEntry(first).directory))
            fail("lookup misses the first entry named", want.name);
    }
    return 0;
}

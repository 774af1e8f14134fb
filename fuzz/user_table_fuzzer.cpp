// The `mailaddr` loader on any bytes, against a plain model of the format:
// CR dropped, 0x1A ends the text, lines read in pieces of 255 characters, a
// NUL ends a piece's text (a piece that starts with one is an entry without
// words), "#" lines and empty lines skipped, the first three words of every
// other piece an entry with its name in lower case. A word that a piece's
// end, a piece's start or a NUL cuts is never used: a cut name matches no
// one, a cut directory is none, and an entry with a cut word has no
// password. The lookups must then find each usable name's first entry.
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
    bool nameCut = false;
};

std::vector<Entry> model(std::string_view bytes)
{
    std::string text;
    for (char c : bytes.substr(0, bytes.find('\x1a')))
        if (c != '\r')
            text += c;
    std::vector<Entry> entries;
    bool previousEndsInWord = false;
    Entry* running = nullptr; // the entry whose field the last piece's end cut
    int runningField = -1;
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        size_t length = std::min(lf == std::string::npos ? text.size() - at : lf + 1 - at, size_t { 255 });
        std::string whole = text.substr(at, length);
        at += length;
        bool beginsInWord = previousEndsInWord && !isSpace(whole[0]);
        if (beginsInWord && running) {
            if (runningField == 0)
                running->nameCut = true;
            running->password.clear();
            if (runningField == 1)
                running->directory.clear();
        }
        previousEndsInWord = whole.back() != '\n' && !isSpace(whole.back());
        running = nullptr;
        if (whole[0] == '#' || whole == "\n")
            continue;
        size_t nul = whole.find('\0');
        std::string piece = whole.substr(0, nul);
        Entry entry;
        bool cut[3] = {};
        size_t p = 0;
        int words = 0;
        int last = -1;
        std::string* fields[] = { &entry.name, &entry.directory, &entry.password };
        for (int field = 0; field < 3; ++field) {
            while (p < piece.size() && isSpace(piece[p]))
                ++p;
            size_t start = p;
            while (p < piece.size() && !isSpace(piece[p]))
                ++p;
            *fields[field] = piece.substr(start, p - start);
            if (p > start) {
                ++words;
                cut[field] = (field == 0 && start == 0 && beginsInWord) || (p == piece.size() && nul != std::string::npos);
                if (p == whole.size())
                    last = field;
            }
        }
        if (nul != std::string::npos && (piece.empty() || isSpace(piece.back())) && words < 3)
            cut[words] = true;
        for (char& c : entry.name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        entry.nameCut = cut[0];
        if (cut[1])
            entry.directory.clear();
        if (cut[0] || cut[1] || cut[2])
            entry.password.clear();
        entries.push_back(entry);
        if (last >= 0) {
            running = &entries.back();
            runningField = last;
        }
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

    int count = loadUserTable(path.c_str()).count;
    std::vector<Entry> expected = model(std::string_view(reinterpret_cast<const char*>(data), size));
    if (count != userCount() || static_cast<size_t>(count) != expected.size())
        fail("entry count", std::to_string(count) + " loaded, " + std::to_string(expected.size()) + " expected");
    for (int i = 0; i < count; ++i) {
        UserEntry got = userEntry(i);
        const Entry& want = expected[static_cast<size_t>(i)];
        if (got.name != want.name || got.directory != want.directory || got.password != want.password)
            fail("entry differs", std::to_string(i));
        std::string name = want.name;
        int found = findUser(name.data());
        if (want.nameCut) {
            if (found >= 0 && expected[static_cast<size_t>(found)].nameCut)
                fail("a cut name matched", want.name);
            continue;
        }
        int first = 0;
        while (expected[static_cast<size_t>(first)].nameCut || want.name != expected[static_cast<size_t>(first)].name)
            ++first;
        if (found != first || directoryFor(want.name.c_str()) != std::string(userEntry(first).directory))
            fail("lookup misses the first entry named", want.name);
    }
    return 0;
}

// In quern_c: the C library only, no C++ runtime (quernput is built against
// musl with it; see CMakeLists.txt).
#include "store/user_table.h"

#include "params.h"

#include "platform/console.h"
#include "platform/text_io.h"
#include "platform/unique_fd.h"
#include "store/store_texts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// How an entry's words were cut. A name cut at a piece's start is the end
// of a longer name, one cut at a piece's end its beginning; a name cut by a
// NUL can never be given at all.
enum CutFlags : unsigned {
    nameCutAtStart = 1,
    nameCutAtEnd = 2,
    nameCutByNul = 4,
    directoryCut = 8,
    passwordCut = 16,
};
constexpr unsigned nameCut = nameCutAtStart | nameCutAtEnd | nameCutByNul;

// Where an entry's three texts start in the table's text block.
struct EntryTexts {
    size_t name;
    size_t directory;
    size_t password;
    unsigned cut;
    int line;
};

// Two growing blocks: every word with its NUL behind it, and the entries.
// Offsets rather than pointers, since a block moves when it grows.
struct Table {
    char* texts = nullptr;
    size_t textsUsed = 0;
    size_t textsCapacity = 0;
    EntryTexts* entries = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table()
    {
        free(texts);
        free(entries);
    }
};

Table table;

// Makes room for `needed` items of `size` bytes; false when memory ran out.
bool reserve(void*& block, size_t& capacity, size_t needed, size_t size)
{
    if (needed <= capacity)
        return true;
    size_t grown = capacity ? capacity : 64;
    while (grown < needed)
        grown *= 2;
    void* moved = realloc(block, grown * size);
    if (!moved)
        return false;
    block = moved;
    capacity = grown;
    return true;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void lowerCase(char* text)
{
    for (; *text; ++text)
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text - 'A' + 'a');
}

// Stores the word [start, end) with a NUL behind it; its offset, or
// (size_t)-1 when memory ran out.
size_t storeWord(const char* start, const char* end)
{
    size_t length = static_cast<size_t>(end - start);
    size_t at = table.textsUsed;
    void* block = table.texts;
    if (!reserve(block, table.textsCapacity, at + length + 1, 1))
        return static_cast<size_t>(-1);
    table.texts = static_cast<char*>(block);
    memcpy(table.texts + at, start, length);
    table.texts[at + length] = '\0';
    table.textsUsed += length + 1;
    return at;
}

const unsigned fieldCut[3] = { nameCutAtEnd, directoryCut, passwordCut };

// Makes an entry of the first three words of a piece (length bytes, NUL
// bytes included) and notes which of them are cut: the first when the piece
// begins inside a word, the one a NUL ends or starts (the text of a piece
// ends at its first NUL). Sets runningField to the field whose word runs on
// past the piece's end, or -1. False when memory ran out.
bool addEntry(const char* piece, size_t length, bool beginsInWord, int line, int& runningField)
{
    size_t textLength = strnlen(piece, length);
    bool nulInside = textLength < length;
    const char* end = piece + textLength;
    const char* p = piece;
    size_t offsets[3];
    EntryTexts entry {};
    entry.line = line;
    runningField = -1;
    int words = 0;
    for (int field = 0; field < 3; ++field) {
        while (p < end && isSpace(*p))
            ++p;
        const char* start = p;
        while (p < end && !isSpace(*p))
            ++p;
        if (p > start) {
            ++words;
            if (field == 0 && start == piece && beginsInWord)
                entry.cut |= nameCutAtStart;
            if (p == end && nulInside)
                entry.cut |= field == 0 ? nameCutByNul : fieldCut[field];
            if (p == piece + length)
                runningField = field;
        }
        offsets[field] = storeWord(start, p);
        if (offsets[field] == static_cast<size_t>(-1))
            return false;
    }
    // A NUL behind blanks starts a word of its own, which is cut at once.
    bool nulStartsWord = nulInside && (textLength == 0 || isSpace(piece[textLength - 1]));
    if (nulStartsWord && words < 3)
        entry.cut |= words == 0 ? nameCutByNul : fieldCut[words];
    entry.name = offsets[0];
    entry.directory = offsets[1];
    entry.password = offsets[2];
    lowerCase(table.texts + entry.name);
    void* block = table.entries;
    if (!reserve(block, table.capacity, table.count + 1, sizeof entry))
        return false;
    table.entries = static_cast<EntryTexts*>(block);
    table.entries[table.count++] = entry;
    return true;
}

const char* text(size_t offset)
{
    return table.texts + offset;
}

const char* directoryText(const EntryTexts& entry)
{
    return entry.cut & directoryCut ? "" : text(entry.directory);
}

// Any cut word, name, directory or password, and the entry never logs in.
const char* passwordText(const EntryTexts& entry)
{
    return entry.cut ? "" : text(entry.password);
}

bool startsWith(const char* text, const char* part, size_t partLength)
{
    return strncmp(text, part, partLength) == 0;
}

// Whether name may be the whole of which the cut name is a part.
bool mayHaveBeen(const char* name, const EntryTexts& entry)
{
    if ((entry.cut & nameCut) == 0 || (entry.cut & nameCutByNul))
        return false;
    const char* part = text(entry.name);
    size_t nameLength = strlen(name);
    size_t partLength = strlen(part);
    if (partLength > nameLength)
        return false;
    switch (entry.cut & (nameCutAtStart | nameCutAtEnd)) {
    case nameCutAtEnd:
        return startsWith(name, part, partLength);
    case nameCutAtStart:
        return startsWith(name + nameLength - partLength, part, partLength);
    default:
        return strstr(name, part) != nullptr;
    }
}

} // namespace

TableLoad loadUserTable(const char* path)
{
    table.textsUsed = 0;
    table.count = 0;
    TableLoad result {};
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        result.openError = errno;
        consolePrint(storeTexts::cannotOpen, path);
        return result;
    }
    TextReader reader(fd.get());
    char piece[tablePieceLength + 1];
    int line = 1;
    bool previousEndsInWord = false; // the piece before was cut inside a word
    long runningEntry = -1;          // the entry that word went to, if it was a field
    int runningField = -1;
    for (size_t length; (length = reader.getPiece(piece, sizeof piece)) > 0;) {
        bool beginsInWord = previousEndsInWord && !isSpace(piece[0]);
        if (beginsInWord && runningEntry >= 0)
            table.entries[runningEntry].cut |= fieldCut[runningField];
        bool endsLine = piece[length - 1] == '\n';
        previousEndsInWord = !endsLine && !isSpace(piece[length - 1]);
        runningEntry = -1;
        int pieceLine = line;
        if (endsLine)
            ++line;
        if (piece[0] == '#' || (length == 1 && piece[0] == '\n'))
            continue;
        if (!addEntry(piece, length, beginsInWord, pieceLine, runningField)) {
            consolePrint(storeTexts::noMemory);
            table.count = 0;
            result.outOfMemory = true;
            return result;
        }
        if (runningField >= 0)
            runningEntry = static_cast<long>(table.count) - 1;
    }
    result.count = static_cast<int>(table.count);
    result.readFailed = reader.failed();
    return result;
}

int userCount()
{
    return static_cast<int>(table.count);
}

UserEntry userEntry(int index)
{
    const EntryTexts& entry = table.entries[index];
    return { text(entry.name), directoryText(entry), passwordText(entry), entry.cut ? entry.line : 0 };
}

void warnCutEntries(const char* path, void (*warn)(const char* text))
{
    int warned = 0;
    for (size_t i = 0; i < table.count; ++i) {
        const EntryTexts& entry = table.entries[i];
        if (!entry.cut || entry.line == warned)
            continue;
        warned = entry.line;
        char line[1024];
        snprintf(line, sizeof line, storeTexts::cutEntry, path, entry.line);
        warn(line);
    }
}

int findUser(char* name)
{
    lowerCase(name);
    for (size_t i = 0; i < table.count; ++i)
        if (!(table.entries[i].cut & nameCut) && strcmp(text(table.entries[i].name), name) == 0)
            return static_cast<int>(i);
    return -1;
}

const char* passwordOf(int index)
{
    return passwordText(table.entries[index]);
}

const char* directoryOf(int index)
{
    return directoryText(table.entries[index]);
}

const char* directoryFor(const char* name)
{
    for (size_t i = 0; i < table.count; ++i)
        if (!(table.entries[i].cut & nameCut) && strcmp(text(table.entries[i].name), name) == 0)
            return directoryText(table.entries[i]);
    for (size_t i = 0; i < table.count; ++i)
        if (mayHaveBeen(name, table.entries[i]))
            return "";
    return directoryText(table.entries[0]);
}

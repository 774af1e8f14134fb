#include "store/user_table.h"

#include "platform/console.h"
#include "platform/text_io.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A line is read in pieces of at most this many characters, LF included.
constexpr size_t pieceLength = 255;

// Where an entry's three texts start in the table's text block.
struct EntryTexts {
    size_t name;
    size_t directory;
    size_t password;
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

// Makes room for `needed` items of `size` bytes; running out of memory
// ends the process.
void* reserve(void* block, size_t& capacity, size_t needed, size_t size)
{
    if (needed <= capacity)
        return block;
    size_t grown = capacity ? capacity : 64;
    while (grown < needed)
        grown *= 2;
    void* moved = realloc(block, grown * size);
    if (!moved) {
        consolePrint("Can not allocate memory!\n");
        exit(21);
    }
    capacity = grown;
    return moved;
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

// Stores the next word of the piece at p (empty when there is none) and
// returns where it starts in the text block.
size_t storeWord(const char*& p)
{
    while (*p && isSpace(*p))
        ++p;
    const char* start = p;
    while (*p && !isSpace(*p))
        ++p;
    size_t length = static_cast<size_t>(p - start);
    size_t at = table.textsUsed;
    table.texts = static_cast<char*>(reserve(table.texts, table.textsCapacity, at + length + 1, 1));
    memcpy(table.texts + at, start, length);
    table.texts[at + length] = '\0';
    table.textsUsed += length + 1;
    return at;
}

// Words are kept whole, however long, so no word ever spills into another
// field or entry.
void addEntry(const char* piece)
{
    EntryTexts entry {};
    entry.name = storeWord(piece);
    entry.directory = storeWord(piece);
    entry.password = storeWord(piece);
    lowerCase(table.texts + entry.name);
    table.entries = static_cast<EntryTexts*>(reserve(table.entries, table.capacity, table.count + 1, sizeof entry));
    table.entries[table.count++] = entry;
}

const char* text(size_t offset)
{
    return table.texts + offset;
}

} // namespace

int loadUserTable(const char* path)
{
    table.textsUsed = 0;
    table.count = 0;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        consolePrint("Can not open %s\n", path);
        return 0;
    }
    TextReader reader(fd.get());
    char piece[pieceLength + 1];
    while (reader.getPiece(piece, sizeof piece) > 0) {
        // A NUL ends the text of a piece, as it ends a C string.
        if (piece[0] == '#' || strcmp(piece, "\n") == 0)
            continue;
        addEntry(piece);
    }
    return static_cast<int>(table.count);
}

int userCount()
{
    return static_cast<int>(table.count);
}

UserEntry userEntry(int index)
{
    const EntryTexts& entry = table.entries[index];
    return { text(entry.name), text(entry.directory), text(entry.password) };
}

int findUser(char* name)
{
    lowerCase(name);
    for (size_t i = 0; i < table.count; ++i)
        if (strcmp(text(table.entries[i].name), name) == 0)
            return static_cast<int>(i);
    return -1;
}

const char* passwordOf(int index)
{
    return text(table.entries[index].password);
}

const char* directoryOf(int index)
{
    return text(table.entries[index].directory);
}

const char* directoryFor(const char* name)
{
    for (size_t i = 0; i < table.count; ++i)
        if (strcmp(text(table.entries[i].name), name) == 0)
            return text(table.entries[i].directory);
    return text(table.entries[0].directory);
}

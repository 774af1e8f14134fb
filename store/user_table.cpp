#include "store/user_table.h"

#include "platform/console.h"
#include "platform/text_io.h"
#include "platform/unique_fd.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <new>

std::vector<UserEntry> UserTable;

namespace {

// A line is read in pieces of at most this many characters, LF included.
constexpr size_t pieceLength = 255;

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

// Words are kept whole, however long, so no word ever spills into another
// field or entry.
UserEntry parseEntry(char* piece)
{
    UserEntry entry;
    std::string* fields[] = { &entry.name, &entry.directory, &entry.password };
    char* p = piece;
    for (std::string* field : fields) {
        while (*p && isSpace(*p))
            ++p;
        char* start = p;
        while (*p && !isSpace(*p))
            ++p;
        field->assign(start, static_cast<size_t>(p - start));
    }
    for (char& c : entry.name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return entry;
}

} // namespace

int loadUserTable(const char* path)
{
    UserTable.clear();
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        consolePrint("Can not open %s\n", path);
        return 0;
    }
    try {
        TextReader reader(fd.get());
        char piece[pieceLength + 1];
        while (reader.getPiece(piece, sizeof piece) > 0) {
            // A NUL ends the text of a piece, as it ends a C string.
            if (piece[0] == '#' || std::strcmp(piece, "\n") == 0)
                continue;
            UserTable.push_back(parseEntry(piece));
        }
    } catch (const std::bad_alloc&) {
        consolePrint("Can not allocate memory!\n");
        std::exit(21);
    }
    return static_cast<int>(UserTable.size());
}

int findUser(char* name)
{
    lowerCase(name);
    for (size_t i = 0; i < UserTable.size(); ++i)
        if (UserTable[i].name == name)
            return static_cast<int>(i);
    return -1;
}

const char* passwordOf(int index)
{
    return UserTable[static_cast<size_t>(index)].password.c_str();
}

const char* directoryOf(int index)
{
    return UserTable[static_cast<size_t>(index)].directory.c_str();
}

const char* directoryFor(const char* name)
{
    for (const UserEntry& entry : UserTable)
        if (entry.name == name)
            return entry.directory.c_str();
    return UserTable.front().directory.c_str();
}

#include "server/pop_server.h"

#include "server/session.h"
#include "store/user_table.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The command table, in its fixed order; handlers[] below follows it.
const char* const commandTable[] = { "USER", "PASS", "STAT", "LIST", "QUIT", "DELE", "RSET", "NOOP", "RETR", "TOP" };
constexpr int commandTableSize = sizeof commandTable / sizeof commandTable[0];

// The dispatcher's buffers: a command word of at most 31 characters, an
// argument of at most 255 (a longer one is cut).
constexpr size_t maxWord = 31;
constexpr size_t maxArgument = 255;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n' || c == '\r';
}

// Takes the next word of *line into out (capacity bytes with the NUL);
// returns its full length, which may exceed what was stored.
size_t nextWord(const char*& line, char* out, size_t capacity)
{
    while (*line && isBlank(*line))
        ++line;
    const char* start = line;
    while (*line && !isBlank(*line))
        ++line;
    size_t length = static_cast<size_t>(line - start);
    size_t stored = length < capacity ? length : capacity - 1;
    std::memcpy(out, start, stored);
    out[stored] = '\0';
    return length;
}

} // namespace

const popServer::Handler popServer::handlers[] = {
    &popServer::user, &popServer::pass, &popServer::stat, &popServer::list, &popServer::quit,
    &popServer::dele, &popServer::rset, &popServer::noop, &popServer::retr, &popServer::top,
};

popServer::popServer(int socket) : Server(socket)
{
    static_assert(std::size(handlers) == commandTableSize, "one handler for each command name");
    commandNames = commandTable;
    commandCount = commandTableSize;
    reply("+OK %s POP server is ready\r\n", HostName);
}

int messageNumber(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    if (value > 0x7fffffffL)
        return 0x7fffffff;
    if (value < -0x7fffffffL)
        return -0x7fffffff;
    return static_cast<int>(value);
}

int popServer::handleLine(char* line)
{
    char word[maxWord + 1];
    char argument[maxArgument + 1];
    const char* rest = line;
    size_t wordLength = nextWord(rest, word, sizeof word);
    nextWord(rest, argument, sizeof argument);
    int index = wordLength > maxWord ? -1 : findCommand(word);
    if (index < 0) {
        reply("-ERR Unknown command \r\n");
        return 1;
    }
    return (this->*handlers[index])(argument);
}

int popServer::user(char* name)
{
    userIndex = findUser(name);
    if (userIndex >= 0) {
        reply("+OK %s. Enter password\r\n", name);
        userPassword = passwordOf(userIndex);
    } else {
        reply("-ERR Invalid user name %s\r\n", name);
        userPassword = nullptr;
    }
    return 1;
}

int popServer::pass(char* password)
{
    if (!userPassword) {
        reply("-ERR User unknown \r\n");
    } else if (!passwordMatches(userIndex, password)) {
        reply("-ERR Invalid password\r\n");
    } else {
        reply("+OK Login in\r\n");
        scanMaildrop(directoryOf(userIndex));
    }
    return 1;
}

int popServer::quit(char*)
{
    reply("+OK %s close connection\r\n", HostName);
    return 0;
}

int popServer::noop(char*)
{
    reply("+OK \r\n");
    return 1;
}

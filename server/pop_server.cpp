#include "server/pop_server.h"

#include "platform/clock.h"
#include "server/dialect.h"
#include "server/limits.h"
#include "server/session.h"
#include "server/settings.h"
#include "store/passwords.h"
#include "store/user_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The command tables, in their fixed order; the handler tables below follow
// them. The standard dialect adds UIDL and CAPA.
const char* const classicCommands[] = { "USER", "PASS", "STAT", "LIST", "QUIT", "DELE", "RSET", "NOOP", "RETR", "TOP" };
const char* const standardCommands[] = { "USER", "PASS", "STAT", "LIST", "QUIT", "DELE",
                                         "RSET", "NOOP", "RETR", "TOP",  "UIDL", "CAPA" };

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

const popServer::Handler popServer::classicHandlers[] = {
    &popServer::user, &popServer::pass, &popServer::stat, &popServer::list, &popServer::quit,
    &popServer::dele, &popServer::rset, &popServer::noop, &popServer::retr, &popServer::top,
};

const popServer::Handler popServer::standardHandlers[] = {
    &popServer::user,         &popServer::pass,         &popServer::standardStat, &popServer::standardList,
    &popServer::standardQuit, &popServer::standardDele, &popServer::rset,         &popServer::noop,
    &popServer::standardRetr, &popServer::standardTop,  &popServer::uidl,         &popServer::capa,
};

popServer::popServer(int socket) : Server(socket)
{
    static_assert(std::size(classicHandlers) == std::size(classicCommands), "one handler for each command name");
    static_assert(std::size(standardHandlers) == std::size(standardCommands), "one handler for each command name");
    if (ServerDialect == Dialect::standard) {
        commandNames = standardCommands;
        commandCount = static_cast<int>(std::size(standardCommands));
        handlers_ = standardHandlers;
    } else {
        commandNames = classicCommands;
        commandCount = static_cast<int>(std::size(classicCommands));
        handlers_ = classicHandlers;
    }
    loginDeadline = monotonicMs() + Settings.loginTimeoutSeconds * 1000LL;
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
    char second[maxArgument + 1];
    const char* rest = line;
    size_t wordLength = nextWord(rest, word, sizeof word);
    nextWord(rest, argument, sizeof argument);
    nextWord(rest, second, sizeof second);
    int index = wordLength > maxWord ? -1 : findCommand(word);
    beginCommand();
    loginAttempt_ = false;
    int result = 1;
    if (index < 0) {
        reply("-ERR Unknown command \r\n");
    } else {
        secondArgument_ = second;
        changesNoted_ = false;
        result = (this->*handlers_[index])(argument);
        secondArgument_ = "";
    }
    // Failed logins have a rule of their own.
    if (result == 0 || (loginAttempt_ && commandFailed()))
        return result;
    failedInARow_ = commandFailed() ? failedInARow_ + 1 : 0;
    if (failedInARow_ < maxFailedCommandsInARow)
        return result;
    char note[64];
    std::snprintf(note, sizeof note, "closing: %d failed commands in a row", failedInARow_);
    logNote(note);
    return 0;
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
        return 1;
    }
    loginAttempt_ = true;
    if (!passwordMatches(userIndex, password)) {
        reply("-ERR Invalid password\r\n");
        return 1;
    }
    loginDeadline = 0;
    reply("+OK Login in\r\n");
    scanMaildrop(directoryOf(userIndex));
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

// The removal of marked messages is the last step of a session that ends
// with QUIT, before the reply; a connection that is lost removes nothing.
// A file that cannot be removed stays for the next session.
int popServer::standardQuit(char*)
{
    if (removeMarked())
        reply("+OK %s close connection\r\n", HostName);
    else
        reply("-ERR some deleted messages not removed\r\n");
    return 0;
}

// Only what this server does: TOP with a line count, USER/PASS, UIDL, and
// pipelined commands answered in order.
int popServer::capa(char*)
{
    reply("+OK Capability list follows\r\n");
    reply("TOP\r\n");
    reply("USER\r\n");
    reply("UIDL\r\n");
    reply("PIPELINING\r\n");
    reply(".\r\n");
    return 1;
}

#include "server/pop_server.h"

#include "params.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "server/command_line.h"
#include "server/console_texts.h"
#include "server/dialect.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The command tables, in their fixed order, the rules beside them. The
// standard dialect adds UIDL and CAPA.
const char* const classicNames[] = { "USER", "PASS", "STAT", "LIST", "QUIT", "DELE", "RSET", "NOOP", "RETR", "TOP" };
const char* const standardNames[] = { "USER", "PASS", "STAT", "LIST", "QUIT", "DELE",
                                      "RSET", "NOOP", "RETR", "TOP",  "UIDL", "CAPA" };

using P = popServer;
constexpr P::CommandRule always(P::Handler handler)
{
    return { handler, P::anyState, nullptr };
}
constexpr P::CommandRule withUser(P::Handler handler, const char* refusal)
{
    return { handler, P::namedUser, refusal };
}
constexpr P::CommandRule afterLogin(P::Handler handler, const char* refusal)
{
    return { handler, P::loggedIn, refusal };
}

} // namespace

const P::CommandRule popServer::classicRules[] = {
    always(&P::user),
    always(&P::pass),
    withUser(&P::stat, replies::noUser),
    withUser(&P::list, replies::noUser),
    always(&P::quit),
    always(&P::dele), // before login the maildrop is empty: every DELE fails
    always(&P::rset),
    always(&P::noop),
    withUser(&P::retr, replies::noUserForRetr),
    withUser(&P::top, replies::noUser),
};
// Before login the maildrop's commands are refused alike, whatever USER
// named: nothing tells a known name from an unknown one.
const P::CommandRule popServer::standardRules[] = {
    always(&P::standardUser),
    always(&P::standardPass),
    afterLogin(&P::standardStat, replies::noUser),
    afterLogin(&P::standardList, replies::noUser),
    always(&P::standardQuit),
    always(&P::standardDele),
    always(&P::rset),
    always(&P::noop),
    afterLogin(&P::standardRetr, replies::noUserForRetr),
    afterLogin(&P::standardTop, replies::noUser),
    afterLogin(&P::uidl, replies::noUser),
    always(&P::capa),
};

// The classic dialect removes marked messages whenever the session ends;
// the standard one only with QUIT (standardQuit), before its reply.
const P::CommandTable popServer::classicTable { classicNames, classicRules, static_cast<int>(std::size(classicNames)),
                                                true };
const P::CommandTable popServer::standardTable { standardNames, standardRules,
                                                 static_cast<int>(std::size(standardNames)), false };

popServer::popServer(std::unique_ptr<Transport> connection, const ClientAddress& client)
    : Server(std::move(connection)), clientAddress(client),
      table_(ServerDialect == Dialect::standard ? standardTable : classicTable)
{
    static_assert(std::size(classicRules) == std::size(classicNames), "one rule for each command name");
    static_assert(std::size(standardRules) == std::size(standardNames), "one rule for each command name");
    commandNames = table_.names;
    commandCount = table_.count;
    loginDeadline = monotonicMs() + Settings.loginTimeoutSeconds * 1000LL;
    reply(replies::greeting, HostName);
}

popServer::popServer(int sock) : popServer(std::make_unique<SocketTransport>(sock), ClientAddress()) {}

// The end of the session, however it ended.
popServer::~popServer()
{
    flushOutput();
    if (table_.removesAtClose)
        maildrop.removeMarked();
    consolePrint(consoleTexts::closeSocket, sock);
    transport->close();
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
    char word[maxCommandWord + 1];
    char argument[maxArgument + 1];
    char second[maxArgument + 1];
    const char* rest = line;
    size_t wordLength = nextWord(rest, word, sizeof word);
    nextWord(rest, argument, sizeof argument);
    nextWord(rest, second, sizeof second);
    int index = wordLength > maxCommandWord ? -1 : findCommand(word);
    beginCommand();
    loginAttempt_ = false;
    int result = 1;
    if (index < 0) {
        replyText(replies::unknownCommand, std::strlen(replies::unknownCommand));
    } else if (const CommandRule& rule = table_.rules[index];
               (rule.needs == namedUser && !userPassword) || (rule.needs == loggedIn && !loggedIn_)) {
        replyText(rule.refusal, std::strlen(rule.refusal));
    } else {
        CommandWords words { argument, second };
        result = (this->*rule.handler)(words);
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

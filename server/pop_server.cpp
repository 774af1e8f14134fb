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
#include "server/tls_offer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The command tables, in their fixed order, the rules beside them. The
// standard dialect adds UIDL, CAPA, STLS and AUTH.
const char* const classicNames[] = { "USER", "PASS", "STAT", "LIST", "QUIT", "DELE", "RSET", "NOOP", "RETR", "TOP" };
const char* const standardNames[] = { "USER", "PASS", "STAT", "LIST", "QUIT", "DELE", "RSET",
                                      "NOOP", "RETR", "TOP",  "UIDL", "CAPA", "STLS", "AUTH" };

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
constexpr P::CommandRule takesPassword(P::Handler handler)
{
    return { handler, P::passwordAllowed, nullptr };
}
constexpr P::CommandRule startsTls(P::Handler handler)
{
    return { handler, P::tlsStartable, nullptr };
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
    takesPassword(&P::standardUser),
    takesPassword(&P::standardPass),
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
    startsTls(&P::stls),
    takesPassword(&P::auth),
};

// The classic dialect removes marked messages whenever the session ends;
// the standard one only with QUIT (standardQuit), before its reply.
const P::CommandTable popServer::classicTable { classicNames, classicRules, static_cast<int>(std::size(classicNames)),
                                                true };
const P::CommandTable popServer::standardTable { standardNames, standardRules,
                                                 static_cast<int>(std::size(standardNames)), false };

popServer::popServer(std::unique_ptr<Transport> connection, const ClientAddress& client, const char* tlsNote)
    : Server(std::move(connection)), clientAddress(client),
      table_(ServerDialect == Dialect::standard ? standardTable : classicTable), tls_(tlsNote != nullptr)
{
    static_assert(std::size(classicRules) == std::size(classicNames), "one rule for each command name");
    static_assert(std::size(standardRules) == std::size(standardNames), "one rule for each command name");
    commandNames = table_.names;
    commandCount = table_.count;
    loginDeadline = monotonicMs() + Settings.loginTimeoutSeconds * 1000LL;
    if (tlsNote)
        logNote(tlsNote);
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
    // None only when memory ran out in the middle of STLS.
    if (transport)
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

const char* popServer::refusalOf(const CommandRule& rule) const
{
    switch (rule.needs) {
    case anyState:
        return nullptr;
    case namedUser:
        return userPassword ? nullptr : rule.refusal;
    case loggedIn:
        return loggedIn_ ? nullptr : rule.refusal;
    case passwordAllowed:
        return passwordsAllowed() ? nullptr : replies::passwordNeedsTls;
    case tlsStartable:
        // Where no TLS is offered, STLS is as unknown as ever.
        if (!tlsOffered())
            return replies::unknownCommand;
        if (tls_)
            return replies::tlsActive;
        return loggedIn_ ? replies::stlsAfterLogin : nullptr;
    }
    return nullptr;
}

int popServer::dispatch(char* line)
{
    char word[maxCommandWord + 1];
    char argument[maxArgument + 1];
    char second[maxArgument + 1];
    const char* rest = line;
    size_t wordLength = nextWord(rest, word, sizeof word);
    nextWord(rest, argument, sizeof argument);
    const char* fromSecond = skipBlanks(rest);
    nextWord(rest, second, sizeof second);
    int index = wordLength > maxCommandWord ? -1 : findCommand(word);
    if (index < 0) {
        replyText(replies::unknownCommand, std::strlen(replies::unknownCommand));
        return 1;
    }
    const CommandRule& rule = table_.rules[index];
    if (const char* refusal = refusalOf(rule)) {
        replyText(refusal, std::strlen(refusal));
        return 1;
    }
    CommandWords words { argument, second, fromSecond };
    return (this->*rule.handler)(words);
}

int popServer::handleLine(char* line)
{
    beginCommand();
    loginAttempt_ = false;
    bool piece = awaitingPlain_ && lineCut();
    int result = awaitingPlain_ ? plainAnswer(line) : dispatch(line);
    // Failed logins have a rule of their own; a piece of a cut answer is
    // not answered yet.
    if (result == 0 || (loginAttempt_ && commandFailed()) || (piece && awaitingPlain_))
        return result;
    failedInARow_ = commandFailed() ? failedInARow_ + 1 : 0;
    if (failedInARow_ < maxFailedCommandsInARow)
        return result;
    char note[64];
    std::snprintf(note, sizeof note, "closing: %d failed commands in a row", failedInARow_);
    logNote(note);
    return 0;
}

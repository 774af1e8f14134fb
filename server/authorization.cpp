// Authorization and the session: USER, PASS, QUIT, NOOP and CAPA, and
// the login that PASS and AUTH share. USER and PASS work in every state; a
// second successful PASS opens the maildrop afresh. A failed login's reply
// waits (login_penalty.h); the standard dialect answers alike for known and
// unknown names and closes a connection after a few failed logins.
#include "server/pop_server.h"

#include "params.h"
#include "platform/clock.h"
#include "platform/system_log.h"
#include "server/console_texts.h"
#include "server/login_penalty.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/settings.h"
#include "server/tls_offer.h"
#include "store/passwords.h"
#include "store/user_table.h"

#include <time.h>

#include <cstdio>

namespace {

void sleepUntil(long long deadline)
{
    timespec until { static_cast<time_t>(deadline / 1000), static_cast<long>(deadline % 1000) * 1000000 };
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

} // namespace

int popServer::user(CommandWords& words)
{
    userIndex = findUser(words.argument);
    userName_ = words.argument;
    if (userIndex >= 0) {
        reply(replies::userNamed, words.argument);
        userPassword = passwordOf(userIndex);
    } else {
        reply(replies::noSuchUser, words.argument);
        userPassword = nullptr;
    }
    return 1;
}

void popServer::nameUser(char* name)
{
    userIndex = findUser(name);
    userName_ = name;
    userPassword = userIndex >= 0 ? passwordOf(userIndex) : nullptr;
    named_ = true;
}

// Every name is taken; PASS finds out whether it is a user's.
int popServer::standardUser(CommandWords& words)
{
    nameUser(words.argument);
    reply(replies::userNamed, words.argument);
    return 1;
}

popServer::Login popServer::login(const char* password, const char* failureReply)
{
    long long arrived = monotonicMs();
    loginAttempt_ = true;
    std::string user = loggedWord(userName_.c_str());
    std::string address = clientAddress.text();
    bool matches = userIndex >= 0 && passwordMatches(userIndex, password);
    if (userIndex < 0)
        checkWithoutUser(password);
    if (!matches) {
        systemLog(SystemLogLevel::notice, systemLogTexts::loginFailed, address.c_str(), user.c_str());
        long long replyAt = loginPenalty().failed(clientAddress, arrived, Settings.loginTimeoutSeconds * 1000LL);
        // What was answered before goes out now; only this reply waits.
        flushOutput();
        sleepUntil(replyAt);
        reply("%s", failureReply);
        return Login::refused;
    }
    // The classic dialect has no word for a passing fault: its login
    // succeeds with what the scan found.
    if (!maildrop.scan(directoryOf(userIndex)) && &table_ == &standardTable) {
        systemLog(SystemLogLevel::warning, systemLogTexts::loginUnavailable, address.c_str(), user.c_str());
        loggedIn_ = false;
        reply(replies::loginUnavailable);
        return Login::unavailable;
    }
    systemLog(SystemLogLevel::info, systemLogTexts::loginSucceeded, address.c_str(), user.c_str());
    loggedIn_ = true;
    loginDeadline = 0;
    reply(replies::loggedIn);
    return Login::done;
}

int popServer::pass(CommandWords& words)
{
    if (!userPassword)
        reply(replies::passWithoutUser);
    else
        login(words.argument, replies::wrongPassword);
    return 1;
}

int popServer::standardPass(CommandWords& words)
{
    if (!named_) {
        reply(replies::passWithoutUser);
        return 1;
    }
    return afterStandardLogin(login(words.argument, replies::loginFailed));
}

int popServer::afterStandardLogin(Login result)
{
    if (result != Login::refused || ++failedLogins_ < maxFailedLoginsPerConnection)
        return 1;
    char note[64];
    std::snprintf(note, sizeof note, "closing: %d failed logins", failedLogins_);
    logNote(note);
    return 0;
}

int popServer::quit(CommandWords&)
{
    reply(replies::closing, HostName);
    return 0;
}

// The removal of marked messages is the last step of a session that ends
// with QUIT, before the reply; a connection that is lost removes nothing.
// A file that cannot be removed stays for the next session.
int popServer::standardQuit(CommandWords&)
{
    if (maildrop.removeMarked())
        reply(replies::closing, HostName);
    else
        reply(replies::notAllRemoved);
    return 0;
}

int popServer::noop(CommandWords&)
{
    reply(replies::noop);
    return 1;
}

// Only what this server does, on this connection and in this state: TOP
// with a line count, USER/PASS and AUTH PLAIN where a password may be sent,
// UIDL, pipelined commands answered in order, the response codes, and STLS
// where TLS can start.
int popServer::capa(CommandWords&)
{
    bool passwords = passwordsAllowed();
    reply("%s", replies::capabilities);
    reply("%s", replies::capabilityTop);
    if (passwords)
        reply("%s", replies::capabilityUser);
    for (const char* line : { replies::capabilityUidl, replies::capabilityPipelining, replies::capabilityRespCodes,
                              replies::capabilityAuthRespCode })
        reply("%s", line);
    if (passwords && !loggedIn_)
        reply("%s", replies::capabilitySaslPlain);
    if (tlsOffered() && !tls_ && !loggedIn_)
        reply("%s", replies::capabilityStls);
    reply("%s", replies::endOfAnswer);
    return 1;
}

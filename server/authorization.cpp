// Authorization and the session: USER, PASS, QUIT, NOOP and CAPA. USER
// and PASS work in every state; a second successful PASS opens the
// maildrop afresh.
#include "server/pop_server.h"

#include "server/replies.h"
#include "server/session.h"
#include "store/passwords.h"
#include "store/user_table.h"

int popServer::user(CommandWords& words)
{
    userIndex = findUser(words.argument);
    if (userIndex >= 0) {
        reply(replies::userNamed, words.argument);
        userPassword = passwordOf(userIndex);
    } else {
        reply(replies::noSuchUser, words.argument);
        userPassword = nullptr;
    }
    return 1;
}

int popServer::pass(CommandWords& words)
{
    if (!userPassword) {
        reply(replies::passWithoutUser);
        return 1;
    }
    loginAttempt_ = true;
    if (!passwordMatches(userIndex, words.argument)) {
        reply(replies::wrongPassword);
        return 1;
    }
    loginDeadline = 0;
    // The reply goes first; it does not depend on what the scan finds.
    reply(replies::loggedIn);
    maildrop.scan(directoryOf(userIndex));
    return 1;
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

// Only what this server does: TOP with a line count, USER/PASS, UIDL, and
// pipelined commands answered in order.
int popServer::capa(CommandWords&)
{
    for (const char* line : { replies::capabilities, replies::capabilityTop, replies::capabilityUser,
                              replies::capabilityUidl, replies::capabilityPipelining, replies::endOfAnswer })
        reply("%s", line);
    return 1;
}

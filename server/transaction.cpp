// The maildrop's commands: STAT, LIST, DELE, RSET and UIDL. A mark takes
// effect when the session ends (in the standard dialect: with QUIT); until
// then the classic dialect still counts, lists and sends a marked message,
// while the standard one leaves it out and refuses it by number.
#include "server/pop_server.h"

#include "server/replies.h"

#include <charconv>
#include <cstring>

int popServer::stat(CommandWords&)
{
    reply(replies::classicStat, maildrop.messageCount());
    return 1;
}

int popServer::standardStat(CommandWords&)
{
    int count = 0;
    long total = 0;
    Maildrop::Sizes sizes = maildrop.sizes();
    for (int n = 1; n <= maildrop.messageCount(); ++n) {
        if (!maildrop.marked(n)) {
            ++count;
            total += sizes.of(n);
        }
    }
    reply(replies::standardStat, count, total);
    return 1;
}

int popServer::list(CommandWords& words)
{
    listMessages(words.argument, false);
    return 1;
}

int popServer::standardList(CommandWords& words)
{
    listMessages(words.argument, true);
    return 1;
}

void popServer::listMessages(const char* argument, bool leaveOutMarked)
{
    Maildrop::Sizes sizes = maildrop.sizes();
    if (argument[0] == '\0') {
        int count = 0;
        for (int n = 1; n <= maildrop.messageCount(); ++n)
            count += leaveOutMarked && maildrop.marked(n) ? 0 : 1;
        reply(replies::listFollows, count);
        for (int n = 1; n <= maildrop.messageCount(); ++n)
            if (!leaveOutMarked || !maildrop.marked(n))
                replyListLine(n, sizes.of(n));
        reply(replies::endOfAnswer);
        return;
    }
    int n = messageNumber(argument);
    if (!maildrop.valid(n))
        reply(replies::listNoSuchMessage);
    else if (!leaveOutMarked || !refusedAsMarked(n, argument))
        reply(replies::listOne, argument, sizes.of(n));
}

// "%d %ld \r\n" with the number and size, formatted by hand.
void popServer::replyListLine(int n, long size)
{
    char line[48];
    char* end = std::to_chars(line, line + 16, n).ptr;
    *end++ = ' ';
    end = std::to_chars(end, end + 24, size).ptr;
    std::memcpy(end, replies::listLineEnd, 3);
    replyText(line, static_cast<size_t>(end + 3 - line));
}

bool popServer::refusedAsMarked(int n, const char* argument)
{
    if (!maildrop.marked(n))
        return false;
    reply(replies::alreadyDeleted, argument);
    return true;
}

int popServer::dele(CommandWords& words)
{
    int n = messageNumber(words.argument);
    if (!maildrop.valid(n)) {
        reply(replies::cannotDelete, words.argument);
        return 1;
    }
    // A message already marked gets the same reply again.
    reply(replies::deleted, words.argument);
    maildrop.mark(n);
    return 1;
}

int popServer::standardDele(CommandWords& words)
{
    int n = messageNumber(words.argument);
    if (!maildrop.valid(n))
        reply(replies::cannotDelete, words.argument);
    else if (!refusedAsMarked(n, words.argument))
        dele(words);
    return 1;
}

int popServer::rset(CommandWords&)
{
    maildrop.unmarkAll();
    reply(replies::marksCleared);
    return 1;
}

int popServer::uidl(CommandWords& words)
{
    if (words.argument[0] == '\0') {
        reply(replies::uniqueIdsFollow);
        for (int n = 1; n <= maildrop.messageCount(); ++n)
            if (!maildrop.marked(n))
                reply(replies::uniqueIdLine, n, maildrop.uniqueId(n).c_str());
        reply(replies::endOfAnswer);
        return 1;
    }
    int n = messageNumber(words.argument);
    if (!maildrop.valid(n))
        reply(replies::noSuchMessage);
    else if (!refusedAsMarked(n, words.argument))
        reply(replies::uniqueIdOne, n, maildrop.uniqueId(n).c_str());
    return 1;
}

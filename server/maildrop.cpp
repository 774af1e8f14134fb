// The maildrop of a session: the message files that were in the mailbox
// when the user logged in, STAT, LIST, DELE, RSET, and the removal of the
// marked files when the session ends.
#include "server/pop_server.h"

#include "platform/console.h"
#include "store/message_files.h"

#include <fcntl.h>
#include <unistd.h>


void popServer::scanMaildrop(const char* directory)
{
    // A second login starts afresh: earlier marks are dropped, nothing removed.
    messages.clear();
    maildropDirectory = directory;
    for (ScannedFile& file : scanMessageFiles(directory))
        messages.push_back(MessageEntry { 0, std::move(file.name), file.id });
}

const char* popServer::messagePath(int n)
{
    const std::string& name = messages[static_cast<size_t>(n - 1)].fileName;
    path_.assign(maildropDirectory).append("/").append(name);
    return path_.c_str();
}

long popServer::messageSize(int n)
{
    FileFacts facts;
    if (!factsAt(AT_FDCWD, messagePath(n), facts) || !facts.regular || facts.id != messages[static_cast<size_t>(n - 1)].id)
        return 0;
    return static_cast<long>(facts.size);
}

UniqueFd popServer::openMessage(int n, long& size)
{
    UniqueFd fd(::open(messagePath(n), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    FileFacts facts;
    if (!fd.valid() || !factsOf(fd.get(), facts) || !facts.regular || facts.id != messages[static_cast<size_t>(n - 1)].id)
        return UniqueFd();
    size = static_cast<long>(facts.size);
    return fd;
}

int popServer::stat(char*)
{
    if (!userPassword)
        reply("-ERR No user \r\n");
    else
        reply("+OK %d message(s) \r\n", messageCount());
    return 1;
}

int popServer::list(char* argument)
{
    if (!userPassword) {
        reply("-ERR No user \r\n");
        return 1;
    }
    if (argument[0] == '\0') {
        reply("+OK %d message \r\n", messageCount());
        for (int n = 1; n <= messageCount(); ++n)
            reply("%d %ld \r\n", n, messageSize(n));
        reply(".\r\n");
        return 1;
    }
    int n = messageNumber(argument);
    if (!validMessage(n))
        reply("-ERR no such message \r\n");
    else
        reply("+OK %s %ld \r\n", argument, messageSize(n));
    return 1;
}

int popServer::dele(char* argument)
{
    int n = messageNumber(argument);
    if (!validMessage(n)) {
        reply("-ERR Can not delete message %s \r\n", argument);
        return 1;
    }
    reply("+OK message %s deleted \r\n", argument);
    messages[static_cast<size_t>(n - 1)].deleted = 1;
    return 1;
}

int popServer::rset(char*)
{
    for (MessageEntry& entry : messages)
        entry.deleted = 0;
    reply("+OK RSET \r\n");
    return 1;
}

// Removes the scanned file and never another: the name is moved aside
// atomically, and a file that is not the scanned one (a delivery may have
// taken the name since) goes back under its name, or under the next free
// number when the name has been taken again meanwhile.
void popServer::removeMessageFile(const MessageEntry& entry)
{
    std::string path = joinPath(maildropDirectory, entry.fileName);
    FileFacts facts;
    if (!factsAt(AT_FDCWD, path.c_str(), facts) || facts.id != entry.id)
        return; // gone, or no longer the scanned file
    std::string aside = joinPath(maildropDirectory, uniqueHiddenName("quernd-removing"));
    if (!renameWithoutReplacing(path, aside))
        return;
    // The move itself changed the change time; the inode tells whether the
    // name still held the checked file when it moved.
    if (factsAt(AT_FDCWD, aside.c_str(), facts) && facts.id.sameInode(entry.id)) {
        ::unlink(aside.c_str());
        return;
    }
    if (renameWithoutReplacing(aside, path))
        return;
    std::string published;
    if (facts.regular && publishMessage(maildropDirectory, aside, messageNumberNow(), published))
        ::unlink(aside.c_str());
}

void popServer::removeMarked()
{
    for (size_t i = messages.size(); i-- > 0;)
        if (messages[i].deleted)
            removeMessageFile(messages[i]);
    messages.clear();
}

popServer::~popServer()
{
    flushOutput();
    removeMarked();
    consolePrint("Close socket: %d\n", sock);
    ::close(sock);
}

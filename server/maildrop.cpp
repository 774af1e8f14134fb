// The maildrop of a session: the message files that were in the mailbox
// when the user logged in, STAT, LIST, DELE, RSET, and the removal of the
// marked files when the session ends (in the standard dialect: with QUIT).
// The standard dialect's STAT, LIST and UIDL leave marked messages out, and
// its commands refuse a marked message.
#include "server/pop_server.h"

#include "platform/console.h"
#include "server/dialect.h"
#include "server/unique_id.h"
#include "store/message_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// Directories grow with their entries (by blocks of 4 KiB or about 20 bytes
// an entry, depending on the file system): this size means a thousand
// messages or more.
constexpr off_t largeDirectorySize = 32 * 1024;

// Deliveries that were killed leave their hidden files behind; a login
// clears the old ones out as it lists the mailbox.
constexpr LeftoverRule deliveryLeftovers { isDeliveryHiddenName, deliveryLeftoverAge };

bool largeDirectory(int dirFd)
{
    struct stat st {};
    return ::fstat(dirFd, &st) == 0 && st.st_size >= largeDirectorySize;
}

} // namespace

void popServer::scanMaildrop(const char* directory)
{
    // A second login starts afresh: earlier marks are dropped, nothing removed.
    messages.clear();
    byName_.clear();
    // The maildrop keeps the directory it scanned, open: every later look
    // at its files is relative to it.
    maildrop_.reset(directory[0] == '\0' ? -1 : ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A large mailbox is watched, so that its sizes need not be looked up
    // at every LIST; the watch starts before the listing, so nothing that
    // changes after a file was listed goes unseen. A small one is not: a
    // watch costs more to set up and take down than the few look-ups it
    // saves.
    bool watching = maildrop_.valid() && largeDirectory(maildrop_.get()) && watch_.start(directory);
    if (!watching)
        watch_.stop();
    if (!maildrop_.valid())
        return;
    for (ScannedFile& file : scanMessageFiles(maildrop_.get(), &deliveryLeftovers))
        messages.push_back(MessageEntry { 0, std::move(file.name), file.id, static_cast<long>(file.size), watching });
}

void popServer::forgetSize(const char* name)
{
    if (name[0] == '.')
        return; // hidden files are no messages
    if (byName_.empty())
        for (size_t i = 0; i < messages.size(); ++i)
            byName_.emplace(messages[i].fileName, i);
    if (auto found = byName_.find(name); found != byName_.end())
        messages[found->second].sizeKnown = false;
}

void popServer::noteMailboxChanges()
{
    changesNoted_ = true;
    if (!watch_.active())
        return;
    auto changed = [](void* self, const char* name) { static_cast<popServer*>(self)->forgetSize(name); };
    if (!watch_.drain(changed, this))
        for (MessageEntry& entry : messages)
            entry.sizeKnown = false;
}

long popServer::messageSize(int n)
{
    if (!changesNoted_)
        noteMailboxChanges();
    MessageEntry& entry = messages[static_cast<size_t>(n - 1)];
    if (!entry.sizeKnown) {
        FileFacts facts;
        bool same = factsAt(maildrop_.get(), entry.fileName.c_str(), facts) && facts.regular && facts.id == entry.id;
        entry.size = same ? static_cast<long>(facts.size) : 0;
        entry.sizeKnown = watch_.active();
    }
    return entry.size;
}

UniqueFd popServer::openMessage(int n, long& size)
{
    if (!validMessage(n))
        return UniqueFd();
    const MessageEntry& entry = messages[static_cast<size_t>(n - 1)];
    UniqueFd fd(::openat(maildrop_.get(), entry.fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    FileFacts facts;
    if (!fd.valid() || !factsOf(fd.get(), facts) || !facts.regular || facts.id != entry.id)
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
    return listMessages(argument, false);
}

int popServer::listMessages(char* argument, bool leaveOutMarked)
{
    if (!userPassword) {
        reply("-ERR No user \r\n");
        return 1;
    }
    if (argument[0] == '\0') {
        int count = 0;
        for (const MessageEntry& entry : messages)
            count += leaveOutMarked && entry.deleted ? 0 : 1;
        reply("+OK %d message \r\n", count);
        for (int n = 1; n <= messageCount(); ++n)
            if (!leaveOutMarked || !messages[static_cast<size_t>(n - 1)].deleted)
                replyListLine(n);
        reply(".\r\n");
        return 1;
    }
    int n = messageNumber(argument);
    if (!validMessage(n))
        reply("-ERR no such message \r\n");
    else if (!leaveOutMarked || !refusedAsMarked(n, argument))
        reply("+OK %s %ld \r\n", argument, messageSize(n));
    return 1;
}

// "%d %ld \r\n" with the number and size, formatted by hand: with
// thousands of messages this is where LIST spends its time.
void popServer::replyListLine(int n)
{
    char line[48];
    char* end = std::to_chars(line, line + 16, n).ptr;
    *end++ = ' ';
    end = std::to_chars(end, end + 24, messageSize(n)).ptr;
    std::memcpy(end, " \r\n", 3);
    replyText(line, static_cast<size_t>(end + 3 - line));
}

bool popServer::refusedAsMarked(int n, const char* argument)
{
    if (!messages[static_cast<size_t>(n - 1)].deleted)
        return false;
    reply("-ERR message %s already deleted\r\n", argument);
    return true;
}

int popServer::standardStat(char*)
{
    if (!userPassword) {
        reply("-ERR No user \r\n");
        return 1;
    }
    int count = 0;
    long total = 0;
    for (int n = 1; n <= messageCount(); ++n) {
        if (!messages[static_cast<size_t>(n - 1)].deleted) {
            ++count;
            total += messageSize(n);
        }
    }
    reply("+OK %d %ld\r\n", count, total);
    return 1;
}

int popServer::standardList(char* argument)
{
    return listMessages(argument, true);
}

int popServer::uidl(char* argument)
{
    if (!userPassword) {
        reply("-ERR No user \r\n");
        return 1;
    }
    if (argument[0] == '\0') {
        reply("+OK unique-id listing follows\r\n");
        for (int n = 1; n <= messageCount(); ++n) {
            const MessageEntry& entry = messages[static_cast<size_t>(n - 1)];
            if (!entry.deleted)
                reply("%d %s\r\n", n, uniqueIdOf(entry.fileName, entry.id).c_str());
        }
        reply(".\r\n");
        return 1;
    }
    int n = messageNumber(argument);
    if (!validMessage(n)) {
        reply("-ERR no such message\r\n");
    } else if (!refusedAsMarked(n, argument)) {
        const MessageEntry& entry = messages[static_cast<size_t>(n - 1)];
        reply("+OK %d %s\r\n", n, uniqueIdOf(entry.fileName, entry.id).c_str());
    }
    return 1;
}

int popServer::standardDele(char* argument)
{
    int n = messageNumber(argument);
    if (!validMessage(n))
        reply("-ERR Can not delete message %s \r\n", argument);
    else if (!refusedAsMarked(n, argument))
        dele(argument);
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
// True when the scanned file is gone from the mailbox, also when someone
// else removed it first.
bool popServer::removeMessageFile(const MessageEntry& entry)
{
    int dir = maildrop_.get();
    const std::string& name = entry.fileName;
    FileFacts facts;
    if (!factsAt(dir, name.c_str(), facts))
        return errno == ENOENT;
    if (facts.id != entry.id)
        return true; // no longer the scanned file
    MessageName aside;
    uniqueHiddenName("quernd-removing", aside);
    if (!renameWithoutReplacing(dir, name.c_str(), aside.text))
        return errno == ENOENT; // gone meanwhile, or not ours to move
    // The move itself changed the change time; the inode tells whether the
    // name still held the checked file when it moved.
    if (factsAt(dir, aside.text, facts) && facts.id.sameInode(entry.id))
        return ::unlinkat(dir, aside.text, 0) == 0;
    if (renameWithoutReplacing(dir, aside.text, name.c_str()))
        return true;
    MessageName published;
    if (facts.regular && publishMessage(dir, aside.text, messageNumberNow(), published))
        ::unlinkat(dir, aside.text, 0);
    return true;
}

bool popServer::removeMarked()
{
    bool removedAll = true;
    for (size_t i = messages.size(); i-- > 0;)
        if (messages[i].deleted && !removeMessageFile(messages[i]))
            removedAll = false;
    messages.clear();
    return removedAll;
}

popServer::~popServer()
{
    flushOutput();
    // The standard dialect removed what it had to at QUIT.
    if (ServerDialect == Dialect::classic)
        removeMarked();
    consolePrint("Close socket: %d\n", sock);
    transport->close();
}

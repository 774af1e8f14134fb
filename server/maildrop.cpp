#include "server/maildrop.h"

#include "params.h"
#include "server/unique_id.h"
#include "store/message_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Deliveries that were killed leave their hidden files behind; a login
// clears the old ones out as it lists the mailbox.
constexpr LeftoverRule deliveryLeftovers { isDeliveryHiddenName, deliveryLeftoverAge };

bool largeDirectory(int dirFd)
{
    struct stat st {};
    return ::fstat(dirFd, &st) == 0 && st.st_size >= largeDirectorySize;
}

} // namespace

bool Maildrop::scan(const char* directory)
{
    messages_.clear();
    byName_.clear();
    directory_.reset(directory[0] == '\0' ? -1 : ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool passingFault = !directory_.valid() && directory[0] != '\0' &&
                        (errno == EMFILE || errno == ENFILE || errno == ENOMEM);
    // A large mailbox is watched, so that its sizes need not be looked up
    // at every LIST; the watch starts before the listing, so nothing that
    // changes after a file was listed goes unseen. A small one is not: a
    // watch costs more to set up and take down than the few look-ups it
    // saves.
    bool watching = directory_.valid() && largeDirectory(directory_.get()) && watch_.start(directory);
    if (!watching)
        watch_.stop();
    if (!directory_.valid())
        return !passingFault;
    for (ScannedFile& file : scanMessageFiles(directory_.get(), &deliveryLeftovers))
        messages_.push_back(MessageEntry { 0, std::move(file.name), file.id, static_cast<long>(file.size), watching });
    return true;
}

void Maildrop::unmarkAll()
{
    for (MessageEntry& message : messages_)
        message.deleted = 0;
}

void Maildrop::forgetSize(const char* name)
{
    if (name[0] == '.')
        return; // hidden files are no messages
    if (byName_.empty())
        for (size_t i = 0; i < messages_.size(); ++i)
            byName_.emplace(messages_[i].fileName, i);
    if (auto found = byName_.find(name); found != byName_.end())
        messages_[found->second].sizeKnown = false;
}

void Maildrop::noteChanges()
{
    if (!watch_.active())
        return;
    auto changed = [](void* self, const char* name) { static_cast<Maildrop*>(self)->forgetSize(name); };
    if (!watch_.drain(changed, this))
        for (MessageEntry& message : messages_)
            message.sizeKnown = false;
}

Maildrop::Sizes Maildrop::sizes()
{
    noteChanges();
    return Sizes(*this);
}

long Maildrop::Sizes::of(int n)
{
    MessageEntry& message = maildrop_.entry(n);
    if (!message.sizeKnown) {
        FileFacts facts;
        bool same = factsAt(maildrop_.directory_.get(), message.fileName.c_str(), facts) && facts.regular &&
                    facts.id == message.id;
        message.size = same ? static_cast<long>(facts.size) : 0;
        message.sizeKnown = maildrop_.watch_.active();
    }
    return message.size;
}

UniqueFd Maildrop::openMessage(int n, long& size) const
{
    if (!valid(n))
        return UniqueFd();
    const MessageEntry& message = entry(n);
    UniqueFd fd(::openat(directory_.get(), message.fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    FileFacts facts;
    if (!fd.valid() || !factsOf(fd.get(), facts) || !facts.regular || facts.id != message.id)
        return UniqueFd();
    size = static_cast<long>(facts.size);
    return fd;
}

std::string Maildrop::uniqueId(int n) const
{
    return uniqueIdOf(entry(n).fileName, entry(n).id);
}

// Removes the scanned file and never another: the name is moved aside
// atomically, and a file that is not the scanned one (a delivery may have
// taken the name since) goes back under its name, or under the next free
// number when the name has been taken again meanwhile.
// True when the scanned file is gone from the mailbox, also when someone
// else removed it first.
bool Maildrop::removeFile(const MessageEntry& message)
{
    int dir = directory_.get();
    const std::string& name = message.fileName;
    FileFacts facts;
    if (!factsAt(dir, name.c_str(), facts))
        return errno == ENOENT;
    if (facts.id != message.id)
        return true; // no longer the scanned file
    MessageName aside;
    uniqueHiddenName("quernd-removing", aside);
    if (!renameWithoutReplacing(dir, name.c_str(), aside.text))
        return errno == ENOENT; // gone meanwhile, or not ours to move
    // The move itself changed the change time; the inode tells whether the
    // name still held the checked file when it moved.
    if (factsAt(dir, aside.text, facts) && facts.id.sameInode(message.id))
        return ::unlinkat(dir, aside.text, 0) == 0;
    if (renameWithoutReplacing(dir, aside.text, name.c_str()))
        return true;
    MessageName published;
    if (facts.regular && publishMessage(dir, aside.text, fileNumberNow(), published))
        ::unlinkat(dir, aside.text, 0);
    return true;
}

bool Maildrop::removeMarked()
{
    bool removedAll = true;
    for (size_t i = messages_.size(); i-- > 0;)
        if (messages_[i].deleted && !removeFile(messages_[i]))
            removedAll = false;
    messages_.clear();
    return removedAll;
}

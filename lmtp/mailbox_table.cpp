/*
 * Keeps what `mailaddr` says current for many session threads: refresh compares a stat stamp of
 * the file with the one taken at the last read and loads the table again only when they differ,
 * under the exclusive lock, while find answers under the shared lock.
 */
#include "lmtp/mailbox_table.h"

#include "platform/console.h"
#include "store/store_texts.h"
#include "store/user_table.h"

#include <sys/stat.h>

#include <mutex>

bool MailboxTable::Stamp::operator==(const Stamp& other) const
{
    return exists == other.exists && dev == other.dev && ino == other.ino && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

MailboxTable::Stamp MailboxTable::current() const
{
    Stamp stamp;
    struct stat st {};
    // A file that cannot be stat'ed gives a stamp with exists false, so two such failures in a row
    // compare equal and nothing is loaded again until the file is back.
    if (::stat(path_.c_str(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
}

bool MailboxTable::refresh()
{
    Stamp now = current();
    {
        std::shared_lock lock(mutex_);
        // While the file is unchanged, refresh holds only the shared lock and never stops other
        // threads' lookups.
        if (tried_ && now == read_)
            return true;
    }
    std::unique_lock lock(mutex_);
    if (tried_ && now == read_)
        return true; // another session read it meanwhile
    // A table that cannot be read in full is not used: names it would have
    // held would go to the default mailbox.
    TableLoad loaded = loadUserTable(path_.c_str());
    tried_ = true;
    // The stamp was taken before the load, so a change made during the load shows up as a new
    // stamp next time.
    read_ = now;
    usable_ = loaded.openError == 0 && !loaded.outOfMemory && !loaded.readFailed && loaded.count > 0;
    if (loaded.readFailed)
        consolePrint(storeTexts::cannotOpen, path_.c_str());
    if (usable_)
        warnCutEntries(path_.c_str(), [](const char* text) { consolePrint("%s", text); });
    // A table that failed to open, failed to read or is empty still gives true; only running out
    // of memory gives false.
    return !loaded.outOfMemory;
}

MailboxTable::Found MailboxTable::find(const std::string& name, std::string& directory) const
{
    std::shared_lock lock(mutex_);
    if (!usable_)
        return Found::unavailable;
    directory = directoryFor(name.c_str());
    return directory.empty() ? Found::noMailbox : Found::mailbox;
}

// MailboxTable: where a recipient's mail goes, from `mailaddr`, by the rule
// quernput follows: the directory of the first entry with that very name,
// else the first entry's (the default mailbox); a name that a cut name of
// the table may have been part of gets none. A daemon serves for a long
// time, so the table is read again when the file has changed: a user
// added or moved gets mail in the new place from the next transaction on.
// Sessions on many threads look names up at once.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <shared_mutex>
#include <string>

class MailboxTable {
public:
    explicit MailboxTable(std::string path) : path_(std::move(path)) {}
    MailboxTable(const MailboxTable&) = delete;
    MailboxTable& operator=(const MailboxTable&) = delete;

    // Reads the table when the file is not the one read last (the first
    // time, after a change, or when it could not be read); its failures
    // print their console lines once. False when memory ran out.
    bool refresh();

    enum class Found {
        mailbox,     // directory set
        noMailbox,   // the table gives this name no mailbox
        unavailable, // the table could not be read, or holds no entry
    };
    Found find(const std::string& name, std::string& directory) const;

private:
    // What tells one state of the file from another.
    struct Stamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec modified {};
        timespec changed {};
        bool operator==(const Stamp& other) const;
    };
    Stamp current() const;

    std::string path_;
    mutable std::shared_mutex mutex_;
    bool tried_ = false;
    bool usable_ = false;
    Stamp read_;
};

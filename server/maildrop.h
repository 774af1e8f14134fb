// The maildrop of a session: the message files that were in the mailbox
// when the user logged in, numbered from 1 in the order the directory
// listed them, with their deletion marks. It keeps the directory it scanned
// open and looks at every file relative to it, and it tells a scanned file
// from a later one under the same name by its identity: sizes, opening and
// removal only ever concern the file that was scanned.
#pragma once

#include "platform/dir_scan.h"
#include "platform/dir_watch.h"
#include "platform/unique_fd.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One message of an open maildrop: its deletion mark, its file's name in
// the scanned directory and the identity of the file that was scanned.
struct MessageEntry {
    int deleted = 0;
    std::string fileName;
    FileIdentity id;
    // The size as last seen, trusted while the mailbox watch reports no
    // change to this name.
    long size = 0;
    bool sizeKnown = false;
};

class Maildrop {
public:
    // Opens the maildrop of the directory: a second scan starts afresh,
    // dropping the marks and removing nothing. A missing directory, or none
    // (""), is an empty maildrop. Hidden files that killed deliveries left
    // behind long ago are removed on the way. False when the directory
    // could not be opened for a reason that passes (descriptors or memory
    // ran out): the maildrop is then empty for now.
    bool scan(const char* directory);

    int messageCount() const { return static_cast<int>(messages_.size()); }
    bool valid(int n) const { return n >= 1 && n <= messageCount(); }
    bool marked(int n) const { return entry(n).deleted != 0; }
    void mark(int n) { entry(n).deleted = 1; }
    void unmarkAll();

    // The sizes of the messages' files as they are now: what changed since
    // the last look is looked up again. A file no longer the scanned one
    // has the size 0. Take one view for a whole answer.
    class Sizes {
    public:
        long of(int n);

    private:
        friend class Maildrop;
        explicit Sizes(Maildrop& maildrop) : maildrop_(maildrop) {}
        Maildrop& maildrop_;
    };
    Sizes sizes();
    long messageSize(int n) { return sizes().of(n); }

    // Opens message n's file for reading, only while it is still the file
    // that was scanned; invalid when it has vanished or n is no message.
    UniqueFd openMessage(int n, long& size) const;

    std::string uniqueId(int n) const;

    // Removes the files of marked messages, the last message first, and
    // empties the maildrop; false when a file could not be removed (it
    // stays for the next session).
    bool removeMarked();

private:
    MessageEntry& entry(int n) { return messages_[static_cast<size_t>(n - 1)]; }
    const MessageEntry& entry(int n) const { return messages_[static_cast<size_t>(n - 1)]; }
    // Takes in what the mailbox watch saw since the last look.
    void noteChanges();
    void forgetSize(const char* name);
    bool removeFile(const MessageEntry& entry);

    std::vector<MessageEntry> messages_;
    UniqueFd directory_;   // the scanned directory
    DirectoryWatch watch_; // the scanned directory, from the scan on
    std::unordered_map<std::string_view, size_t> byName_; // made at the first change
};

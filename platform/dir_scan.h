// Files of a mailbox directory. A message is an entry that is a regular file
// (seen without following symbolic links) and whose name does not begin with
// "." (hidden files); a file is told apart from a later one under the same
// name by its identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What makes a file this file: device and inode, and its birth time where
// the file system records one (otherwise the modification time, which no
// rename or link of a message file changes). A freed inode number is soon
// given to a new file, and birth times are only as fine as the kernel's
// clock tick, so the change time is kept as well: a message file's change
// time stays put from its publication on, while a newer file under the same
// name was linked there later.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t stampSec = 0;
    uint32_t stampNsec = 0;
    int64_t changeSec = 0;
    uint32_t changeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
    // The same inode, whatever renames changed since (the change time moves).
    bool sameInode(const FileIdentity& other) const
    {
        return dev == other.dev && ino == other.ino && stampSec == other.stampSec && stampNsec == other.stampNsec;
    }
};

struct FileFacts {
    FileIdentity id;
    off_t size = 0;
    bool regular = false;
};

// Facts of the entry at path (relative to dirFd, or AT_FDCWD), without
// following a symbolic link; false when there is no such entry.
bool factsAt(int dirFd, const char* path, FileFacts& facts);

// Facts of an open file.
bool factsOf(int fd, FileFacts& facts);

struct ScannedFile {
    std::string name;
    FileIdentity id;
    off_t size = 0;
};

// Hidden files a scan removes on its way: those whose name matches, when
// they are regular files unchanged for more than maxAge seconds.
struct LeftoverRule {
    bool (*matches)(const char* name);
    long maxAge;
};

// The messages of the open directory in the order it lists them; empty
// when it cannot be read. With leftovers, the hidden files it names go.
std::vector<ScannedFile> scanMessageFiles(int dirFd, const LeftoverRule* leftovers = nullptr);

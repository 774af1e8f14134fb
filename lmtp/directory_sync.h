// What deliveries into one mailbox directory share within the process: the
// directory's sync, and where the next file number is likely free.
//
// A delivery's name is on disk only once its mailbox directory has been
// synced after the link, and deliveries that publish into one directory at
// the same time can share that sync (a group commit). Each still waits for
// a sync that began after its own link, so no 250 goes out before its copy
// is on disk.
#pragma once

#include <sys/types.h>

// A directory as the file system knows it, whatever descriptor is open on it.
struct DirectoryKey {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirectoryKey&) const = default;
};

// Syncs the directory open on dirFd (key names it): returns once a sync of
// it that began after the call has ended, run by this caller or by another
// delivery into the same directory. False (errno set) when that sync
// failed.
bool syncDirectoryShared(int dirFd, const DirectoryKey& key);

// The file number a delivery into the directory starts from: the clock's,
// or the one after the last this process published there when that is
// ahead. A burst of deliveries runs ahead of the clock, and each would
// otherwise step over the whole run of names taken before it.
long firstFileNumber(const DirectoryKey& key);
void notePublished(const DirectoryKey& key, long number);

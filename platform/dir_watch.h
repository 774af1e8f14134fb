// What changed among the entries of one directory since a moment, as the
// kernel reports it (inotify): names created, removed, renamed, written to
// or changed in their attributes.
#pragma once

#include "platform/unique_fd.h"

class DirectoryWatch {
public:
    // Starts watching; false when the kernel cannot watch (too many
    // watches, say), and then nothing is known.
    bool start(const char* directory);
    bool active() const { return fd_.valid(); }
    void stop() { fd_.reset(); }

    // Calls changed(context, name) for every name touched since the last
    // call. Returns false, and stops watching, when the kernel lost track
    // (its queue overflowed, the directory itself went): anything may have
    // changed.
    bool drain(void (*changed)(void* context, const char* name), void* context);

private:
    UniqueFd fd_;
};

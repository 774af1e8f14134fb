/*
 * Watches one directory through inotify and passes each event's entry name to a callback until the
 * kernel's queue is empty. The inotify descriptor is non-blocking, so drain returns at EAGAIN. Any
 * sign that events were lost, or that the directory itself went, ends the watch.
 */
#include "platform/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace {

// IN_EXCL_UNLINK leaves out events on files once they are unlinked; IN_ONLYDIR makes the watch
// fail on a non-directory.
constexpr uint32_t watchedEvents = IN_ATTRIB | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

} // namespace

bool DirectoryWatch::start(const char* directory)
{
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // If the watch cannot be added, the descriptor is closed, so active() reports false.
    if (fd_.valid() && ::inotify_add_watch(fd_.get(), directory, watchedEvents) < 0)
        fd_.reset();
    return fd_.valid();
}

bool DirectoryWatch::drain(void (*changed)(void* context, const char* name), void* context)
{
    // Aligned so that events can be read in place as inotify_event records.
    alignas(inotify_event) char events[4096];
    while (fd_.valid()) {
        ssize_t n = ::read(fd_.get(), events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        // End of file or any other error drops the watch and returns false.
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                stop();
                return false;
            }
            if (event->len > 0)
                changed(context, event->name);
            // Each record is the fixed header followed by len bytes of NUL-padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    stop();
    return false;
}

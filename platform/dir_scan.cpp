/*
 * Lists a mailbox directory's message files and reads file identities through statx, and on
 * request removes stale hidden files along the way. factsAt and factsOf share one statx reader.
 * scanMessageFiles reads a second descriptor of the directory and confirms each candidate with
 * factsAt.
 */
#include "platform/dir_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <memory>

namespace {

bool factsFromStatx(int dirFd, const char* path, int flags, FileFacts& facts)
{
    struct statx sx {};
    // stx_mask reports which of the requested fields the file system filled; the birth time is the
    // one that may be missing.
    if (::statx(dirFd, path, flags, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) != 0)
        return false;
    facts.regular = S_ISREG(sx.stx_mode);
    facts.size = static_cast<off_t>(sx.stx_size);
    // statx gives the device as major and minor numbers; makedev joins them into the dev_t that
    // stat would give.
    facts.id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    facts.id.ino = sx.stx_ino;
    // Falls back to the modification time when the file system reports no birth time.
    const struct statx_timestamp& stamp = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    facts.id.stampSec = stamp.tv_sec;
    facts.id.stampNsec = stamp.tv_nsec;
    facts.id.changeSec = sx.stx_ctime.tv_sec;
    facts.id.changeNsec = sx.stx_ctime.tv_nsec;
    return true;
}

// Removes the hidden entry when the rule names it and it is a regular file
// that has not changed for longer than the rule's age.
void removeIfLeftover(int dirFd, const dirent& entry, const LeftoverRule& rule, time_t now)
{
    // DT_UNKNOWN means the file system gives no types in its listings, so fstatat decides.
    if ((entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) || !rule.matches(entry.d_name))
        return;
    struct stat st {};
    // The regular-file test is repeated after fstatat, since d_type may be unknown or out of date;
    // a failed unlink is not reported.
    if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        now - st.st_mtime > rule.maxAge)
        ::unlinkat(dirFd, entry.d_name, 0);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

bool factsAt(int dirFd, const char* path, FileFacts& facts)
{
    return factsFromStatx(dirFd, path, AT_SYMLINK_NOFOLLOW, facts);
}

bool factsOf(int fd, FileFacts& facts)
{
    // With AT_EMPTY_PATH and an empty path, statx describes fd itself.
    return factsFromStatx(fd, "", AT_EMPTY_PATH, facts);
}

std::vector<ScannedFile> scanMessageFiles(int dirFd, const LeftoverRule* leftovers)
{
    std::vector<ScannedFile> files;
    // A listing of its own (the directory stream takes the descriptor).
    int listing = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // fdopendir takes ownership of listing when it succeeds, so listing is closed here only when
    // fdopendir fails.
    std::unique_ptr<DIR, DirCloser> dir(listing >= 0 ? ::fdopendir(listing) : nullptr);
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return files;
    }
    // One clock reading serves every age test in the scan.
    time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(dir.get())) {
        // Hidden names, "." and ".." included, are never messages; they are only candidates for
        // removal.
        if (entry->d_name[0] == '.') {
            if (leftovers)
                removeIfLeftover(dirFd, *entry, *leftovers, now);
            continue;
        }
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        FileFacts facts;
        // The d_type filter is only a shortcut; statx, without following links, confirms a regular
        // file.
        if (!factsAt(dirFd, entry->d_name, facts) || !facts.regular)
            continue;
        files.push_back(ScannedFile { entry->d_name, facts.id, facts.size });
    }
    return files;
}

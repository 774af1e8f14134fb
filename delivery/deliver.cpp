// In quern_c: the C library only, no C++ runtime (quernput is built against
// musl with it; see CMakeLists.txt).
#include "delivery/deliver.h"

#include "params.h"

#include "platform/console.h"
#include "platform/text_io.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "store/message_files.h"
#include "store/user_table.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// Faults that pass: space, inodes or quota used up, a file system that is
// read-only for a while or fails to read, descriptors or memory running out,
// a call interrupted or a file busy. A later try can succeed, so the message
// stays queued rather than bounce.
bool passingFault(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EIO:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case EBUSY:
    case ETXTBSY:
    case ESTALE:
        return true;
    default:
        return false;
    }
}

} // namespace

bool copyAsMessage(int in, int out)
{
    TextReader reader(in);
    char text[32768];
    char message[2 * sizeof text];
    bool lineOpen = false; // bytes written since the last line end
    for (;;) {
        ssize_t n = reader.read(text, sizeof text);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        size_t length = 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (text[i] == '\n')
                message[length++] = '\r';
            message[length++] = text[i];
        }
        lineOpen = text[n - 1] != '\n';
        if (!writeAll(out, message, length))
            return false;
    }
    return !lineOpen || writeAll(out, "\r\n", 2);
}

int deliver(const char* configurationDirectory, const char* recipient, int in)
{
    if (strlen(configurationDirectory) > maxConfigurationArgument) {
        consolePrint("Configuration directory name too long (over %u characters): %s\n", maxConfigurationArgument,
                     configurationDirectory);
        return deliveryUsage;
    }
    char tablePath[maxConfigurationArgument + sizeof "/mailaddr"];
    snprintf(tablePath, sizeof tablePath, "%s/mailaddr", configurationDirectory);
    // The table's failures have printed their texts; those that pass are
    // tried again, a missing or unusable table is for good.
    TableLoad loaded = loadUserTable(tablePath);
    if (loaded.openError != 0)
        return passingFault(loaded.openError) ? deliveryTryLater : deliveryUsage;
    if (loaded.outOfMemory)
        return deliveryTryLater;
    if (loaded.readFailed) {
        consolePrint("Can not open %s\n", tablePath);
        return deliveryTryLater;
    }
    if (loaded.count == 0)
        return deliveryUsage;
    // Standard output is for the mail transfer agent's bounce texts.
    warnCutEntries(tablePath, systemLogWarning);

    const char* directory = directoryFor(recipient);
    long number = fileNumberNow();
    char path[512]; // for messages only: the files are named relative to dir
    snprintf(path, sizeof path, "%s/%ld.rcv", directory, number);
    MessageName hidden;
    uniqueHiddenName(deliveryTag, hidden);
    // An entry without a directory has no mailbox; the root is never one.
    errno = ENOENT;
    UniqueFd dir(*directory ? ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    UniqueFd file(dir.valid() ? ::openat(dir.get(), hidden.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1);
    if (!file.valid()) {
        int error = errno;
        consolePrint("Can not create %s\n", path);
        return passingFault(error) ? deliveryTryLater : deliveryNoMailbox;
    }

    MessageName published;
    bool stored = copyAsMessage(in, file.get()) && ::fsync(file.get()) == 0 && ::close(file.release()) == 0 &&
                  publishMessage(dir.get(), hidden.text, number, published);
    // The hidden name goes at once: its removal is the message file's last
    // change, which sessions that list the message rely on.
    ::unlinkat(dir.get(), hidden.text, 0);
    if (stored && ::fsync(dir.get()) != 0) {
        ::unlinkat(dir.get(), published.text, 0);
        stored = false;
    }
    if (!stored) {
        consolePrint("Can not write %s\n", path);
        return deliveryTryLater;
    }
    return deliveryDone;
}

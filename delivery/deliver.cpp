// In quern_c: the C library only, no C++ runtime (quernput is built against
// musl with it; see CMakeLists.txt).
#include "delivery/deliver.h"

#include "delivery/delivery_texts.h"

#include "params.h"

#include "platform/console.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "store/message_files.h"
#include "store/message_writer.h"
#include "store/store_texts.h"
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

// Reads up to capacity bytes of the input; 0 at its end, -1 on failure.
ssize_t readInput(int in, char* buffer, size_t capacity)
{
    for (;;) {
        ssize_t n = ::read(in, buffer, capacity);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Copies the input into the message in its stored form through write
// (a file descriptor or a writer); false when reading or writing failed.
template <typename Write>
bool copyText(int in, Write write)
{
    MessageText text;
    char input[32768];
    char stored[2 * sizeof input];
    while (!text.ended()) {
        ssize_t n = readInput(in, input, sizeof input);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        size_t length = text.convert(input, static_cast<size_t>(n), stored);
        if (length > 0 && !write(stored, length))
            return false;
    }
    size_t end = text.finish(stored);
    return end == 0 || write(stored, end);
}

} // namespace

bool copyAsMessage(int in, int out)
{
    return copyText(in, [out](const char* data, size_t length) { return writeAll(out, data, length); });
}

DeliveryOutcome deliver(const char* configurationDirectory, const char* recipient, int in)
{
    if (strlen(configurationDirectory) > maxConfigurationArgument) {
        consolePrint(deliveryTexts::configurationTooLong, maxConfigurationArgument, configurationDirectory);
        return DeliveryOutcome::refused;
    }
    char tablePath[maxConfigurationArgument + sizeof "/mailaddr"];
    snprintf(tablePath, sizeof tablePath, "%s/mailaddr", configurationDirectory);
    // The table's failures have printed their texts; those that pass are
    // tried again, a missing or unusable table is for good.
    TableLoad loaded = loadUserTable(tablePath);
    if (loaded.openError != 0)
        return passingFault(loaded.openError) ? DeliveryOutcome::tryLater : DeliveryOutcome::refused;
    if (loaded.outOfMemory)
        return DeliveryOutcome::tryLater;
    if (loaded.readFailed) {
        consolePrint(storeTexts::cannotOpen, tablePath);
        return DeliveryOutcome::tryLater;
    }
    if (loaded.count == 0)
        return DeliveryOutcome::refused;
    // Standard output is for the mail transfer agent's bounce texts.
    warnCutEntries(tablePath, systemLogWarning);

    const char* directory = directoryFor(recipient);
    long number = fileNumberNow();
    char path[512]; // for messages only: the files are named relative to dir
    snprintf(path, sizeof path, "%s/%ld.rcv", directory, number);
    // An entry without a directory has no mailbox; the root is never one.
    errno = ENOENT;
    UniqueFd dir(*directory ? ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    MessageWriter writer;
    if (!dir.valid() || !writer.create(dir.get(), MessageWriter::namedHiddenFile)) {
        int error = errno;
        consolePrint(deliveryTexts::cannotCreate, path);
        return passingFault(error) ? DeliveryOutcome::tryLater : DeliveryOutcome::noMailbox;
    }

    bool stored = copyText(in, [&writer](const char* data, size_t length) { return writer.write(data, length); }) &&
                  writer.publish(number) && writer.syncDirectory();
    if (!stored) {
        writer.abandon();
        consolePrint(deliveryTexts::cannotWrite, path);
        return DeliveryOutcome::tryLater;
    }
    writer.keep();
    return DeliveryOutcome::stored;
}

// A message being stored: delivered text in the form a mailbox keeps it
// (MessageText), and the file it is written into (MessageWriter), which no
// session sees until the message is whole and on disk. quernput and
// quernlmtp both store through these, so a message lands alike whichever
// way it came. C library only: quernput is built without a C++ library.
#pragma once

#include "store/message_files.h"

#include <stddef.h>
#include <sys/types.h>

// The stored form of delivered text: every CR is dropped, a byte 0x1A ends
// the text, and every line, the last one too, ends with CR LF. NUL bytes
// and lines of any length are kept as they are. Converted piece by piece,
// wherever the pieces are cut.
class MessageText {
public:
    // Converts length bytes of input into out, which has room for
    // 2 * length bytes, and returns the bytes stored there. Once 0x1A has
    // come, nothing more is taken.
    size_t convert(const char* in, size_t length, char* out);
    // Stores the line end the text still lacks into out (room for 2 bytes);
    // returns 0 or 2.
    size_t finish(char* out);
    // Whether 0x1A has ended the text.
    bool ended() const { return ended_; }

private:
    bool ended_ = false;
    bool lineOpen_ = false; // bytes stored since the last line end
};

// One message file in a mailbox directory. Its content goes into a file
// that has no name yet, or only a hidden one; publish syncs it and links it
// under "<n>.rcv", never replacing a file; the caller then syncs the
// directory (alone with syncDirectory, or shared with deliveries beside
// it) and calls keep. Whatever ends otherwise, the destructor or abandon
// removes what the delivery made.
class MessageWriter {
public:
    enum HiddenFile {
        // ".quernput.<pid>.<thread>.<time>.<n>", as a killed delivery may
        // leave it for a later login to remove.
        namedHiddenFile,
        // A file with no name at all until it is published (O_TMPFILE), so
        // nothing is left even when the process is killed; a named one
        // where the file system or the system has no such files.
        anonymousFile,
    };

    MessageWriter() = default;
    ~MessageWriter() { abandon(); }
    MessageWriter(const MessageWriter&) = delete;
    MessageWriter& operator=(const MessageWriter&) = delete;

    // Creates the file in the open mailbox directory dirFd, which must stay
    // open until the writer is done; false (errno set) when it cannot.
    bool create(int dirFd, HiddenFile kind);
    // Appends stored bytes; false (errno set) when writing failed.
    bool write(const char* data, size_t length);
    // Syncs the file to disk and links it under the first free "<n>.rcv"
    // from number on (see publishMessage); a hidden name goes at once, so
    // the link is the file's last change. False (errno set) on failure.
    bool publish(long number);
    // fsync of the mailbox directory, for a delivery that syncs alone.
    bool syncDirectory();
    // The message is stored for good: nothing is removed any more.
    void keep();
    // Removes the file, whether hidden or already published (when its
    // directory could not be synced, the sender must not be told it is
    // stored). Nothing happens after keep.
    void abandon();

    // The name the message was published under.
    const char* publishedName() const { return published_.text; }
    // Bytes written so far.
    off_t size() const { return size_; }

private:
    int dirFd_ = -1;
    int fd_ = -1;
    bool hiddenNamed_ = false; // the hidden name exists
    bool isPublished_ = false; // linked under published_ and not kept yet
    MessageName hidden_ {};
    MessageName published_ {};
    off_t size_ = 0;
};

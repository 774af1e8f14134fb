// Message files: one file per message in the mailbox directory, named by a
// number taken from the clock and ".rcv". A message appears under its name
// only whole: it is written under a hidden name and then linked to the
// first free name, never replacing a file that is there. Names are taken
// relative to the mailbox directory's open descriptor.
#pragma once

#include <stddef.h>

// A message file's name holds a file number: seconds since 1970 minus this
// (1995-01-25 02:13:20) at its delivery. (Not a message's number in a
// session, which is its place in the maildrop.)
constexpr long fileNumberEpoch = 791000000;

long fileNumberNow();

// A name made here: a hidden name or "<n>.rcv".
struct MessageName {
    char text[128];
};

// A hidden name, unique within this host for this process and call, that
// starts with "." and tag (a short word).
void uniqueHiddenName(const char* tag, MessageName& name);

// A delivery writes its message under a hidden name with this tag,
// ".quernput.<pid>.<thread>.<time>.<n>", until it is published.
constexpr char deliveryTag[] = "quernput";

// Whether name is such a delivery's hidden name. The name is the delivery's
// alone, so one whose run was killed is a leftover that nothing writes again.
bool isDeliveryHiddenName(const char* name);

// Renames from to to within the directory, failing (EEXIST) rather than
// replacing a file there.
bool renameWithoutReplacing(int dirFd, const char* from, const char* to);

// Links the hidden file to "<n>.rcv" for the next free n from number upward
// (behind a run of more than eight taken names: the first free n after the
// run), so nothing is ever replaced; the hidden name stays. Sets published
// to the name taken. Returns false (errno set) when no name could be taken.
bool publishMessage(int dirFd, const char* hidden, long number, MessageName& published);

// The same for the file that from names, relative to fromDirFd and with
// linkat's flags: an anonymous file is linked through its /proc/self/fd
// entry with AT_SYMLINK_FOLLOW.
bool publishMessageFrom(int fromDirFd, const char* from, int linkFlags, int dirFd, long number, MessageName& published);

// Local delivery: one message from standard input into a recipient's
// mailbox. The message is written under a hidden name, synced to disk and
// only then published under "<number>.rcv", so a session never sees part of
// a message and a failure never leaves one behind.
#pragma once

// Exit statuses of quernput, in one place. A mail transfer agent keeps the
// message queued and tries again on 75 (EX_TEMPFAIL) and bounces it on any
// other failure, so every fault that a later try can cure is 75.
enum DeliveryStatus {
    deliveryDone = 0,
    deliveryUsage = 1,       // too few arguments, bad configuration directory, no user table or an empty one
    deliveryNoMailbox = 2,   // the mailbox does not exist (or cannot be used for good, e.g. no permission)
    deliveryTryLater = 75,   // a passing fault (space, quota, descriptors, memory, I/O ...); nothing was stored
};

// Copies text from in to out: CR bytes dropped, 0x1A ends the input, every
// line (the last one too) ends with CR LF. False when reading or writing
// failed.
bool copyAsMessage(int in, int out);

// Stores the message read from in for recipient, with the user table in
// configurationDirectory; returns the exit status.
int deliver(const char* configurationDirectory, const char* recipient, int in);

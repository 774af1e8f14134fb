// Local delivery: one message from standard input into a recipient's
// mailbox. The message is written under a hidden name, synced to disk and
// only then published under "<number>.rcv", so a session never sees part of
// a message and a failure never leaves one behind.
#pragma once

// How a delivery ended; quernput_main.cpp makes them exit statuses.
enum class DeliveryOutcome {
    stored,
    refused,   // a bad configuration directory, no user table or an empty one
    noMailbox, // the mailbox does not exist (or cannot be used for good, e.g. no permission)
    tryLater,  // a passing fault (space, quota, descriptors, memory, I/O ...); nothing was stored
};

// Copies text from in to out: CR bytes dropped, 0x1A ends the input, every
// line (the last one too) ends with CR LF. False when reading or writing
// failed.
bool copyAsMessage(int in, int out);

// Stores the message read from in for recipient, with the user table in
// configurationDirectory; each failure has printed its text.
DeliveryOutcome deliver(const char* configurationDirectory, const char* recipient, int in);

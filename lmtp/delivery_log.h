// The delivery log of quernlmtp: one line per recipient in the system log
// (facility mail), with what an administrator needs to follow a message:
//   to=<bob@example.org>, from=<alice@example.org>, mailbox=/var/mail/quern/bob,
//     file=812345678.rcv, size=2104, status=stored
//   to=<carol@example.org>, from=<alice@example.org>, mailbox=/var/mail/quern/carol,
//     status=deferred (450 4.2.1 Mailbox unavailable, try again later: No such file or directory)
// The status is stored, deferred (a 4xx reply: the mail transfer agent
// tries again) or refused (5xx: it bounces the message). Client text is
// escaped as in every log of the system (platform/log_text.h).
#pragma once

#include <string>

// Opens the system log under the program's name, facility mail.
void openDeliveryLog(const char* ident);

struct DeliveryRecord {
    const std::string& recipient; // the address as the client gave it
    const std::string& sender;
    const std::string& mailbox;   // the directory; "" when there is none
    const char* file;             // the published name, or null
    long long size;               // bytes stored
    const char* reply;            // the reply the client was sent
    int error;                    // the system's error behind a failure, or 0
};
void logDelivery(const DeliveryRecord& record);

// A line about the session rather than one recipient (a time-out, a
// connection lost in the middle of DATA).
void logSessionNote(const char* text);

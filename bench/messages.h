// The benchmark's messages: made deterministically, written once in every
// store format (one file per message, maildir, mbox), and loaded back as
// the exact bytes every retrieval is checked against.
#pragma once

#include <string>
#include <vector>

namespace bench {

// One message in its canonical form: CR LF line ends, every line shorter
// than 255 bytes, no line that begins with "From ". Its first line names
// it ("Return-Path: <sender-<id>@bench.invalid>"), so a client can tell
// which message a server sent without trusting the server's numbering.
struct Message {
    int id = 0;
    std::string bytes;
};

// A mailbox's worth of messages, ordered by id.
using MessageSet = std::vector<Message>;

Message makeMessage(const std::string& set, int id, size_t size);

// The id named by a message's first line, or -1.
int messageIdOf(const std::string& firstLine);

// Writes the sets every target serves (bench: 10 x 2 KB, big: one 20 MiB,
// many: 5,000 x 2 KB) under work/: messages/<set>/ (canonical files),
// quern/mail/<set>/ (one "<n>.rcv" per message), dovecot/<set>/Maildir,
// popa3d/spool/<set> (mbox), and the delivery input delivery.eml (LF line
// ends) beside its canonical form delivery.crlf.
void prepareMessages(const std::string& work);

// Loads messages/<set>/ back.
MessageSet loadMessageSet(const std::string& directory);

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& bytes);

// Content with one "." in front of every line that begins with ".".
std::string dotStuffed(const std::string& content);

} // namespace bench

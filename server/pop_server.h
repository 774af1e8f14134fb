// popServer: the POP3 dialogue of one session on top of the channel: the
// greeting, the command table and dispatcher, authorization (this file's
// .cpp), the maildrop (maildrop.cpp) and retrieval (retrieval.cpp).
#pragma once

#include "platform/dir_scan.h"
#include "platform/dir_watch.h"
#include "platform/unique_fd.h"
#include "server/channel.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One message of an open maildrop: its deletion mark, its file's name in
// the scanned directory and the identity of the file that was scanned.
struct MessageEntry {
    int deleted = 0;
    std::string fileName;
    FileIdentity id;
    // The size as last seen, trusted while the mailbox watch reports no
    // change to this name.
    long size = 0;
    bool sizeKnown = false;
};

// A message number read from command text the way atoi reads it (leading
// digits after an optional sign; 0 without digits).
int messageNumber(const char* text);

class popServer : public Server {
public:
    explicit popServer(int sock);
    ~popServer() override;

    int handleLine(char* line) override;

    int userIndex = -1;
    const char* userPassword = nullptr; // non-null once USER named a known user

    // The open maildrop: its messages, numbered from 1.
    std::vector<MessageEntry> messages;
    int messageCount() const { return static_cast<int>(messages.size()); }
    bool validMessage(int n) const { return n >= 1 && n <= messageCount(); }

    void scanMaildrop(const char* directory);
    // Size of message n's file; 0 when the scanned file is no longer there.
    long messageSize(int n);
    // Opens message n's file for reading, only while it is still the file
    // that was scanned; invalid when it has vanished or n is no message.
    UniqueFd openMessage(int n, long& size);
    // Removes the files of marked messages, the last message first; false
    // when a file could not be removed.
    bool removeMarked();

private:
    using Handler = int (popServer::*)(char* argument);
    // One handler table per dialect, each beside its command names.
    static const Handler classicHandlers[];
    static const Handler standardHandlers[];
    const Handler* handlers_;
    // The command's second argument while it is handled (TOP's line count).
    const char* secondArgument_ = "";
    bool loginAttempt_ = false; // the command checked a password
    int failedInARow_ = 0;

    int user(char* argument);
    int pass(char* argument);
    int stat(char* argument);
    int list(char* argument);
    int quit(char* argument);
    int dele(char* argument);
    int rset(char* argument);
    int noop(char* argument);
    int retr(char* argument);
    int top(char* argument);

    // The standard dialect's own handlers.
    int standardStat(char* argument);
    int standardList(char* argument);
    int standardQuit(char* argument);
    int standardDele(char* argument);
    int standardRetr(char* argument);
    int standardTop(char* argument);
    int uidl(char* argument);
    int capa(char* argument);

    // LIST; the standard dialect leaves marked messages out.
    int listMessages(char* argument, bool leaveOutMarked);
    void replyListLine(int n);
    // Standard dialect: refuses message n when it is marked.
    bool refusedAsMarked(int n, const char* argument);
    // Standard dialect: the file of the message the argument names, or
    // invalid after the refusal (no such message, marked, vanished).
    UniqueFd openUnmarked(const char* argument, long& size);
    // Standard dialect: the file as stored, dot-stuffed and ended by ".\r\n"
    // on a line of its own; past the header only bodyLines lines.
    void sendMessageFile(int fd, long size, unsigned long bodyLines);

    void retrieveMessage(const char* argument);
    void sendTop(const char* argument);
    // Sends content with a "." in front of every line that begins with ".";
    // atLineStart says whether the wire is at the start of a line.
    void sendStuffed(const char* data, size_t length, bool& atLineStart);
    char* fileBuffer();

    // Takes in what the mailbox watch saw since the last command: sizes of
    // changed names are looked up again.
    void noteMailboxChanges();
    void forgetSize(const char* name);
    bool removeMessageFile(const MessageEntry& entry);

    UniqueFd maildrop_;    // the scanned directory
    DirectoryWatch watch_; // the scanned directory, from the scan on
    bool changesNoted_ = false; // in this command
    std::unordered_map<std::string_view, size_t> byName_; // made at the first change
    std::unique_ptr<char[]> fileBuffer_; // taken at the first retrieval, kept
};

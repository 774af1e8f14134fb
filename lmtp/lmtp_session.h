// LmtpSession: one LMTP session (RFC 2033) on a connection: the greeting,
// the command table and its handlers, the transaction (a sender and the
// recipients the table gives a mailbox) and DATA, whose content goes into
// every recipient's mailbox as it arrives, never held whole. After the
// data comes one reply per recipient, in their order, each 250 only once
// that copy is published and its name synced to disk. Replies collect and
// go out in one send whenever the session is about to wait for the client.
#pragma once

#include "lmtp/data_decoder.h"
#include "lmtp/directory_sync.h"
#include "lmtp/mailbox_table.h"
#include "params.h"
#include "platform/connection.h"
#include "platform/transport.h"
#include "platform/unique_fd.h"
#include "store/message_writer.h"

#include <memory>
#include <string>
#include <vector>

// What every session of the process shares, set once at start-up.
struct LmtpService {
    MailboxTable* mailboxes = nullptr;
    char hostName[hostNameCapacity] = "localhost";
    int timeoutSeconds = defaultTimeoutSeconds;
};
extern LmtpService lmtpService;

class LmtpSession {
public:
    explicit LmtpSession(std::unique_ptr<Transport> transport);
    LmtpSession(const LmtpSession&) = delete;
    LmtpSession& operator=(const LmtpSession&) = delete;

    // Serves the session until QUIT, the client's leaving or a time-out.
    void run();

private:
    // A recipient of the transaction and its copy of the message.
    struct Recipient {
        std::string address; // as the client gave it, for the log
        std::string mailbox; // the directory, as `mailaddr` names it
        UniqueFd dir;
        DirectoryKey key;
        MessageWriter writer;
        int error = 0; // why its copy failed, or 0
    };

    using Handler = bool (LmtpSession::*)(char* argument); // false ends the session
    static const Handler handlers[];

    bool lhlo(char* argument);
    bool mail(char* argument);
    bool rcpt(char* argument);
    bool data(char* argument);
    bool rset(char* argument);
    bool noop(char* argument);
    bool quit(char* argument);
    bool vrfy(char* argument);
    bool useLhlo(char* argument);

    enum class LineRead { line, tooLong, ended };
    // The next command line into line_ without its line end; the rest of
    // one longer than lmtpMaxCommandLine is read and dropped.
    LineRead readLine();
    bool handleLine();
    // Waits for input until deadline, after sending the replies that wait;
    // false when the client left, the wait timed out or the connection
    // failed.
    bool fill(long long deadline);
    // The message content up to the line with only "." into every
    // recipient's file; false when the client left first.
    bool receiveContent();
    void writeToRecipients(const char* stored, size_t length);
    // Publishes and syncs each recipient's copy and sends its reply.
    void storeCopies();
    void resetTransaction();

    [[gnu::format(printf, 2, 3)]] void reply(const char* format, ...);
    bool flush();
    void logRefused(const std::string& address, const std::string& mailbox, const char* replyText, int error);

    std::unique_ptr<Transport> transport_;
    long long timeoutMs_;
    bool failed_ = false; // the connection broke or timed out
    bool greeted_ = false;
    bool inTransaction_ = false;
    std::string sender_;
    std::vector<std::unique_ptr<Recipient>> recipients_;

    size_t inBegin_ = 0;
    size_t inEnd_ = 0;
    size_t outLength_ = 0;
    size_t lineLength_ = 0;
    // input_, then the decoded content, then its stored form (twice as
    // long with every LF made CR LF, and the last line's end).
    std::unique_ptr<char[]> buffers_;
    char* input_;
    char* decoded_;
    char* stored_;
    char line_[lmtpMaxCommandLine + 1];
    char output_[lmtpOutputCapacity];
};

// One LMTP session on an accepted connection; closes the connection. No
// exception leaves it: only this session ends.
void serveLmtpSession(const Connection& connection);

// Server: the line channel of one session over one connected socket. It
// reads command lines, hands each to handleLine, and formats, logs and sends
// the replies. Input is read ahead into a buffer; replies collect in an
// output buffer that goes out whenever the session is about to wait for the
// client, when it is full, and before the socket is closed. The traffic
// lines of the log collect beside them and reach the log, whole, in one
// write just before the replies they record are sent.
#pragma once

#include "params.h"
#include "platform/transport.h"

#include <cstddef>
#include <memory>

class Server {
public:
    static constexpr int lineBufferSize = lineReceptions + 1;

    // The channel receives and sends only through the transport.
    explicit Server(std::unique_ptr<Transport> transport);
    // A plain socket.
    explicit Server(int sock);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    virtual ~Server();

    // 0 ends the session loop; anything else asks for the next line.
    virtual int handleLine(char* line);

    // Reads one line into buffer (lineBufferSize bytes): CR dropped wherever
    // it stands, LF ends it, at most lineReceptions bytes taken. Null when
    // the wait timed out, the client closed or the connection failed.
    char* readLine(char* buffer);

    // 1 when handleLine ended the session, 0 when reading failed.
    int run();

    // Formats, logs and sends one reply; 0 when it was too long and dropped.
    [[gnu::format(printf, 2, 3)]] int reply(const char* format, ...);
    // The same for a reply that is already formatted.
    int replyText(const char* text, size_t length);

    // Upper-cases word in place; its index in commandNames, or -1.
    int findCommand(char* word) const;

    // Message content: these bytes go out exactly as given (NUL included),
    // with one "." in front when stuffed; logged as a reply while logEcho is on.
    void replyPiece(bool stuffed, const char* data, size_t length);
    // Message content that is never logged.
    void sendContent(const char* data, size_t length);

    // Writes the pending log lines, then sends what is buffered; false once
    // the connection has failed.
    bool flushOutput();
    bool connectionFailed() const { return failed_; }

    // A line of the server's own in the log ("S! " and the text): why a
    // session was closed, for instance.
    void logNote(const char* text);

    // Whether the first reply since beginCommand began with "-ERR".
    void beginCommand() { firstReply_ = true, commandFailed_ = false; }
    bool commandFailed() const { return commandFailed_; }

    // Whether the line being handled was cut at its limit: the rest of it
    // comes as the next line.
    bool lineCut() const { return lineCut_; }

    // Before the transport changes (STLS): the replies queued so far go out
    // on the old one, and what the client sent that was read ahead but not
    // yet handled is thrown away, so that no byte crosses from one to the
    // other. False when the connection has failed.
    bool endTransport();

    int sock;
    std::unique_ptr<Transport> transport;
    const char* const* commandNames = nullptr;
    int commandCount = 0;
    int logEcho = 1;
    // Set by the dialogue while every line it receives is a secret (a SASL
    // exchange): each is logged as "S< ****", whatever it looks like.
    bool secretInput = false;
    // The wait for a whole line, and for the client to take a batch of
    // answers (QUERN_TIMEOUT); tests shorten it.
    int waitMs;
    // Until when (monotonic milliseconds) a line may still be awaited before
    // login; 0 once the client has logged in.
    long long loginDeadline = 0;

private:
    bool fillInput(long long deadline);
    void timedOut(long long deadline);
    void queue(const char* data, size_t length);
    bool send(const char* data, size_t length);
    // A received line as the log shows it: a secret is masked.
    void logReceived(const char* line, bool continuesCutLine);
    // Whether the line's first word is a command of this session.
    bool isCommand(const char* line) const;
    // One traffic line: prefix, text and suffix, kept whole in the log, with
    // control bytes escaped.
    void logLine(const char* prefix, const char* text, size_t length, const char* suffix = "");
    void flushLog();

    size_t inBegin_ = 0;
    size_t inEnd_ = 0;
    size_t outLength_ = 0;
    size_t logLength_ = 0;
    bool failed_ = false;
    bool timedOutSending_ = false;
    bool lineCut_ = false;        // the last line ended without LF, at its limit
    bool lastLineMasked_ = false; // the last line's log hid part of it
    bool afterAuth_ = false;      // lines since an AUTH line, none of them a command
    bool firstReply_ = false;
    bool commandFailed_ = false;
    char output_[outputCapacity];
    char log_[logCapacity];
    char input_[inputCapacity];
};

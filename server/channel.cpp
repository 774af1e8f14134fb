#include "server/channel.h"

#include "platform/console.h"
#include "platform/log_text.h"
#include "platform/clock.h"
#include "server/command_line.h"
#include "server/console_texts.h"
#include "server/server_log.h"
#include "server/settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

Server::Server(std::unique_ptr<Transport> connection)
    : sock(connection->fd()), transport(std::move(connection)), waitMs(Settings.timeoutSeconds * 1000)
{
}

Server::Server(int socket) : Server(std::make_unique<SocketTransport>(socket)) {}

Server::~Server()
{
    flushLog();
}

int Server::handleLine(char*)
{
    return -1;
}

// Waits for input until the line's deadline.
bool Server::fillInput(long long deadline)
{
    if (!flushOutput() && timedOutSending_)
        return false;
    inBegin_ = inEnd_ = 0;
    ssize_t n = transport->receive(input_, sizeof input_, deadline);
    if (n == Transport::waitFailed) {
        if (errno == ETIMEDOUT)
            timedOut(deadline);
        else
            socketError("Select()");
        return false;
    }
    if (n <= 0) {
        if (n == 0)
            errno = ENOTCONN;
        int saved = errno;
        consolePrint(consoleTexts::returnCode, static_cast<int>(n));
        errno = saved;
        socketError("Recv()");
        return false;
    }
    inEnd_ = static_cast<size_t>(n);
    return true;
}

void Server::timedOut(long long deadline)
{
    errno = ETIMEDOUT;
    socketError("Select()");
    char note[96];
    if (deadline == loginDeadline)
        std::snprintf(note, sizeof note, "closing: no login within %d seconds", Settings.loginTimeoutSeconds);
    else
        std::snprintf(note, sizeof note, "closing: no command line within %d seconds", waitMs / 1000);
    logNote(note);
}

char* Server::readLine(char* buffer)
{
    // The wait is for the whole line, not for each byte.
    long long deadline = monotonicMs() + waitMs;
    if (loginDeadline != 0 && loginDeadline < deadline)
        deadline = loginDeadline;
    int stored = 0;
    lineCut_ = true;
    for (int received = 0; received < lineReceptions; ++received) {
        if (inBegin_ == inEnd_ && !fillInput(deadline))
            return nullptr;
        char c = input_[inBegin_++];
        if (c == '\n') {
            lineCut_ = false;
            break;
        }
        if (c != '\r')
            buffer[stored++] = c;
    }
    buffer[stored] = '\0';
    return buffer;
}

int Server::run()
{
    char line[lineBufferSize];
    for (;;) {
        bool continuesCutLine = lineCut_;
        if (!readLine(line))
            return 0;
        if (logEcho)
            logReceived(line, continuesCutLine);
        if (handleLine(line) == 0)
            return 1;
    }
}

// A password never reaches the log: a PASS line shows its command word, an
// AUTH line its command word and mechanism, and the lines that follow an
// AUTH line without being commands (a client's SASL answers) nothing; the
// rest of a line cut at its limit is hidden as its start was. While the
// dialogue awaits a SASL answer, no line shows anything, whatever it looks
// like.
void Server::logReceived(const char* line, bool continuesCutLine)
{
    if (secretInput) {
        lastLineMasked_ = true;
        logLine("S< ", "", 0, "****\n");
        return;
    }
    const char* shown = line;
    size_t length = 0;
    bool masked = true;
    bool auth = false;
    if (!continuesCutLine || !lastLineMasked_) {
        shown = shownPart(line, length, masked, auth);
        if (afterAuth_ && !masked && !isCommand(line)) {
            length = 0;
            masked = true;
        }
        afterAuth_ = auth || (afterAuth_ && length == 0);
    }
    lastLineMasked_ = masked;
    logLine("S< ", shown, length, !masked ? "\n" : length ? " ****\n" : "****\n");
}

bool Server::isCommand(const char* line) const
{
    char word[maxCommandWord + 1];
    return nextWord(line, word, sizeof word) <= maxCommandWord && findCommand(word) >= 0;
}

int Server::reply(const char* format, ...)
{
    char text[maxReplyLength + 2];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return 0;
    return replyText(text, static_cast<size_t>(n));
}

int Server::replyText(const char* text, size_t length)
{
    if (length > maxReplyLength)
        return 0;
    if (firstReply_) {
        firstReply_ = false;
        commandFailed_ = length >= 4 && std::memcmp(text, "-ERR", 4) == 0;
    }
    if (logEcho)
        logLine("S> ", text, ::strnlen(text, length));
    queue(text, length);
    return static_cast<int>(length);
}

int Server::findCommand(char* word) const
{
    for (char* p = word; *p; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    for (int i = 0; i < commandCount; ++i)
        if (std::strcmp(commandNames[i], word) == 0)
            return i;
    return -1;
}

void Server::replyPiece(bool stuffed, const char* data, size_t length)
{
    // The piece's own bytes, NUL included: cut at a NUL, the log line would
    // lose its line end and the next line would run into it.
    if (logEcho)
        logLine(stuffed ? "S> ." : "S> ", data, length);
    if (stuffed)
        queue(".", 1);
    queue(data, length);
}

void Server::sendContent(const char* data, size_t length)
{
    queue(data, length);
}

void Server::logNote(const char* text)
{
    logLine("S! ", text, std::strlen(text), "\n");
}

void Server::queue(const char* data, size_t length)
{
    if (failed_)
        return;
    if (outLength_ + length > sizeof output_) {
        flushOutput();
        if (length > sizeof output_) {
            send(data, length);
            return;
        }
    }
    std::memcpy(output_ + outLength_, data, length);
    outLength_ += length;
}

// A client that takes nothing of a batch of answers for the whole wait
// ends its session.
bool Server::send(const char* data, size_t length)
{
    if (transport->send(data, length, waitMs))
        return true;
    failed_ = true;
    if (errno == ETIMEDOUT) {
        timedOutSending_ = true;
        socketError("Send()");
        char note[96];
        std::snprintf(note, sizeof note, "closing: the client took no answer for %d seconds", waitMs / 1000);
        logNote(note);
    }
    return false;
}

void Server::logLine(const char* prefix, const char* text, size_t length, const char* suffix)
{
    // The line end that ends a reply or a piece stays as it is; every other
    // control byte is escaped.
    size_t end = length > 0 && text[length - 1] == '\n' ? (length > 1 && text[length - 2] == '\r' ? 2 : 1) : 0;
    size_t prefixLength = std::strlen(prefix);
    size_t suffixLength = std::strlen(suffix);
    // Room for the whole line, escaped and with every LF doubled, so a line
    // is never split between two writes. A traffic line is a reply (at most
    // maxReplyLength), a received line or a piece of a message, all far
    // shorter than the buffer.
    static_assert(logCapacity >= 4 * (escapedCapacity(maxReplyLength) + 16), "a traffic line fits the log buffer");
    size_t room = prefixLength + escapedCapacity(length) + 2 * (end + suffixLength);
    if (logLength_ + room > sizeof log_)
        flushLog();
    logLength_ += AppendLog::toText(prefix, prefixLength, log_ + logLength_);
    logLength_ += escapeControls(text, length - end, log_ + logLength_);
    logLength_ += AppendLog::toText(text + length - end, end, log_ + logLength_);
    logLength_ += AppendLog::toText(suffix, suffixLength, log_ + logLength_);
}

void Server::flushLog()
{
    if (logLength_ > 0)
        ServerLog.writeText(log_, logLength_);
    logLength_ = 0;
}

bool Server::endTransport()
{
    flushOutput();
    inBegin_ = inEnd_ = 0;
    lineCut_ = false;
    return !failed_;
}

bool Server::flushOutput()
{
    flushLog();
    if (outLength_ > 0 && !failed_)
        send(output_, outLength_);
    outLength_ = 0;
    return !failed_;
}

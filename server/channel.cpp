#include "server/channel.h"

#include "platform/console.h"
#include "platform/socket_io.h"
#include "server/server_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

Server::Server(int socket) : sock(socket) {}

Server::~Server()
{
    flushLog();
}

int Server::handleLine(char*)
{
    return -1;
}

bool Server::fillInput()
{
    flushOutput();
    inBegin_ = inEnd_ = 0;
    // The socket's own receive timeout makes the wait and the read one call;
    // a descriptor without one waits beside the read.
    if (appliedWaitMs_ != waitMs) {
        appliedWaitMs_ = waitMs;
        receiveTimesOut_ = setReceiveTimeout(sock, waitMs);
    }
    if (!receiveTimesOut_ && waitReadable(sock, waitMs) <= 0) {
        socketError("Select()");
        return false;
    }
    ssize_t n = receiveSome(sock, input_, sizeof input_);
    if (n < 0 && receiveTimesOut_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        errno = ETIMEDOUT;
        socketError("Select()");
        return false;
    }
    if (n <= 0) {
        if (n == 0)
            errno = ENOTCONN;
        int saved = errno;
        consolePrint("return code %d\n", static_cast<int>(n));
        errno = saved;
        socketError("Recv()");
        return false;
    }
    inEnd_ = static_cast<size_t>(n);
    return true;
}

char* Server::readLine(char* buffer)
{
    int stored = 0;
    for (int received = 0; received < lineReceptions; ++received) {
        if (inBegin_ == inEnd_ && !fillInput())
            return nullptr;
        char c = input_[inBegin_++];
        if (c == '\n')
            break;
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
        if (!readLine(line))
            return 0;
        if (logEcho) {
            // A password never reaches the log: only the command word does.
            if (const char* pass = passwordCommand(line))
                logLine("S< ", pass, 4, " ****\n");
            else
                logLine("S< ", line, std::strlen(line), "\n");
        }
        if (handleLine(line) == 0)
            return 1;
    }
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

void Server::queue(const char* data, size_t length)
{
    if (failed_)
        return;
    if (outLength_ + length > sizeof output_) {
        flushOutput();
        if (length > sizeof output_) {
            if (!sendAll(sock, data, length))
                failed_ = true;
            return;
        }
    }
    std::memcpy(output_ + outLength_, data, length);
    outLength_ += length;
}

void Server::logLine(const char* prefix, const char* text, size_t length, const char* suffix)
{
    size_t prefixLength = std::strlen(prefix);
    size_t suffixLength = std::strlen(suffix);
    // Room for the whole line with every LF doubled, so a line is never
    // split between two writes. A traffic line is a reply (at most
    // maxReplyLength), a received line or a piece of a message, all far
    // shorter than the buffer.
    static_assert(logCapacity >= 4 * (maxReplyLength + 16), "a traffic line fits the log buffer");
    size_t room = 2 * (prefixLength + length + suffixLength);
    if (logLength_ + room > sizeof log_)
        flushLog();
    logLength_ += AppendLog::toText(prefix, prefixLength, log_ + logLength_);
    logLength_ += AppendLog::toText(text, length, log_ + logLength_);
    logLength_ += AppendLog::toText(suffix, suffixLength, log_ + logLength_);
}

void Server::flushLog()
{
    if (logLength_ > 0)
        ServerLog.writeText(log_, logLength_);
    logLength_ = 0;
}

bool Server::flushOutput()
{
    flushLog();
    if (outLength_ > 0 && !failed_ && !sendAll(sock, output_, outLength_))
        failed_ = true;
    outLength_ = 0;
    return !failed_;
}

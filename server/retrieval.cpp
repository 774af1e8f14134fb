// Retrieval: RETR and TOP send a message file as a multi-line answer. The
// file is read through one fixed buffer per session and never held whole;
// every line that begins with "." on the wire goes out with one more ".".
// The classic dialect sends pieces as its replies always did; the standard
// one sends the file exactly as stored, lines of any length whole.
#include "server/pop_server.h"

#include "params.h"
#include "server/message_content.h"
#include "server/replies.h"

#include <cstring>

char* popServer::fileBuffer()
{
    if (!fileBuffer_)
        fileBuffer_ = std::make_unique_for_overwrite<char[]>(fileBufferSize);
    return fileBuffer_.get();
}

void popServer::sendStuffed(const char* data, size_t length, bool& atLineStart)
{
    if (length == 0)
        return;
    const char* end = data + length;
    const char* span = data;
    if (atLineStart && *data == '.')
        sendContent(".", 1);
    for (const char* dotLine = findDotLine(data, end); dotLine; dotLine = findDotLine(dotLine + 1, end)) {
        const char* lineStart = dotLine + 1;
        sendContent(span, static_cast<size_t>(lineStart - span));
        sendContent(".", 1);
        span = lineStart;
    }
    sendContent(span, static_cast<size_t>(end - span));
    atLineStart = end[-1] == '\n';
}

// The classic RETR: the length of the whole file, then the file from its
// first piece that holds a colon (a first line without one is left out),
// then an empty line and the terminator. Only the first reply is logged.
int popServer::retr(CommandWords& words)
{
    long size = 0;
    UniqueFd fd = maildrop.openMessage(messageNumber(words.argument), size);
    if (!fd.valid()) {
        reply(replies::noSuchMessage);
        return 1;
    }
    reply(replies::classicRetr, size);
    int savedEcho = logEcho;
    logEcho = 0;
    ContentReader reader(fd.get(), size, fileBuffer());
    bool atLineStart = true;
    const char* data;
    size_t length;
    if (reader.piece(classicPieceLength, data, length) && std::memchr(data, ':', length))
        sendStuffed(data, length, atLineStart);
    while (!connectionFailed() && reader.chunk(data, length))
        sendStuffed(data, length, atLineStart);
    reply(replies::classicRetrEnd);
    logEcho = savedEcho;
    return 1;
}

// The classic TOP: exactly ten reads of a piece, with an empty line after
// the fifth, each piece sent and logged as a reply; any line count is
// ignored. A vanished file reads as an empty one, so the answer still ends.
int popServer::top(CommandWords& words)
{
    int n = messageNumber(words.argument);
    if (!maildrop.valid(n)) {
        reply(replies::noSuchMessage);
        return 1;
    }
    reply(replies::classicTop, replies::classicTopOk);
    long size = 0;
    UniqueFd fd = maildrop.openMessage(n, size);
    ContentReader reader(fd.valid() ? fd.get() : -1, size, fileBuffer());
    bool atLineStart = true;
    const char* data;
    size_t length;
    for (int read = 1; read <= 10; ++read) {
        if (fd.valid() && reader.piece(classicPieceLength, data, length)) {
            replyPiece(atLineStart && *data == '.', data, length);
            atLineStart = data[length - 1] == '\n';
        }
        if (read == 5) {
            reply(replies::lineEnd);
            atLineStart = true;
        }
    }
    // The terminator always begins a line.
    if (!atLineStart)
        reply(replies::lineEnd);
    reply(replies::endOfAnswer);
    return 1;
}

// The file is opened before any "+OK", so a vanished one is refused.
UniqueFd popServer::openUnmarked(const char* argument, long& size)
{
    int n = messageNumber(argument);
    if (maildrop.valid(n) && refusedAsMarked(n, argument))
        return UniqueFd();
    UniqueFd fd = maildrop.openMessage(n, size);
    if (!fd.valid())
        reply(replies::noSuchMessage);
    return fd;
}

int popServer::standardRetr(CommandWords& words)
{
    long size = 0;
    if (UniqueFd fd = openUnmarked(words.argument, size); fd.valid()) {
        reply(replies::standardRetr, size);
        sendMessageFile(fd.get(), size, wholeMessage);
    }
    return 1;
}

int popServer::standardTop(CommandWords& words)
{
    unsigned long bodyLines = 0;
    long size = 0;
    if (!lineCount(words.second, bodyLines)) {
        reply(replies::topNeedsCount);
    } else if (UniqueFd fd = openUnmarked(words.argument, size); fd.valid()) {
        reply(replies::standardTop);
        sendMessageFile(fd.get(), size, bodyLines);
    }
    return 1;
}

// The content and the terminator go out as content, never as replies: no
// 512-character limit applies, and the log gets only the "+OK" line.
void popServer::sendMessageFile(int fd, long size, unsigned long bodyLines)
{
    ContentReader reader(fd, size, fileBuffer());
    TopLimit limit(bodyLines);
    bool atLineStart = true;
    const char* data;
    size_t length;
    while (!connectionFailed() && reader.chunk(data, length)) {
        size_t kept = bodyLines == wholeMessage ? length : limit.take(data, length);
        sendStuffed(data, kept, atLineStart);
        if (limit.complete())
            break;
    }
    if (!atLineStart)
        sendContent(replies::lineEnd, 2);
    sendContent(replies::endOfAnswer, 3);
}

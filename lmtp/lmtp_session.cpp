/*
 * Runs one LMTP conversation over a Transport. run greets, then reads command lines with readLine,
 * and handleLine dispatches each by its upper-cased first word through commandNames and the
 * parallel handlers table. MAIL refreshes the mailbox table and opens a transaction; each RCPT
 * maps the local part to a mailbox directory and opens it. DATA makes a file per recipient,
 * streams the decoded content into each, then publishes, syncs and replies once per recipient.
 * Replies collect in output_ until flush, which fill calls before each wait for input; commands
 * and content share one input buffer.
 */
#include "lmtp/lmtp_session.h"

#include "lmtp/delivery_log.h"
#include "lmtp/lmtp_replies.h"
#include "platform/clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

LmtpService lmtpService;

namespace {

// The command names, in the order of LmtpSession::handlers.
constexpr const char* commandNames[] = { "LHLO", "MAIL", "RCPT", "DATA", "RSET", "NOOP", "QUIT", "VRFY", "HELO",
                                         "EHLO" };
// Every name in commandNames has four letters; handleLine collects up to five, so a longer word
// such as "MAILX" keeps length 5 and matches none.
constexpr size_t longestCommandName = 4;

// One byte more than the input: decode may emit a CR held back from the previous piece.
constexpr size_t decodedCapacity = lmtpInputCapacity + 1;
constexpr size_t storedCapacity = 2 * decodedCapacity + 2;

// ASCII only and independent of the locale; bytes above 127 pass unchanged.
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

const char* skipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// Past "FROM:" or "TO:" in any letter case, and the blanks some clients
// put behind the colon; null when the keyword is not there.
const char* afterKeyword(const char* argument, const char* keyword)
{
    // keyword must be upper case; a NUL in argument differs from every keyword letter, so a short
    // argument fails here. Example: "to:  <x>" with "TO:" returns a pointer to "<x>".
    for (; *keyword; ++keyword, ++argument)
        if (upper(*argument) != *keyword)
            return nullptr;
    return skipBlanks(argument);
}

// "<path>" and what follows it: the address without the brackets (a source
// route "@a,@b:" in front dropped), and the parameters behind it. Quoted
// text may hold ">".
bool parsePath(const char* p, std::string& address, const char*& parameters)
{
    if (*p != '<')
        return false;
    const char* start = ++p;
    bool quoted = false;
    // Inside quotes a backslash skips the next byte. Example: <"a>b"@c> yields the address
    // "a>b"@c, because the first ">" is quoted.
    for (; *p; ++p) {
        if (quoted) {
            if (*p == '\\' && p[1])
                ++p;
            else if (*p == '"')
                quoted = false;
        } else if (*p == '"') {
            quoted = true;
        } else if (*p == '>') {
            break;
        }
    }
    if (*p != '>')
        return false;
    address.assign(start, p);
    // Example: "@a,@b:x@y" becomes "x@y"; a route without a colon is refused.
    if (!address.empty() && address[0] == '@') {
        size_t colon = address.find(':');
        if (colon == std::string::npos)
            return false;
        address.erase(0, colon + 1);
    }
    ++p;
    // Text right after ">", as in "<a@b>x", is refused; parameters must be set off by a blank.
    if (*p != '\0' && *p != ' ' && *p != '\t')
        return false;
    parameters = skipBlanks(p);
    return true;
}

// The name a recipient is looked up by: the local part (before the last
// "@" outside quotes), unquoted, in lower case as `mailaddr` names are.
std::string localPart(const std::string& address)
{
    size_t at = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < address.size(); ++i) {
        char c = address[i];
        if (quoted && c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (c == '@' && !quoted)
            at = i;
    }
    // With no "@", npos keeps the whole address. Example: "A B"@example.org gives the name "a b".
    std::string local = address.substr(0, at);
    if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
        std::string unquoted;
        for (size_t i = 1; i + 1 < local.size(); ++i) {
            // A backslash escapes the next byte, unless that byte is the closing quote; then the
            // backslash itself is kept.
            if (local[i] == '\\' && i + 2 < local.size())
                ++i;
            unquoted += local[i];
        }
        local = unquoted;
    }
    for (char& c : local)
        c = lower(c);
    return local;
}

// MAIL's parameters: SIZE (any size is taken) and BODY of the two kinds
// 8BITMIME allows.
bool knownMailParameters(const char* p)
{
    while (*p) {
        const char* end = p;
        while (*end && *end != ' ' && *end != '\t')
            ++end;
        std::string word(p, end);
        for (char& c : word)
            c = upper(c);
        bool known = word == "BODY=7BIT" || word == "BODY=8BITMIME";
        // SIZE needs at least one digit and only digits: "SIZE=0" passes, "SIZE=" and "SIZE=12k"
        // do not. Any other word, including BODY with another value, fails the whole line; no
        // parameters at all passes.
        if (word.rfind("SIZE=", 0) == 0 && word.size() > 5)
            known = word.find_first_not_of("0123456789", 5) == std::string::npos;
        if (!known)
            return false;
        p = skipBlanks(end);
    }
    return true;
}

// The reply for a copy that could not be stored. Only a message larger
// than the file system takes cannot succeed later; space, quota, a mailbox
// that went away, an I/O error or descriptors running out may pass.
const char* failureReply(int error)
{
    switch (error) {
    case ENOSPC:
        return lmtpReplies::noSpace;
    case EDQUOT:
        return lmtpReplies::overQuota;
    case EFBIG:
        return lmtpReplies::tooBig;
    default:
        return lmtpReplies::notStored;
    }
}

} // namespace

// Index i handles commandNames[i]; HELO and EHLO both get useLhlo, which tells the client to send
// LHLO.
const LmtpSession::Handler LmtpSession::handlers[] = {
    &LmtpSession::lhlo, &LmtpSession::mail, &LmtpSession::rcpt,   &LmtpSession::data,    &LmtpSession::rset,
    &LmtpSession::noop, &LmtpSession::quit, &LmtpSession::vrfy, &LmtpSession::useLhlo, &LmtpSession::useLhlo,
};

// One allocation holds the input, decoded and stored buffers back to back, in that order.
LmtpSession::LmtpSession(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)),
      timeoutMs_(static_cast<long long>(lmtpService.timeoutSeconds) * 1000),
      buffers_(new char[lmtpInputCapacity + decodedCapacity + storedCapacity]),
      input_(buffers_.get()),
      decoded_(input_ + lmtpInputCapacity),
      stored_(decoded_ + decodedCapacity)
{
    static_assert(std::size(handlers) == std::size(commandNames), "one handler for each command name");
}

void LmtpSession::run()
{
    reply(lmtpReplies::greeting, lmtpService.hostName);
    // The loop ends when the input ends or fails, or when a handler returns false: QUIT, or a
    // connection lost during DATA.
    for (;;) {
        LineRead read = readLine();
        if (read == LineRead::ended)
            break;
        if (read == LineRead::tooLong) {
            // The overlong line was already read through its LF, so the next readLine starts on a
            // fresh command.
            reply(lmtpReplies::lineTooLong);
            continue;
        }
        if (!handleLine())
            break;
    }
    flush();
    resetTransaction();
}

bool LmtpSession::handleLine()
{
    if (std::memchr(line_, '\0', lineLength_)) {
        reply(lmtpReplies::nulInLine);
        return true;
    }
    char word[longestCommandName + 1];
    size_t length = 0;
    char* argument = line_;
    for (; *argument && *argument != ' '; ++argument)
        if (length < sizeof word)
            word[length++] = upper(*argument);
    while (*argument == ' ' || *argument == '\t')
        ++argument;
    if (length <= longestCommandName) {
        word[length] = '\0';
        for (size_t i = 0; i < std::size(commandNames); ++i)
            if (std::strcmp(word, commandNames[i]) == 0)
                return (this->*handlers[i])(argument);
    }
    reply(lmtpReplies::unknownCommand);
    return true;
}

LmtpSession::LineRead LmtpSession::readLine()
{
    // The wait is for the whole line, so a byte now and then holds nothing.
    long long deadline = monotonicMs() + timeoutMs_;
    size_t length = 0;
    bool tooLong = false;
    for (;;) {
        // fill runs only once every buffered byte is taken, so its reset of the positions loses
        // nothing.
        if (inBegin_ == inEnd_ && !fill(deadline))
            return LineRead::ended;
        const char* start = input_ + inBegin_;
        size_t available = inEnd_ - inBegin_;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', available));
        size_t take = lf ? static_cast<size_t>(lf - start) + 1 : available;
        // Once the line is too long, its remaining bytes are still read and thrown away up to the
        // LF, rather than left to be parsed as a new command.
        if (length + take > lmtpMaxCommandLine)
            tooLong = true;
        if (!tooLong) {
            std::memcpy(line_ + length, start, take);
            length += take;
        }
        inBegin_ += take;
        if (lf)
            break;
    }
    if (tooLong)
        return LineRead::tooLong;
    // A bare LF ends a command line too, and a CR before it is dropped. Example: "NOOP\r\n" gives
    // "NOOP", length 4.
    --length; // the LF
    if (length > 0 && line_[length - 1] == '\r')
        --length;
    line_[length] = '\0';
    lineLength_ = length;
    return LineRead::line;
}

bool LmtpSession::fill(long long deadline)
{
    // Buffered replies go out before the wait, so a client waiting for them is answered; a failed
    // send ends the input.
    if (!flush())
        return false;
    inBegin_ = inEnd_ = 0;
    ssize_t n = transport_->receive(input_, lmtpInputCapacity, deadline);
    if (n > 0) {
        inEnd_ = static_cast<size_t>(n);
        return true;
    }
    // Only a time-out is answered (421) and logged; end of input or any other failure closes
    // silently, and failed_ stops further sends.
    if (n == Transport::waitFailed && errno == ETIMEDOUT) {
        char note[96];
        std::snprintf(note, sizeof note, "closing: nothing from the client for %lld seconds", timeoutMs_ / 1000);
        logSessionNote(note);
        reply(lmtpReplies::timeout, lmtpService.hostName);
        flush();
    }
    failed_ = true;
    return false;
}

void LmtpSession::reply(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A reply that fails to format or does not fit in 512 bytes is dropped.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        return;
    // Replies pile up in output_ and go out together; the buffer is flushed early only when this
    // one would not fit.
    if (outLength_ + static_cast<size_t>(n) > sizeof output_)
        flush();
    std::memcpy(output_ + outLength_, text, static_cast<size_t>(n));
    outLength_ += static_cast<size_t>(n);
}

bool LmtpSession::flush()
{
    if (outLength_ > 0 && !failed_ && !transport_->send(output_, outLength_, static_cast<int>(timeoutMs_)))
        failed_ = true;
    outLength_ = 0;
    return !failed_;
}

void LmtpSession::resetTransaction()
{
    inTransaction_ = false;
    sender_.clear();
    recipients_.clear();
}

void LmtpSession::logRefused(const std::string& address, const std::string& mailbox, const char* replyText,
                             int error)
{
    logDelivery(DeliveryRecord { address, sender_, mailbox, nullptr, 0, replyText, error });
}

bool LmtpSession::lhlo(char* argument)
{
    if (!*argument) {
        reply(lmtpReplies::lhloSyntax);
        return true;
    }
    greeted_ = true;
    resetTransaction();
    reply(lmtpReplies::lhlo, lmtpService.hostName);
    return true;
}

bool LmtpSession::mail(char* argument)
{
    std::string sender;
    const char* parameters = nullptr;
    const char* path = afterKeyword(argument, "FROM:");
    if (!greeted_)
        reply(lmtpReplies::needLhlo);
    else if (inTransaction_)
        reply(lmtpReplies::nestedMail);
    else if (!path || !parsePath(path, sender, parameters))
        reply(lmtpReplies::mailSyntax);
    else if (!knownMailParameters(parameters))
        reply(lmtpReplies::unknownParameter);
    else {
        // Each transaction sees the table as it is now.
        lmtpService.mailboxes->refresh();
        sender_ = sender;
        inTransaction_ = true;
        reply(lmtpReplies::senderOk);
    }
    return true;
}

bool LmtpSession::rcpt(char* argument)
{
    auto recipient = std::make_unique<Recipient>();
    const char* parameters = nullptr;
    const char* path = afterKeyword(argument, "TO:");
    if (!inTransaction_) {
        reply(lmtpReplies::needMail);
        return true;
    }
    std::string name;
    if (path && parsePath(path, recipient->address, parameters))
        name = localPart(recipient->address);
    // An empty name covers both a path that does not parse and an empty local part, as in "<>".
    if (name.empty()) {
        reply(lmtpReplies::rcptSyntax);
        return true;
    }
    // parameters is set here, since a non-empty name means parsePath succeeded; RCPT takes no
    // parameters.
    if (*parameters) {
        reply(lmtpReplies::unknownParameter);
        return true;
    }
    if (recipients_.size() >= lmtpMaxRecipients) {
        reply(lmtpReplies::tooManyRecipients);
        return true;
    }
    switch (lmtpService.mailboxes->find(name, recipient->mailbox)) {
    case MailboxTable::Found::unavailable:
        reply(lmtpReplies::tableUnavailable);
        logRefused(recipient->address, recipient->mailbox, lmtpReplies::tableUnavailable, 0);
        return true;
    case MailboxTable::Found::noMailbox:
        reply(lmtpReplies::noMailbox);
        logRefused(recipient->address, recipient->mailbox, lmtpReplies::noMailbox, 0);
        return true;
    case MailboxTable::Found::mailbox:
        break;
    }
    // Opening the directory at RCPT reports a missing or unusable mailbox before DATA, as a 450
    // the client may retry; O_DIRECTORY refuses anything that is not a directory.
    recipient->dir.reset(::open(recipient->mailbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!recipient->dir.valid() || ::fstat(recipient->dir.get(), &st) != 0) {
        int error = errno;
        reply(lmtpReplies::mailboxUnavailable);
        logRefused(recipient->address, recipient->mailbox, lmtpReplies::mailboxUnavailable, error);
        return true;
    }
    // Device and inode name the directory whatever path reached it, so recipients sharing a
    // mailbox share one sync in storeCopies.
    recipient->key = DirectoryKey { st.st_dev, st.st_ino };
    recipients_.push_back(std::move(recipient));
    reply(lmtpReplies::recipientOk);
    return true;
}

bool LmtpSession::data(char*)
{
    if (!inTransaction_) {
        reply(lmtpReplies::needMail);
        return true;
    }
    if (recipients_.empty()) {
        reply(lmtpReplies::noRecipients);
        return true;
    }
    // The client sends the content as soon as it has the 354: the files
    // are made meanwhile.
    reply(lmtpReplies::startData);
    flush();
    // A recipient whose file cannot be made keeps its errno and gets a failure reply later; the
    // other recipients go on.
    for (auto& recipient : recipients_)
        if (!recipient->writer.create(recipient->dir.get(), MessageWriter::anonymousFile))
            recipient->error = errno;
    if (!receiveContent()) {
        char note[128];
        std::snprintf(note, sizeof note, "connection lost during DATA: nothing stored for %zu recipients",
                      recipients_.size());
        logSessionNote(note);
        resetTransaction();
        return false;
    }
    storeCopies();
    resetTransaction();
    return true;
}

bool LmtpSession::receiveContent()
{
    DataDecoder decoder;
    MessageText text;
    while (!decoder.finished()) {
        // Each wait for more content is bounded on its own: a large
        // message may take long as a whole.
        if (inBegin_ == inEnd_ && !fill(monotonicMs() + timeoutMs_))
            return false;
        size_t consumed = 0;
        // decode stops right after the end line, so consumed may be less than what is buffered;
        // the rest stays in input_ for readLine as the next pipelined command.
        size_t decoded = decoder.decode(input_ + inBegin_, inEnd_ - inBegin_, decoded_, consumed);
        inBegin_ += consumed;
        writeToRecipients(stored_, text.convert(decoded_, decoded, stored_));
    }
    writeToRecipients(stored_, text.finish(stored_));
    return true;
}

void LmtpSession::writeToRecipients(const char* stored, size_t length)
{
    if (length == 0)
        return;
    // The first failed write records errno; that recipient gets no further writes.
    for (auto& recipient : recipients_)
        if (recipient->error == 0 && !recipient->writer.write(stored, length))
            recipient->error = errno;
}

void LmtpSession::storeCopies()
{
    for (auto& recipient : recipients_) {
        if (recipient->error != 0)
            continue;
        // strtol reads the number at the start of the published name, such as 812345678 from
        // "812345678.rcv", so the next delivery here starts past it.
        if (!recipient->writer.publish(firstFileNumber(recipient->key)))
            recipient->error = errno;
        else
            notePublished(recipient->key, std::strtol(recipient->writer.publishedName(), nullptr, 10));
    }
    // One sync for each directory that received copies: two recipients
    // may share a mailbox (the default one).
    for (size_t i = 0; i < recipients_.size(); ++i) {
        Recipient& first = *recipients_[i];
        if (first.error != 0)
            continue;
        // An earlier healthy recipient with this key already shared in a successful sync, so this
        // one skips its own.
        bool sharedWithEarlier = false;
        for (size_t j = 0; j < i && !sharedWithEarlier; ++j)
            sharedWithEarlier = recipients_[j]->error == 0 && recipients_[j]->key == first.key;
        if (sharedWithEarlier || syncDirectoryShared(first.dir.get(), first.key))
            continue;
        int error = errno;
        // A failed sync fails this recipient and each later healthy one with the same key.
        // Example: A and C share a directory; A's failed sync gives C its errno, and C's turn is
        // then skipped.
        for (size_t j = i; j < recipients_.size(); ++j)
            if (recipients_[j]->error == 0 && recipients_[j]->key == first.key)
                recipients_[j]->error = error;
    }
    // One reply per accepted recipient, in RCPT order, as LMTP answers DATA.
    for (auto& recipient : recipients_) {
        if (recipient->error == 0) {
            recipient->writer.keep();
            reply(lmtpReplies::stored, recipient->writer.publishedName());
            logDelivery(DeliveryRecord { recipient->address, sender_, recipient->mailbox,
                                         recipient->writer.publishedName(), recipient->writer.size(),
                                         lmtpReplies::stored, 0 });
        } else {
            recipient->writer.abandon();
            const char* failure = failureReply(recipient->error);
            reply("%s", failure);
            logRefused(recipient->address, recipient->mailbox, failure, recipient->error);
        }
    }
}

bool LmtpSession::rset(char*)
{
    resetTransaction();
    reply(lmtpReplies::ok);
    return true;
}

bool LmtpSession::noop(char*)
{
    reply(lmtpReplies::ok);
    return true;
}

bool LmtpSession::quit(char*)
{
    reply(lmtpReplies::closing, lmtpService.hostName);
    return false;
}

bool LmtpSession::vrfy(char*)
{
    reply(lmtpReplies::vrfy);
    return true;
}

bool LmtpSession::useLhlo(char*)
{
    reply(lmtpReplies::useLhlo);
    return true;
}

void serveLmtpSession(const Connection& connection)
{
    std::unique_ptr<Transport> transport;
    try {
        // When making the transport throws, the descriptor is closed here.
        transport = std::make_unique<SocketTransport>(connection.fd);
    } catch (...) {
        ::close(connection.fd);
        return;
    }
    try {
        // On the heap: daemon threads have small stacks.
        auto session = std::make_unique<LmtpSession>(std::move(transport));
        session->run();
    } catch (...) {
        // Only this session ends; its files go with it.
    }
}

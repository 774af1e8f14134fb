// STLS and AUTH PLAIN, the standard dialect's commands for logging in
// safely, and the rule that keeps passwords off clear-text connections:
// while TLS is offered, a connection that is neither in TLS nor from the
// host itself takes no USER, PASS or AUTH unless the settings allow it.
#include "server/pop_server.h"

#include "params.h"
#include "server/command_line.h"
#include "server/replies.h"
#include "server/sasl_plain.h"
#include "server/settings.h"
#include "server/tls_offer.h"

#include <strings.h>

bool popServer::passwordsAllowed() const
{
    return !tlsOffered() || tls_ || clientAddress.isLocal() || Settings.cleartextLogin;
}

// "+OK", then the handshake, and nothing crosses from the clear-text part
// of the connection into TLS: the replies queued so far go out first, and
// what the client sent after STLS that was read ahead is thrown away (what
// is still unread must pass as TLS records, and fails the handshake). The
// session forgets what it learnt in clear, as the client must: the name
// USER gave. While the certificate files hold no usable pair, STLS is
// refused with [SYS/TEMP] and the session goes on in clear.
int popServer::stls(CommandWords&)
{
    std::string why;
    TlsCredentials pair = currentTlsPair(clientAddress, why);
    if (!pair) {
        logNote(("TLS not available: " + why).c_str());
        reply(replies::tlsUnavailable);
        return 1;
    }
    reply(replies::tlsStarts);
    if (!endTransport())
        return 0;
    // Before TLS the transport is always the plain socket's.
    auto* plain = dynamic_cast<SocketTransport*>(transport.get());
    if (!plain)
        return 0;
    transport.release();
    TlsStart start = startTls(std::unique_ptr<SocketTransport>(plain), pair, clientAddress,
                              tlsHandshakeDeadline(loginDeadline));
    transport = std::move(start.transport);
    logNote(start.note.c_str());
    if (!start.ok)
        return 0;
    tls_ = true;
    named_ = false;
    userIndex = -1;
    userPassword = nullptr;
    userName_.clear();
    return 1;
}

// AUTH PLAIN with its answer on the line (RFC 5034's initial response), or
// without, and the answer follows "+ " on a line of its own. Only before
// login.
int popServer::auth(CommandWords& words)
{
    if (loggedIn_) {
        reply(replies::authAfterLogin);
        return 1;
    }
    if (::strcasecmp(words.argument, "PLAIN") != 0) {
        reply(replies::unknownMechanism);
        return 1;
    }
    if (*words.rest == '\0') {
        awaitingPlain_ = true;
        secretInput = true;
        reply(replies::plainChallenge);
        return 1;
    }
    return plainLogin(std::string_view(words.rest, static_cast<size_t>(wordEnd(words.rest) - words.rest)));
}

// An answer longer than a line comes in pieces; one longer than any PLAIN
// message is refused once, and the rest of its line is read as commands
// (logged masked, as the rest of a masked line), so that a client cannot
// send without end unanswered. "*" cancels.
int popServer::plainAnswer(const char* line)
{
    plainPieces_ += line;
    bool tooLong = plainPieces_.size() > maxPlainAnswer;
    if (lineCut() && !tooLong)
        return 1;
    awaitingPlain_ = false;
    secretInput = false;
    std::string answer;
    answer.swap(plainPieces_);
    int result = 1;
    if (tooLong)
        reply(replies::badPlainAnswer);
    else if (answer == "*")
        reply(replies::authCancelled);
    else
        result = plainLogin(answer);
    forgetSecret(answer);
    return result;
}

// The password goes through login, as PASS's does. Without proxy rights
// for anyone, the authorization identity may only be the user's own.
int popServer::plainLogin(std::string_view answer)
{
    PlainAnswer plain;
    if (!readPlainAnswer(answer, plain)) {
        reply(replies::badPlainAnswer);
        return 1;
    }
    if (!plain.authorization.empty() && ::strcasecmp(plain.authorization.c_str(), plain.user.c_str()) != 0) {
        reply(replies::otherAuthorization);
        return 1;
    }
    nameUser(plain.user.data());
    Login result = login(plain.password.c_str(), replies::loginFailed);
    if (result != Login::done) {
        named_ = false;
        userIndex = -1;
        userPassword = nullptr;
    }
    return afterStandardLogin(result);
}

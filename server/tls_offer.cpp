/*
 * Keeps the loaded TLS context in one file-scope pointer. setUpTls fills it at start-up, and
 * tlsOffered and currentTlsPair read it. Each session asks currentTlsPair for the pair to hand to
 * one of the startTls overloads. Both overloads build a TlsTransport and pass it to handshake,
 * which fills the TlsStart with the protocol and cipher, or with the failure, which it also logs.
 */
#include "server/tls_offer.h"

#include "params.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/system_log.h"
#include "platform/tls_context.h"
#include "platform/tls_transport.h"
#include "server/console_texts.h"
#include "server/settings.h"

#include <unistd.h>

namespace {

std::unique_ptr<TlsContext> offered;

// The transport is returned even after a failed handshake, so the caller still holds the
// descriptor and closes it through that transport.
TlsStart handshake(std::unique_ptr<TlsTransport> tls, const ClientAddress& client, long long deadline)
{
    TlsStart start;
    if (!tls->handshake(deadline)) {
        start.note = "closing: TLS handshake failed: " + tls->failure();
        systemLog(SystemLogLevel::notice, systemLogTexts::tlsFailed, client.text().c_str(), tls->failure().c_str());
    } else {
        start.ok = true;
        start.note = std::string("TLS: ") + tls->version() + ", " + tls->cipher() +
                     (tls->resumed() ? ", resumed session" : ", new session");
    }
    start.transport = std::move(tls);
    return start;
}

} // namespace

bool setUpTls()
{
    const std::string& certificate = Settings.tlsCertificate;
    const std::string& key = Settings.tlsKey;
    // Neither file is named, so there is no TLS; that is an error only when implicit TLS was asked
    // for.
    if (certificate.empty() && key.empty()) {
        if (!Settings.implicitTls)
            return true;
        consolePrint(consoleTexts::implicitTlsWithoutPair);
        return false;
    }
    if (certificate.empty() || key.empty()) {
        consolePrint(consoleTexts::tlsHalfSet, certificate.empty() ? "QUERN_TLS_CERT" : "QUERN_TLS_KEY");
        return false;
    }
    std::string error;
    offered = TlsContext::load(certificate, key, error);
    if (!offered) {
        consolePrint(consoleTexts::tlsUnusable, error.c_str());
        return false;
    }
    return true;
}

bool tlsOffered()
{
    return offered != nullptr;
}

TlsCredentials currentTlsPair(const ClientAddress& client, std::string& error)
{
    if (!offered) {
        error = "TLS is not set up";
        return TlsCredentials();
    }
    // forConnection may reload the files. A reload is logged, and a pair with no credentials
    // brings its reason into error.
    TlsContext::ForConnection pair = offered->forConnection();
    if (pair.reloaded)
        systemLog(SystemLogLevel::info, systemLogTexts::tlsReloaded, offered->certificateFile().c_str(),
                  offered->keyFile().c_str());
    if (!pair.credentials) {
        error = pair.error;
        systemLog(SystemLogLevel::warning, systemLogTexts::tlsUnavailable, client.text().c_str(), error.c_str());
    }
    return std::move(pair.credentials);
}

// Should memory run out before the TLS transport holds the descriptor, it
// is closed here.
TlsStart startTls(int fd, const TlsCredentials& pair, const ClientAddress& client, long long deadline)
{
    std::unique_ptr<TlsTransport> tls;
    try {
        tls = std::make_unique<TlsTransport>(fd, pair);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return handshake(std::move(tls), client, deadline);
}

TlsStart startTls(std::unique_ptr<SocketTransport> plain, const TlsCredentials& pair, const ClientAddress& client,
                  long long deadline)
{
    int fd = plain->fd();
    std::unique_ptr<TlsTransport> tls;
    try {
        tls = TlsTransport::startTls(std::move(plain), pair);
    } catch (...) {
        // Only when plain was already moved from does the descriptor need closing here; otherwise
        // plain still holds it.
        if (!plain)
            ::close(fd);
        throw;
    }
    return handshake(std::move(tls), client, deadline);
}

long long tlsHandshakeDeadline(long long latest)
{
    // With tlsHandshakeSeconds 30 at 1000 ms, the deadline is 31000. A latest of 20000 gives
    // 20000, while a latest of 0 or 40000 gives 31000.
    long long deadline = monotonicMs() + tlsHandshakeSeconds * 1000LL;
    return latest != 0 && latest < deadline ? latest : deadline;
}

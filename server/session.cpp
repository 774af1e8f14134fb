#include "server/session.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/proxy_protocol.h"
#include "platform/socket_io.h"
#include "platform/system_log.h"
#include "server/console_texts.h"
#include "server/dialect.h"
#include "server/pop_server.h"
#include "server/replies.h"
#include "server/server_log.h"
#include "server/session_limits.h"
#include "server/settings.h"
#include "server/tls_offer.h"
#include "store/user_table.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>

char HostName[hostNameCapacity];

void printVersionBanner()
{
    consolePrint(consoleTexts::banner);
}

SettingsRead readSettings(const char*& etc)
{
    etc = std::getenv("ETC");
    // An empty value would make every path absolute from the root.
    if (!etc || !*etc) {
        consolePrint(consoleTexts::noEtc);
        return SettingsRead::noEtc;
    }
    if (!chooseDialect() || !readServerSettings())
        return SettingsRead::badSetting;
    if (!setUpTls())
        return SettingsRead::badTls;
    return SettingsRead::ok;
}

// The directory text is used as written.
std::string logPath(const char* etc)
{
    return std::string(etc) + "/quernd.log";
}

std::string userTablePath(const char* etc)
{
    return std::string(etc) + "/mailaddr";
}

bool loadUsers(const char* etc)
{
    std::string path = userTablePath(etc);
    if (loadUserTable(path.c_str()).outOfMemory)
        return false;
    warnCutEntries(path.c_str(), [](const char* text) { consolePrint("%s", text); });
    return true;
}

namespace {

ClientAddress addressOf(const Connection& connection)
{
    return ClientAddress::of(connection.peer, connection.peerLength);
}

// The client's address: the peer's, or, for a proxy the administrator
// trusts, the one its PROXY header carries. False, after a line in the
// system log, when a trusted proxy sent no good header by the login's
// deadline.
bool clientAddressOf(const Connection& connection, ClientAddress& client)
{
    client = addressOf(connection);
    if (!Settings.trustedProxies.contains(client))
        return true;
    std::string proxy = client.text();
    std::string why;
    if (readProxyHeader(connection.fd, monotonicMs() + Settings.loginTimeoutSeconds * 1000LL, client, why))
        return true;
    systemLog(SystemLogLevel::warning, systemLogTexts::badProxyHeader, proxy.c_str(), why.c_str());
    return false;
}

// With implicitTls the TLS handshake comes first (after a proxy's header,
// which its sender puts in front of everything).
void servePop3(const Connection& connection, const ClientAddress& client, bool implicitTls)
{
    std::unique_ptr<popServer> session;
    // Once a transport has the descriptor, it alone closes it.
    std::unique_ptr<Transport> transport;
    bool taken = false;
    std::string note;
    try {
        if (implicitTls) {
            // The greeting follows the handshake at once; a handshake that
            // fails ends the session before it began.
            taken = true;
            std::string why;
            TlsCredentials pair = currentTlsPair(client, why);
            TlsStart start;
            if (pair) {
                start = startTls(connection.fd, pair, client,
                                 tlsHandshakeDeadline(monotonicMs() + Settings.loginTimeoutSeconds * 1000LL));
            } else {
                start.note = "closing: TLS not available: " + why;
                ::close(connection.fd);
            }
            if (!start.ok) {
                ServerLog.print("S! %s\n", start.note.c_str());
                consolePrint(consoleTexts::closeSocket, connection.fd);
                return;
            }
            transport = std::move(start.transport);
            note = std::move(start.note);
        } else {
            transport = std::make_unique<SocketTransport>(connection.fd);
            taken = true;
        }
        session = std::make_unique<popServer>(std::move(transport), client, implicitTls ? note.c_str() : nullptr);
    } catch (const std::bad_alloc&) {
        if (!taken)
            ::close(connection.fd);
        return;
    }
    try {
        session->run();
    } catch (...) {
        // Only this session ends; its close-down still runs below.
    }
    session.reset();
}

} // namespace

void serveSession(const Connection& connection, bool implicitTls)
{
    ClientAddress client;
    if (clientAddressOf(connection, client))
        servePop3(connection, client, implicitTls);
    else
        ::close(connection.fd);
}

void serveHandedOverSession(int sock)
{
    serveSession(Connection::handedOver(sock), Settings.implicitTls);
}

namespace {

std::unique_ptr<SessionLimits> daemonLimits;

// Cheap: no thread, nothing read from disk, a reply that never waits (and
// none on a connection that starts in TLS).
void refuse(const Connection& connection, const ClientAddress& address, const char* why, int limit, bool inClear)
{
    if (inClear && ServerDialect == Dialect::standard)
        sendWithoutWaiting(connection.fd, replies::tooManySessions, sizeof replies::tooManySessions - 1);
    systemLog(SystemLogLevel::warning, why, address.text().c_str(), limit);
}

bool admit(const Connection& connection, bool inClear)
{
    ClientAddress address = addressOf(connection);
    switch (daemonLimits->admit(address)) {
    case SessionLimits::Admission::tooManyInAll:
        refuse(connection, address, systemLogTexts::refusedInAll, daemonLimits->inAll(), inClear);
        return false;
    case SessionLimits::Admission::tooManyFromAddress:
        refuse(connection, address, systemLogTexts::refusedFromAddress, daemonLimits->perAddress(), inClear);
        return false;
    case SessionLimits::Admission::admitted:
        break;
    }
    writeConnectionTimestamp();
    return true;
}

// A client behind a trusted proxy has its own place among the sessions of
// its address, taken once its proxy has said who it is.
void serveDaemon(const Connection& connection, bool implicitTls)
{
    ClientAddress peer = addressOf(connection);
    ClientAddress client;
    if (!clientAddressOf(connection, client)) {
        ::close(connection.fd);
    } else if (client == peer) {
        servePop3(connection, client, implicitTls);
    } else if (!daemonLimits->admitCarried(client)) {
        refuse(connection, client, systemLogTexts::refusedFromAddress, daemonLimits->perAddress(), !implicitTls);
        ::close(connection.fd);
    } else {
        servePop3(connection, client, implicitTls);
        daemonLimits->releaseCarried(client);
    }
    daemonLimits->release(peer);
}

} // namespace

void startDaemonSessions(int maxSessions)
{
    daemonLimits = std::make_unique<SessionLimits>(maxSessions, Settings.maxSessionsPerAddress, Settings.trustedProxies);
}

bool admitDaemonSession(const Connection& connection)
{
    return admit(connection, true);
}

bool admitDaemonTlsSession(const Connection& connection)
{
    return admit(connection, false);
}

void serveDaemonSession(const Connection& connection)
{
    serveDaemon(connection, false);
}

void serveDaemonTlsSession(const Connection& connection)
{
    serveDaemon(connection, true);
}

void dropDaemonSession(const Connection& connection)
{
    daemonLimits->release(addressOf(connection));
}

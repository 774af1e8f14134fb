// What both server programs share around a session: the settings, the host
// name, the version banner, the paths in the configuration directory, and
// serveSession.
#pragma once

#include "params.h"
#include "platform/connection.h"

#include <string>

// The local host's official name, empty when the resolver knows none; set
// once at start-up.
extern char HostName[hostNameCapacity];

void printVersionBanner();

// The settings both servers read first: the configuration directory from
// ETC (into etc), the dialect from QUERN_PROTOCOL and the other QUERN_*
// settings, and the TLS certificate and key they name. Each failure has
// printed its console line.
enum class SettingsRead { ok, noEtc, badSetting, badTls };
SettingsRead readSettings(const char*& etc);
std::string logPath(const char* etc);
std::string userTablePath(const char* etc);

// Loads the user table from the configuration directory and warns on the
// console of entries whose words were cut. False when memory ran out.
bool loadUsers(const char* etc);

// One POP3 session on a connected socket: greeting, session loop, close;
// with implicitTls the TLS handshake comes first. The socket is closed when
// it returns.
void serveSession(const Connection& connection, bool implicitTls = false);
// The single session on a handed-over socket, in TLS from the start when
// the settings say so (QUERN_TLS=implicit).
void serveHandedOverSession(int sock);
inline void serveSession(int sock)
{
    serveSession(Connection::handedOver(sock));
}

// The daemon's POP3 sessions: admitted within the session limits (a
// connection over one is refused at once, with a system log line and, in
// the standard dialect, an [SYS/TEMP] reply) and given their timestamp
// line in the log; served; their place given back when they end.
void startDaemonSessions(int maxSessions);
bool admitDaemonSession(const Connection& connection);
void serveDaemonSession(const Connection& connection);
void dropDaemonSession(const Connection& connection);
// The same for POP3 over TLS (port 995): the handshake is part of the
// session and counts against the limits like the rest of it; a connection
// over a limit gets no reply, which would be no TLS.
bool admitDaemonTlsSession(const Connection& connection);
void serveDaemonTlsSession(const Connection& connection);

// What both server programs share around a session: the host name, the
// version banner, the paths in the configuration directory, and
// serveSession.
#pragma once

#include <string>

// The local host's official name (at most 63 characters), empty when the
// resolver knows none; set once at start-up.
extern char HostName[64];

void printVersionBanner();

// The settings both servers read first: the configuration directory from
// ETC, the dialect from QUERN_PROTOCOL and the other QUERN_* settings. Null,
// after its console line, when one is wrong; exitStatus is then 11 (ETC not
// set or empty) or 12 (a setting with a value it cannot take).
const char* readSettings(int& exitStatus);
std::string logPath(const char* etc);
std::string userTablePath(const char* etc);

// Loads the user table from the configuration directory and warns on the
// console of entries whose words were cut. False when memory ran out.
bool loadUsers(const char* etc);

// One POP3 session on a connected socket: greeting, session loop, close.
// The socket is closed when it returns.
void serveSession(int sock);

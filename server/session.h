// What both server programs share around a session: the host name, the
// version banner, the paths in the configuration directory, and
// serveSession.
#pragma once

#include <string>

// The local host's official name (at most 63 characters), empty when the
// resolver knows none; set once at start-up.
extern char HostName[64];

void printVersionBanner();

// The configuration directory from ETC, or null when ETC is not set.
const char* configurationDirectory();
std::string logPath(const char* etc);
std::string userTablePath(const char* etc);

// One POP3 session on a connected socket: greeting, session loop, close.
// The socket is closed when it returns.
void serveSession(int sock);

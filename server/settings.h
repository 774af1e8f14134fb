// Settings of a server process, read once at start-up from QUERN_*
// environment variables; each has its default in params.h.
#pragma once

struct ServerSettings {
    int timeoutSeconds;      // QUERN_TIMEOUT
    int loginTimeoutSeconds; // QUERN_LOGIN_TIMEOUT
};

extern ServerSettings Settings;

// Reads the settings; false, after a line on the console, when one holds a
// value it cannot take.
bool readServerSettings();

// Settings of a server process, read once at start-up from QUERN_*
// environment variables; each has its default and the reason for it in
// params.h.
#pragma once

#include "platform/address.h"

#include <string>

struct ServerSettings {
    int timeoutSeconds;           // QUERN_TIMEOUT
    int loginTimeoutSeconds;      // QUERN_LOGIN_TIMEOUT
    int loginDelayMs;             // QUERN_LOGIN_DELAY
    int loginDelayMaxMs;          // QUERN_LOGIN_DELAY_MAX
    int maxSessions;              // QUERN_MAX_SESSIONS; 0: from the descriptor limit
    int maxSessionsPerAddress;    // QUERN_MAX_SESSIONS_PER_ADDRESS
    AddressRanges trustedProxies; // QUERN_TRUSTED_PROXIES
    // TLS is offered when both files are named.
    std::string tlsCertificate;   // QUERN_TLS_CERT
    std::string tlsKey;           // QUERN_TLS_KEY
    // The connection handed over by number starts with the TLS handshake.
    bool implicitTls = false;     // QUERN_TLS=implicit
    // Passwords are taken on clear-text connections from other hosts even
    // while TLS is offered.
    bool cleartextLogin = false;  // QUERN_CLEARTEXT_LOGIN=allow
};

extern ServerSettings Settings;

// Reads the settings; false, after a line on the console, when one holds a
// value it cannot take.
bool readServerSettings();

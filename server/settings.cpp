/*
 * Holds the process-wide Settings, which start from the params.h defaults, and fills them from the
 * QUERN_* environment at start-up. readServerSettings stops at the first setting that fails, so
 * the ones after it keep their defaults.
 */
#include "server/settings.h"

#include "params.h"
#include "platform/console.h"
#include "platform/env_settings.h"
#include "server/console_texts.h"

#include <cstdlib>
#include <cstring>

// maxSessions starts at 0, which the header reads as taken from the descriptor limit; the three
// empty braces are the trusted proxies, the certificate and the key.
ServerSettings Settings { defaultTimeoutSeconds,
                          defaultLoginTimeoutSeconds,
                          defaultLoginDelayMs,
                          defaultLoginDelayMaxMs,
                          0,
                          defaultMaxSessionsPerAddress,
                          {},
                          {},
                          {},
                          false,
                          false };

namespace {

bool readTls()
{
    readPath("QUERN_TLS_CERT", Settings.tlsCertificate);
    readPath("QUERN_TLS_KEY", Settings.tlsKey);
    const char* implicit = std::getenv("QUERN_TLS");
    // An unset or empty QUERN_TLS means no implicit TLS, and any value other than implicit is
    // refused: QUERN_TLS=yes prints unknownTls and fails.
    if (implicit && *implicit && std::strcmp(implicit, "implicit") != 0) {
        consolePrint(consoleTexts::unknownTls, implicit);
        return false;
    }
    Settings.implicitTls = implicit && *implicit;
    return readChoice("QUERN_CLEARTEXT_LOGIN", "refuse", "allow", Settings.cleartextLogin);
}

} // namespace

bool readServerSettings()
{
    return readSeconds("QUERN_TIMEOUT", Settings.timeoutSeconds) &&
           readSeconds("QUERN_LOGIN_TIMEOUT", Settings.loginTimeoutSeconds) &&
           readDelay("QUERN_LOGIN_DELAY", Settings.loginDelayMs) &&
           readDelay("QUERN_LOGIN_DELAY_MAX", Settings.loginDelayMaxMs) &&
           readNumber("QUERN_MAX_SESSIONS", 1, maxSessionsSetting, Settings.maxSessions) &&
           readNumber("QUERN_MAX_SESSIONS_PER_ADDRESS", 1, maxSessionsSetting, Settings.maxSessionsPerAddress) &&
           readAddresses("QUERN_TRUSTED_PROXIES", Settings.trustedProxies) && readTls();
}

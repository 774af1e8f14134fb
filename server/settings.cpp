#include "server/settings.h"

#include "params.h"
#include "platform/env_settings.h"

#include <cstdlib>

ServerSettings Settings { defaultTimeoutSeconds,
                          defaultLoginTimeoutSeconds,
                          defaultLoginDelayMs,
                          defaultLoginDelayMaxMs,
                          0,
                          defaultMaxSessionsPerAddress,
                          {} };
bool readServerSettings()
{
    return readSeconds("QUERN_TIMEOUT", Settings.timeoutSeconds) &&
           readSeconds("QUERN_LOGIN_TIMEOUT", Settings.loginTimeoutSeconds) &&
           readDelay("QUERN_LOGIN_DELAY", Settings.loginDelayMs) &&
           readDelay("QUERN_LOGIN_DELAY_MAX", Settings.loginDelayMaxMs) &&
           readNumber("QUERN_MAX_SESSIONS", 1, maxSessionsSetting, Settings.maxSessions) &&
           readNumber("QUERN_MAX_SESSIONS_PER_ADDRESS", 1, maxSessionsSetting, Settings.maxSessionsPerAddress) &&
           readAddresses("QUERN_TRUSTED_PROXIES", Settings.trustedProxies);
}

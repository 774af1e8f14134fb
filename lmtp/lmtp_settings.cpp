#include "lmtp/lmtp_settings.h"

#include "params.h"
#include "platform/console.h"
#include "platform/env_settings.h"
#include "server/console_texts.h"

#include <cstdlib>
#include <cstring>

LmtpSettings lmtpSettings { nullptr, defaultTimeoutSeconds, nullptr };

namespace {

constexpr char badListen[] =
    "Bad QUERN_LMTP_LISTEN %s: use a Unix socket's path or host:port, never port 25\n";
constexpr size_t maxUnixPath = 107; // sun_path holds 108 bytes with the NUL
constexpr long smtpPort = 25;

// A path, or a host and a port from 1 to 65535 other than SMTP's: mail
// transfer agents send SMTP there, and LMTP must never be taken for it.
bool validListenAddress(const char* value)
{
    if (value[0] == '/')
        return std::strlen(value) <= maxUnixPath;
    const char* colon = std::strrchr(value, ':');
    if (!colon || colon == value || colon[1] == '\0')
        return false;
    long port = 0;
    const char* p = colon + 1;
    for (; *p >= '0' && *p <= '9' && port <= 65535; ++p)
        port = port * 10 + (*p - '0');
    return *p == '\0' && port >= 1 && port <= 65535 && port != smtpPort;
}

} // namespace

LmtpSettingsRead readLmtpSettings()
{
    const char* etc = std::getenv("ETC");
    if (!etc || !*etc) {
        consolePrint(consoleTexts::noEtc);
        return LmtpSettingsRead::noEtc;
    }
    lmtpSettings.etc = etc;
    if (!readSeconds("QUERN_TIMEOUT", lmtpSettings.timeoutSeconds))
        return LmtpSettingsRead::badSetting;
    const char* listen = std::getenv("QUERN_LMTP_LISTEN");
    if (listen && *listen) {
        if (!validListenAddress(listen)) {
            consolePrint(badListen, listen);
            return LmtpSettingsRead::badSetting;
        }
        lmtpSettings.listen = listen;
    }
    return LmtpSettingsRead::ok;
}

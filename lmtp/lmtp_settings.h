// Settings of quernlmtp, read once at start-up from the environment: the
// configuration directory (ETC), the wait for the client (QUERN_TIMEOUT,
// with the servers' meaning) and where the daemon listens
// (QUERN_LMTP_LISTEN).
#pragma once

struct LmtpSettings {
    const char* etc = nullptr;
    int timeoutSeconds;
    // A Unix socket's path (it starts with "/") or host:port; null when
    // not set.
    const char* listen = nullptr;
};

extern LmtpSettings lmtpSettings;

enum class LmtpSettingsRead { ok, noEtc, badSetting };

// Reads the settings; each failure has printed its console line.
LmtpSettingsRead readLmtpSettings();

// querndc: one POP3 session on the connected socket whose descriptor number
// a super-server gives as the argument (0 for inetd, 3 for systemd).
#include "platform/console.h"
#include "platform/host_name.h"
#include "platform/system_log.h"
#include "server/console_texts.h"
#include "server/server_log.h"
#include "server/session.h"

#include <csignal>
#include <cstdlib>

namespace {

// Every exit status of querndc, in one place.
enum Status {
    noArgument = 0,    // nothing is done
    logNotOpened = 6,
    noEtc = 11,        // ETC not set or empty
    badSetting = 12,   // a QUERN_ setting with a value it cannot take
    badTls = 13,       // TLS asked for and not possible: the certificate or key
    noMemory = 21,     // out of memory for the user table
    sessionEnded = 255, // the normal end: closing the closed socket once more fails, -1
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return noArgument;
    int sock = static_cast<int>(std::strtol(argv[1], nullptr, 10));
    openSystemLog("querndc");
    consoleAvoidConnection(sock, "querndc");
    // A log write that fails (a pipe whose reader left, a file size limit)
    // fails like one to a full disk instead of ending the session.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    // The settings are checked right after ETC, before the log is opened.
    const char* etc = nullptr;
    switch (readSettings(etc)) {
    case SettingsRead::noEtc: return noEtc;
    case SettingsRead::badSetting: return badSetting;
    case SettingsRead::badTls: return badTls;
    case SettingsRead::ok: break;
    }
    std::string log = logPath(etc);
    if (!ServerLog.open(log.c_str())) {
        consolePrint(consoleTexts::querndcNoLog, log.c_str());
        return logNotOpened;
    }
    if (!loadUsers(etc))
        return noMemory;
    printVersionBanner();
    lookUpHostName(HostName, sizeof HostName);
    writeConnectionTimestamp();
    serveHandedOverSession(sock);
    return sessionEnded;
}

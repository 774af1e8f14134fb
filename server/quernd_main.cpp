// quernd: the POP3 server. Without an argument a daemon on port 110 (and
// 995 with TLS) with a thread per connection; with a descriptor number, one
// session on that connected socket.
#include "params.h"
#include "platform/console.h"
#include "platform/descriptor_limit.h"
#include "platform/host_name.h"
#include "platform/listen_fds.h"
#include "platform/listener.h"
#include "platform/system_log.h"
#include "platform/threads.h"
#include "server/console_texts.h"
#include "server/server_log.h"
#include "server/session.h"
#include "server/settings.h"
#include "server/tls_offer.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace {

// Every exit status of quernd, in one place.
enum Status {
    logNotOpened = 1,  // also Ctrl-C, and the end of the single session
    socketFailed = 3,
    bindFailed = 4,
    listenFailed = 5,
    waitFailed = 8,
    acceptFailed = 9,  // for a reason that does not pass
    noEtc = 11,        // ETC not set or empty
    badSetting = 12,   // a QUERN_ setting with a value it cannot take
    badTls = 13,       // TLS asked for and not possible: the certificate or key, or a pop3s socket without them
    noMemory = 21,     // out of memory for the user table
};
constexpr int userBreakStatus = logNotOpened;
constexpr int sessionEndedStatus = logNotOpened;

int statusOf(ListenerFailure failure)
{
    switch (failure) {
    case ListenerFailure::socket: return socketFailed;
    case ListenerFailure::bind: return bindFailed;
    case ListenerFailure::listen: return listenFailed;
    case ListenerFailure::wait: return waitFailed;
    case ListenerFailure::accept: return acceptFailed;
    }
    return acceptFailed;
}

// Only async-signal-safe calls: the console and the log are unbuffered, so
// nothing is lost by leaving at once. When standard output is the
// connection the text is left out: syslog is no call for a signal handler.
void userBreak(int)
{
    if (!consoleOnSyslog()) {
        ssize_t ignored = ::write(STDOUT_FILENO, consoleTexts::userBreak, sizeof consoleTexts::userBreak - 1);
        (void)ignored;
    }
    if (ListenSocket >= 0)
        ::close(ListenSocket);
    ::_exit(userBreakStatus);
}

// The daemon: the sockets socket activation handed over, or port 110 and,
// with TLS, 995. A socket named pop3s serves POP3 over TLS; any other,
// plain POP3.
int runDaemon()
{
    raiseDescriptorLimit();
    keepFreedMemory(keptFreeMemory);
    long fromDescriptors = (descriptorLimit() - descriptorsKept) / descriptorsPerSession;
    startDaemonSessions(Settings.maxSessions ? Settings.maxSessions : static_cast<int>(std::max(1L, fromDescriptors)));
    const ListenPoint pop3 { -1, admitDaemonSession, serveDaemonSession, dropDaemonSession };
    const ListenPoint pop3s { -1, admitDaemonTlsSession, serveDaemonTlsSession, dropDaemonSession };
    std::vector<ListenPoint> points;
    for (const ActivatedSocket& socket : activatedListenSockets()) {
        bool tls = socket.name == "pop3s";
        if (tls && !tlsOffered()) {
            consolePrint(consoleTexts::pop3sWithoutPair);
            return badTls;
        }
        points.push_back(tls ? pop3s : pop3);
        points.back().fd = socket.fd;
    }
    if (points.empty()) {
        for (int port : { pop3Port, pop3sPort }) {
            if (port == pop3sPort && !tlsOffered())
                break;
            ListenerFailure failure {};
            points.push_back(port == pop3sPort ? pop3s : pop3);
            points.back().fd = openListenSocket(port, failure);
            if (points.back().fd < 0)
                return statusOf(failure);
        }
    }
    return statusOf(runListener(points));
}

} // namespace

int main(int argc, char** argv)
{
    int sock = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : -1;
    openSystemLog("quernd");
    if (argc > 1)
        consoleAvoidConnection(sock, "quernd");

    struct sigaction action {};
    action.sa_handler = userBreak;
    ::sigaction(SIGINT, &action, nullptr);
    // A log write that fails (a pipe whose reader left, a file size limit)
    // fails like one to a full disk instead of ending every session.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    printVersionBanner();
    // The settings are checked right after ETC, so a bad one stops the
    // program before it opens the log or serves anyone.
    const char* etc = nullptr;
    switch (readSettings(etc)) {
    case SettingsRead::noEtc: return noEtc;
    case SettingsRead::badSetting: return badSetting;
    case SettingsRead::badTls: return badTls;
    case SettingsRead::ok: break;
    }
    if (argc <= 1 && Settings.implicitTls) {
        consolePrint(consoleTexts::implicitTlsInDaemon);
        return badSetting;
    }
    if (!ServerLog.open(logPath(etc).c_str())) {
        consolePrint(consoleTexts::querndNoLog);
        return logNotOpened;
    }
    lookUpHostName(HostName, sizeof HostName);
    if (!loadUsers(etc))
        return noMemory;

    if (argc > 1) {
        writeConnectionTimestamp();
        serveHandedOverSession(sock);
        return sessionEndedStatus;
    }
    return runDaemon();
}

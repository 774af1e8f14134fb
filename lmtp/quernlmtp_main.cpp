// quernlmtp: delivery over LMTP into the mailboxes of `mailaddr`, for a
// mail transfer agent on this host or another. With a descriptor number,
// one session on that connected socket (a super-server, a socket unit with
// Accept=yes); without, a daemon with a thread per connection on the
// sockets socket activation hands over, or on QUERN_LMTP_LISTEN.
#include "lmtp/delivery_log.h"
#include "lmtp/lmtp_session.h"
#include "lmtp/lmtp_settings.h"
#include "params.h"
#include "platform/console.h"
#include "platform/descriptor_limit.h"
#include "platform/host_name.h"
#include "platform/listen_address.h"
#include "platform/listen_fds.h"
#include "platform/listener.h"
#include "platform/threads.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

// Every exit status of quernlmtp, in one place.
enum Status {
    sessionEnded = 0,
    nothingToListenOn = 2, // neither sockets handed over nor QUERN_LMTP_LISTEN
    socketFailed = 3,
    bindFailed = 4,
    listenFailed = 5,
    waitFailed = 8,
    acceptFailed = 9,      // for a reason that does not pass
    noEtc = 11,            // ETC not set or empty
    badSetting = 12,       // a QUERN_ setting it cannot take, or a socket on port 25
    noMemory = 21,         // out of memory for the user table
};

constexpr char nothingToListenOnText[] =
    "Nothing to listen on: set QUERN_LMTP_LISTEN, or start quernlmtp from a socket unit\n";
constexpr char smtpPortText[] = "quernlmtp does not serve port 25, where LMTP would be taken for SMTP\n";
constexpr int smtpPort = 25;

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

int runDaemon()
{
    raiseDescriptorLimit();
    keepFreedMemory(keptFreeMemory);
    std::vector<ListenPoint> points;
    for (const ActivatedSocket& socket : activatedListenSockets()) {
        if (localTcpPort(socket.fd) == smtpPort) {
            consolePrint(smtpPortText);
            return badSetting;
        }
        points.push_back(ListenPoint { socket.fd, nullptr, serveLmtpSession, nullptr });
    }
    if (points.empty() && lmtpSettings.listen) {
        ListenerFailure failure {};
        int fd = openListenAddress(lmtpSettings.listen, failure);
        if (fd < 0)
            return statusOf(failure);
        points.push_back(ListenPoint { fd, nullptr, serveLmtpSession, nullptr });
    }
    if (points.empty()) {
        consolePrint(nothingToListenOnText);
        return nothingToListenOn;
    }
    return statusOf(runListener(points));
}

} // namespace

int main(int argc, char** argv)
{
    int sock = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : -1;
    if (argc > 1)
        consoleAvoidConnection(sock, "quernlmtp");
    // A write that fails (a file size limit, a client gone) fails that copy
    // or session, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    switch (readLmtpSettings()) {
    case LmtpSettingsRead::noEtc: return noEtc;
    case LmtpSettingsRead::badSetting: return badSetting;
    case LmtpSettingsRead::ok: break;
    }
    openDeliveryLog("quernlmtp");
    lookUpHostName(lmtpService.hostName, sizeof lmtpService.hostName);
    if (!lmtpService.hostName[0])
        std::snprintf(lmtpService.hostName, sizeof lmtpService.hostName, "localhost");
    lmtpService.timeoutSeconds = lmtpSettings.timeoutSeconds;
    static MailboxTable mailboxes(std::string(lmtpSettings.etc) + "/mailaddr");
    if (!mailboxes.refresh())
        return noMemory;
    lmtpService.mailboxes = &mailboxes;

    if (argc > 1) {
        if (localTcpPort(sock) == smtpPort) {
            consolePrint(smtpPortText);
            return badSetting;
        }
        serveLmtpSession(Connection::handedOver(sock));
        return sessionEnded;
    }
    return runDaemon();
}

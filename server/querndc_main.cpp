// querndc: one POP3 session on the connected socket whose descriptor number
// a super-server gives as the argument (0 for inetd, 3 for systemd).
//
// Exit statuses: 0 no argument; 6 log cannot be opened; 11 ETC not set or
// empty; 12 QUERN_PROTOCOL names no dialect (checked right after ETC,
// before the log is opened); 21 out of memory for the user table; 255 the
// session ended.
#include "platform/console.h"
#include "platform/host_name.h"
#include "server/server_log.h"
#include "server/session.h"

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 0;
    int sock = static_cast<int>(std::strtol(argv[1], nullptr, 10));
    consoleAvoidConnection(sock, "querndc");
    // A log write that fails (a pipe whose reader left, a file size limit)
    // fails like one to a full disk instead of ending the session.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    int status = 0;
    const char* etc = readSettings(status);
    if (!etc)
        return status;
    std::string log = logPath(etc);
    if (!ServerLog.open(log.c_str())) {
        consolePrint("Error: can not open logfile %s\n", log.c_str());
        return 6;
    }
    if (!loadUsers(etc))
        return 21;
    printVersionBanner();
    lookUpHostName(HostName, sizeof HostName);
    writeConnectionTimestamp();
    serveSession(sock);
    // The session closed the socket, so closing it once more fails: -1.
    return 255;
}

// quernd: the POP3 server. Without an argument a daemon on port 110 with a
// thread per connection; with a descriptor number, one session on that
// connected socket.
//
// Exit statuses: 1 log cannot be opened, Ctrl-C, or the single session
// ended; 3 socket, 4 bind, 5 listen, 8 wait, 9 accept failed; 11 ETC not
// set or empty; 12 QUERN_PROTOCOL names no dialect; 21 out of memory for
// the user table. The dialect is checked right after ETC, so a bad setting
// stops the program before it opens the log or serves anyone.
#include "platform/console.h"
#include "platform/host_name.h"
#include "server/listener.h"
#include "server/server_log.h"
#include "server/session.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

// Only async-signal-safe calls: the console and the log are unbuffered, so
// nothing is lost by leaving at once. When standard output is the
// connection the text is left out: syslog is no call for a signal handler.
void userBreak(int)
{
    static const char text[] = "\nUser Break! \n";
    if (!consoleOnSyslog()) {
        ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof text - 1);
        (void)ignored;
    }
    if (ListenSocket >= 0)
        ::close(ListenSocket);
    ::_exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    int sock = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : -1;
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
    int status = 0;
    const char* etc = readSettings(status);
    if (!etc)
        return status;
    if (!ServerLog.open(logPath(etc).c_str())) {
        consolePrint("Can not open log file\r\n");
        return 1;
    }
    lookUpHostName(HostName, sizeof HostName);
    if (!loadUsers(etc))
        return 21;

    if (argc > 1) {
        writeConnectionTimestamp();
        serveSession(sock);
        return 1;
    }
    runListener();
}

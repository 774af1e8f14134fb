/*
 * Runs a whole session on one end of a socketpair on its own thread, drives the other end as the
 * client, and collects the reply transcript.
 */
#include "in_process_session.h"

#include "server/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "test_support.h"

namespace testing_support {

std::string runInProcess(Dialect dialect, const std::string& input)
{
    ServerDialect = dialect;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return "socketpair failed";
    std::thread session([fd = pair[1]] { serveSession(fd); });
    Client client(pair[0]);
    client.send(input);
    // Closing the sending direction lets the session see the end of input. The thread is joined
    // before the transcript is returned.
    client.shutdownWrite();
    std::string transcript = client.rest();
    session.join();
    return transcript;
}

} // namespace testing_support

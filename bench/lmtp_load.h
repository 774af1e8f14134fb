// Durable deliveries over LMTP, as a mail transfer agent makes them: each
// client has a connection of its own, says LHLO once, and then sends one
// transaction after another (MAIL, RCPT and DATA pipelined in one write,
// the content after the 354), waiting for the reply after the content
// before the next. Every reply is checked.
#pragma once

#include <string>

namespace bench {

struct LmtpLoad {
    int port = 0;             // 127.0.0.1:port
    int connections = 1;
    std::string recipient;    // RCPT TO:<recipient>
    std::string message;      // the content, CR LF lines, before dot-stuffing
    std::string mailbox;      // a directory whose new files are the deliveries
    std::string expected;     // what each new file holds
    bool headersInFront = false; // the server may put header lines before it
};

// Deliveries per second over `seconds`. Afterwards every 250 must have
// left exactly one new file in the mailbox holding the expected bytes.
double lmtpDeliveriesPerSecond(const LmtpLoad& load, double seconds);

// A stand-in for the system log inside the benchmark's mount namespace
// (bound over /dev/log): reads and drops every datagram sent to path, so a
// delivery's log line costs what it costs and the host's log sees none.
// Runs until killed.
[[noreturn]] void drainLogSocket(const std::string& path);

} // namespace bench

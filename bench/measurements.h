// The measurements, one function per row of the table. Each checks every
// reply strictly against the target's dialect and the stored messages,
// and throws CheckFailed at the first difference.
#pragma once

#include "dialects.h"
#include "messages.h"

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace bench {

struct Target {
    int port = 110;
    const Dialect* dialect = nullptr;
    std::string user;
    std::string password;
};

// What a mailbox's answers must be, worked out once from its messages.
struct MailboxAnswers {
    MailboxAnswers(const Dialect& dialect, const MessageSet& messages);
    const MessageSet& messages;
    std::string stat;
    std::string list;
    // RETR's first line and the rest of the answer, per message in id order.
    std::vector<std::string> retrHead;
    std::vector<std::string> retrContent;
};

// Sessions per second over `seconds`: each client runs login, STAT, LIST,
// RETR of every message, QUIT, again and again.
double sessionsPerSecond(const Target& target, const MailboxAnswers& answers, int clients, double seconds);

// MB/s (10^6 bytes of message per second) of RETR 1, `repeat` times in one
// session.
double retrieveRate(const Target& target, const MailboxAnswers& answers, int repeat);

// Milliseconds of the first LIST of a session, and of PASS and that LIST
// together (a server may do the work at login).
struct ListTimes {
    double list;
    double passAndList;
};
ListTimes firstListMs(const Target& target, const MailboxAnswers& answers);

// KB of proportional set size that each idle connection (greeting read,
// nothing sent) adds to the server's process tree rooted at serverPid.
double idleConnectionPss(const Target& target, pid_t serverPid, int connections);

// Deliveries per second of `command` run one after another with input on
// standard input; every delivery must have left one new file in mailbox
// (a directory of message files) holding exactly expected.
// Wrong passwords from one address over `connections` parallel
// connections for `seconds`, as guesses a minute: each connection sends
// USER and a wrong PASS again and again, and connects again when the server
// ends it.
double guessesPerMinute(const Target& target, int connections, double seconds);

double deliveriesPerSecond(const std::vector<std::string>& command, const std::string& input,
                           const std::string& mailbox, const std::string& expected, double seconds);

// Ceilings: MB/s of `bytes` sent over loopback in 64 KiB sends and checked
// as RETR content is; deliveries per second of write, fsync and link of
// expected inside this process.
double rawLoopbackRate(size_t bytes, int repeat);
double inProcessDeliveries(const std::string& mailbox, const std::string& expected, double seconds);
// The least a durable delivery costs quern: its own store path alone in
// this process (anonymous file, write, file sync, link, directory sync),
// with no dialogue around it.
double storeDeliveries(const std::string& mailbox, const std::string& expected, double seconds);

// The message files of a mailbox directory: regular files whose names do
// not begin with ".".
std::set<std::string> messageFiles(const std::string& directory);

// Every delivery since `before` left exactly one new file in the mailbox,
// holding expected; with headersInFront, after header lines the delivering
// server put in front of it. Throws CheckFailed otherwise.
void checkDelivered(const std::string& mailbox, const std::set<std::string>& before, long deliveries,
                    const std::string& expected, bool headersInFront = false);

// Milliseconds from the end of the TLS handshake (as the client sees it)
// to the greeting, the median of `connections` connections one after
// another, each a full handshake; POP3 over TLS only.
double handshakeToGreetingMs(const Target& target, int connections);

// Waits, within the reply deadline, until a server on port greets; throws
// when none does.
void waitForGreeting(const Target& target);

} // namespace bench

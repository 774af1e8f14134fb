// Test support: temporary configuration directories, the real programs
// started as child processes with chosen descriptors, and a POP3 client
// whose every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

using Clock = std::chrono::steady_clock;
// The longest any single wait in a test may take.
constexpr std::chrono::seconds defaultDeadline { 20 };

// Path of a built program (quernd, querndc, quernput).
std::string programPath(const std::string& name);

// A copy of a built program that every user can run, for servers that run
// it under an account of their own: the checkout may lie where only root
// can reach (under /root, say). Made once per test process.
std::string programPathForAnyUser(const std::string& name);

// The templates of packaging/ as the build configured them for the install
// layout (QUERN_SBINDIR, QUERN_ETC_DIR, QUERN_USER).
std::string packagingPath(const std::string& relative);
// A configured template with every `from` replaced by its `to`. A `from` that
// does not occur throws: a test never runs a template it failed to adapt.
std::string adaptTemplate(const std::string& relative,
                          const std::vector<std::pair<std::string, std::string>>& replacements);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
// Names in a directory, sorted; hidden names included.
std::vector<std::string> listDirectory(const std::string& path);

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A configuration directory (ETC) with a `mailaddr` and mailboxes.
class MailSetup {
public:
    MailSetup();
    std::string etc() const { return root_ / "etc"; }
    std::string logPath() const { return etc() + "/quernd.log"; }
    std::string root() const { return root_.path(); }
    // Creates root/<name> and returns its path.
    std::string makeMailbox(const std::string& name);
    // Writes `mailaddr` with CR LF line ends from lines given with LF.
    void writeUsers(const std::string& lines);
    // Makes the mailbox root/<name>, adds "name mailbox password" to
    // `mailaddr` and returns the mailbox path.
    std::string addUser(const std::string& name, const std::string& password);
    // The log with its CR LF line ends, as on disk.
    std::string log() const;
    // Gives everything below the root to a system user (and its group), so
    // programs running as that user can use it.
    void handTo(const std::string& user);
    void handTo(uid_t uid, gid_t gid);

private:
    TempDir root_;
    std::string users_;
};

// A child process running a program, its standard output and error kept.
class Process {
public:
    struct Options {
        std::vector<std::string> args;                 // after the program
        std::map<std::string, std::string> env;        // set on top of a clean environment
        std::vector<std::string> unsetEnv;             // removed from it
        std::map<int, int> fds;                        // child descriptor -> parent descriptor
        std::string input;                             // standard input (closed after)
        std::map<int, unsigned long> limits;           // RLIMIT_* -> soft and hard limit
        bool newSession = false;                       // leads a session and process group of its own
    };
    Process(const std::string& program, const Options& options);
    ~Process();
    Process(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (0..255), or 128 + signal; -1 when the deadline passed.
    int wait(std::chrono::milliseconds deadline = defaultDeadline);
    bool running();
    void signal(int sig);
    // Waits until the process has written `text` to its standard output;
    // false when the deadline passed.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline = defaultDeadline);
    // Output so far (all of it once wait has returned).
    const std::string& out();
    const std::string& err();

private:
    void drain(bool block);
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int status_ = -1;
    std::string out_;
    std::string err_;
};

// Options that set only the arguments.
Process::Options withArgs(std::vector<std::string> args);

// A user and group id that no account and no other process uses: this
// test process's own (from its process id), for servers run unprivileged
// and for counts per user such as RLIMIT_NPROC.
uid_t testUid();

// Starts a built program (quernd, querndc) as uid with group uid and no
// supplementary groups, through setpriv (root only). ambientCaps, when
// given, are kept across the change, as systemd's AmbientCapabilities=
// keeps them (e.g. "+net_bind_service").
Process startAsUser(uid_t uid, const std::string& program, Process::Options options,
                    const std::string& ambientCaps = "");

// The servers that tests start here answer failed logins without the
// delay (QUERN_LOGIN_DELAY=0) unless the environment given says otherwise:
// the delay has tests of its own.
//
// quernd as a daemon (no argument) with the configuration of setup, the
// given resource limits and further environment.
Process startDaemon(const MailSetup& setup, const std::map<int, unsigned long>& limits = {},
                    const std::map<std::string, std::string>& env = {});

// How often part occurs in text, without overlaps.
int countOf(const std::string& text, const std::string& part);

// The client end of a POP3 connection, every read bounded by a deadline.
class Client {
public:
    explicit Client(int fd) : fd_(fd) {}
    ~Client();
    Client(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    void send(const std::string& bytes);
    // One line with its CR LF; "" when the connection ended first.
    std::string line();
    // Everything up to and including the terminator.
    std::string until(const std::string& terminator);
    // Sends a command line (CR LF added) and returns the one-line reply.
    std::string command(const std::string& text);
    // Everything until the server closes.
    std::string rest();
    // Ends the sending direction: the server reads the end of the input.
    void shutdownWrite();
    void close();

private:
    bool fill();
    int fd_;
    std::string buffer_;
};

// A single-session server (querndc or quernd) on one end of a socketpair,
// inherited as descriptor `number`.
struct Session {
    Client client;
    Process process;
};
// The argument is the descriptor number unless argument names another text.
Session startSession(const std::string& program, const MailSetup& setup, int number = 3,
                     std::map<std::string, std::string> env = {}, const std::string& argument = "");

// A whole single session: input sent in one write, then the sending
// direction closed (so a session without QUIT ends by the client's
// disconnect), and everything the server sent until it closed.
struct SessionRun {
    std::string transcript;
    int status;
    std::string out;
    std::string err;
};
SessionRun runSession(const std::string& program, const MailSetup& setup, const std::string& input,
                      std::map<std::string, std::string> env = {});

// The greeting and the QUIT reply, with hostName().
std::string greetingLine();
std::string quitLine();

// The name the servers greet with: this host's canonical name from the
// resolver, cut to 63 characters; empty when the resolver knows none.
std::string hostName();

// Text as a text-mode file holds it: every LF as CR LF.
std::string onDisk(const std::string& text);
// Text as the log shows it: bytes outside printable ASCII as \xHH, except
// TAB and well-formed UTF-8 characters from U+00A0 on; a backslash before
// an "x" as \x5C.
std::string logEscaped(const std::string& text);
// The log bytes of one line received and of one reply sent.
std::string logReceived(const std::string& line);
std::string logSent(const std::string& reply);
// Whether line (with its CR LF) is a connection timestamp: weekday, month,
// day with a leading zero, time and year.
bool isTimestampLine(const std::string& line);
// The log cut into its lines, each with its line end.
std::vector<std::string> logLines(const std::string& log);
// The traffic of each connection of a log whose sessions ran one after
// another: what follows each timestamp line and its empty line. A log that
// is not built that way fails the test.
std::vector<std::string> logSessions(const std::string& log);

// A full session as the tests of the programs in their Debian setting run
// it: bob (password "secret") logs in, STAT, RETR 1, QUIT.
// Gives bob a mailbox in the setup, holding `message` unless it is empty.
void addSessionUser(MailSetup& setup, const std::string& message);
// The bytes the client sends.
std::string fullSessionInput();
// What a server sends when `message` is the only message in the mailbox:
// POP3 replies and nothing else.
std::string fullSessionOutput(const std::string& message);
// The session against 127.0.0.1:port; every byte the server sent until it
// closed the connection ("" when nothing listens there).
std::string fullSessionOnPort(int port);

// A stand-in for the system log: a datagram socket that programs started
// through it reach as /dev/log, in a mount namespace of their own, so the
// machine's log is never touched (root only). A thread reads it all the
// time, since a full datagram queue would block every program that logs.
class SyslogCatcher {
public:
    explicit SyslogCatcher(const std::string& directory);
    ~SyslogCatcher();
    SyslogCatcher(const SyslogCatcher&) = delete;
    SyslogCatcher& operator=(const SyslogCatcher&) = delete;
    // Starts program so that it and its children log here. Where no private
    // /dev/log can be made (a chroot whose root is no mount point), the
    // program starts as it is and nothing arrives here: see available().
    Process start(const std::string& program, Process::Options options) const;
    bool available() const;
    // Waits until `count` messages hold `text`; false when the deadline passed.
    bool waitFor(const std::string& text, int count = 1, std::chrono::milliseconds deadline = defaultDeadline);
    // Every message so far, as sent ("<priority>timestamp ident[pid]: text").
    std::vector<std::string> messages();

private:
    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::atomic<bool> stop_ { false };
    std::thread reader_;
};

// A mount in the private mount namespace (enterPrivateMounts), undone when
// it goes, before the directory under it is removed.
class Mount {
public:
    Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
          const char* options = nullptr);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string target_;
    bool mounted_ = false;
};

// A mailbox directory, parent/fs/bob, that makes a delivery fail in the
// ways asked for: on a tmpfs of its own (with these options), with that
// tmpfs's inodes used up beside it, or bound read-only onto itself. Only
// inside enterPrivateMounts(); the mounts go with the object.
class FaultyMailbox {
public:
    FaultyMailbox(const std::string& parent, const char* tmpfsOptions, bool useUpInodes, bool readOnly);
    const std::string& path() const { return box_; }
    // Whether every fault asked for is in place; error() says what is not.
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    // What failed; empty when all is in place.
    std::string arrange(const std::string& fs, const char* tmpfsOptions, bool useUpInodes, bool readOnly);
    std::string box_;
    std::string error_;
    std::unique_ptr<Mount> tmpfs_;
    std::unique_ptr<Mount> bound_;
};

// Moves the calling thread into a network namespace of its own with the
// loopback interface up (root only); false when that is not allowed.
bool enterPrivateNetwork();

// Moves the calling thread into a mount namespace of its own whose mounts
// reach no other namespace (root only); false when that is not allowed.
// Programs it starts afterwards see its mounts.
bool enterPrivateMounts();

// The highest resident memory of a process so far, in KiB; -1 when it is
// gone.
long peakResidentKb(pid_t pid);

// In the calling thread's private network (after enterPrivateNetwork):
// client addresses that are not the host's loopback, on a veth pair of its
// own: 192.0.2.2 to 192.0.2.9 and 198.51.100.2 to 198.51.100.9; and every
// address of 198.18.0.0/15, routed locally, for tests that need thousands.
// False when the addresses cannot be made.
bool addClientAddresses();
// Connects to 127.0.0.1:port from the source address; -1 on failure.
int connectFrom(const std::string& source, int port);

// A loopback TCP port that nothing listens on at the moment.
int freePort();

// Polls condition until it holds or the deadline passes; whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = defaultDeadline);

// Connects to 127.0.0.1:port, retrying until the deadline; -1 on failure.
// A receiveBuffer (bytes) caps the kernel's buffer for what the server sends.
int connectLoopback(int port, std::chrono::milliseconds deadline = defaultDeadline, int receiveBuffer = 0);

} // namespace testing_support

/*
 * Provides helpers for the integration tests: paths to built programs and packaging templates,
 * file and directory utilities, temporary directories, a mail setup with its user file, child
 * processes, socket clients, expected POP3 transcripts and log formats, a system-log catcher, and
 * namespace, mount and address setup. Process is the central piece. It forks and execs with its
 * standard streams on pipes, writes the input from a detached thread, and collects output through
 * non-blocking drains that run both when output is read and while wait() polls waitpid. Client
 * buffers socket reads, and until(), line() and rest() take bytes out of that buffer.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#if !defined(QUERN_BIN_DIR) || !defined(QUERN_BUILD_DIR) || !defined(QUERN_SOURCE_DIR)
#error "QUERN_BIN_DIR, QUERN_BUILD_DIR and QUERN_SOURCE_DIR must name the build's directories"
#endif

namespace testing_support {

namespace {

// Clamped at zero so poll() gets no negative timeout once the deadline has passed; zero makes poll
// return at once.
int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Needed by drain(), whose read loops end on EAGAIN rather than blocking on a pipe that still has
// a writer.
void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

std::string programPath(const std::string& name)
{
    return std::string(QUERN_BIN_DIR) + "/" + name;
}

// Copies the built program once per name into a process-wide temporary directory opened to 0755,
// so a program started under another uid can reach and execute it. Later calls return the existing
// copy even if the build output has changed since. The mutex serialises concurrent first calls.
std::string programPathForAnyUser(const std::string& name)
{
    static TempDir copies;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::string copy = copies / name;
    // exists() uses lstat, so any entry at the path, even a dangling symlink, counts as already
    // copied.
    if (!exists(copy)) {
        ::chmod(copies.path().c_str(), 0755);
        std::filesystem::copy_file(programPath(name), copy);
        ::chmod(copy.c_str(), 0755);
    }
    return copy;
}

std::string packagingPath(const std::string& relative)
{
    return std::string(QUERN_BUILD_DIR) + "/packaging/" + relative;
}

// Each replacement is applied to the text the earlier ones produced. Every occurrence is replaced,
// and each search resumes after the inserted text, so a replacement that contains its own pattern
// is not rewritten again. For example, "user = X" becomes "user = nobody".
std::string adaptTemplate(const std::string& relative,
                          const std::vector<std::pair<std::string, std::string>>& replacements)
{
    std::string text = readFile(packagingPath(relative));
    // readFile() returns "" for a file it cannot open, so an empty template is treated as a
    // missing one.
    if (text.empty())
        throw std::runtime_error("no template " + packagingPath(relative));
    for (const auto& [from, to] : replacements) {
        size_t at = text.find(from);
        if (at == std::string::npos)
            throw std::runtime_error(relative + " does not hold \"" + from + "\"");
        // A pattern that never occurs throws, so a change to a template cannot silently leave a
        // line unadapted.
        for (; at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

// Returns "" when the file cannot be opened, because streaming an empty buffer yields no
// characters.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates any existing file and throws when opening or writing fails.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Returns an empty list when the directory cannot be opened. The names are sorted so callers get a
// stable order.
std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TempDir::TempDir()
{
    // mkdtemp rewrites the X's in this buffer and creates the directory with mode 0700.
    char name[] = "/tmp/quern-test-XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

MailSetup::MailSetup()
{
    ::mkdir(etc().c_str(), 0755);
}

std::string MailSetup::makeMailbox(const std::string& name)
{
    std::string path = root_ / name;
    ::mkdir(path.c_str(), 0755);
    return path;
}

// Every LF becomes CRLF, so "a b\n" is written as "a b\r\n"; an input that already ends in CRLF
// gets a doubled CR.
void MailSetup::writeUsers(const std::string& lines)
{
    std::string crlf;
    for (char c : lines) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    writeFile(etc() + "/mailaddr", crlf);
}

// The whole file is rewritten each time from the accumulated lines, one line per user as "name
// mailbox password". Adding the same name twice leaves two lines.
std::string MailSetup::addUser(const std::string& name, const std::string& password)
{
    std::string box = makeMailbox(name);
    users_ += name + " " + box + " " + password + "\n";
    writeUsers(users_);
    return box;
}

std::string MailSetup::log() const
{
    return readFile(logPath());
}

void MailSetup::handTo(const std::string& user)
{
    passwd* entry = ::getpwnam(user.c_str());
    if (!entry)
        throw std::runtime_error("no user " + user);
    handTo(entry->pw_uid, entry->pw_gid);
}

// lchown changes symlinks themselves instead of their targets, and every entry under root() gets
// the same owner as root() itself.
void MailSetup::handTo(uid_t uid, gid_t gid)
{
    ::chmod(root().c_str(), 0755);
    ::lchown(root().c_str(), uid, gid);
    for (const auto& file : std::filesystem::recursive_directory_iterator(root()))
        ::lchown(file.path().c_str(), uid, gid);
}

Process::Process(const std::string& program, const Options& options)
{
    int outPipe[2], errPipe[2], inPipe[2];
    // The pipes are close-on-exec, so the parent's ends never reach the program. The dup2 copies
    // onto 0–2 in the child drop that flag and do survive execve.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> envText;
    // The child sees only this PATH and options.env; nothing of the test's own environment is
    // passed on.
    envText.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    for (const auto& [key, value] : options.env)
        envText.push_back(key + "=" + value);
    // argv[0] is the program path itself.
    std::vector<char*> argv { const_cast<char*>(program.c_str()) };
    for (const std::string& arg : options.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Park every source above the targets first, so no dup2 clobbers one.
        std::map<int, int> parked;
        for (const auto& [child, parent] : options.fds)
            parked[child] = ::fcntl(parent, F_DUPFD, 100);
        // Standard streams go to the pipes only when the caller has not mapped that descriptor.
        if (!options.fds.count(0))
            ::dup2(inPipe[0], 0);
        if (!options.fds.count(1))
            ::dup2(outPipe[1], 1);
        if (!options.fds.count(2))
            ::dup2(errPipe[1], 2);
        for (const auto& [child, source] : parked)
            ::dup2(source, child);
        // Closing everything above the highest target also closes the parked copies at 100 and
        // above. The loop after it closes the gaps between 3 and the highest target.
        int highest = 2;
        for (const auto& entry : options.fds)
            highest = std::max(highest, entry.first);
        ::close_range(static_cast<unsigned>(highest + 1), ~0U, 0);
        for (int fd = 3; fd <= highest; ++fd)
            if (!options.fds.count(fd))
                ::close(fd);
        for (const auto& [resource, value] : options.limits) {
            // The soft and hard limits are both set to the same value.
            rlimit limit { value, value };
            ::setrlimit(resource, &limit);
        }
        if (options.newSession)
            ::setsid();
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(inPipe[0]);
    // The child's write ends were closed above, so EOF shows once the program and anything it
    // passed them to have closed their copies.
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    setNonBlocking(outFd_);
    setNonBlocking(errFd_);
    // Standard input is written from a thread of its own, so a child that
    // reads slowly never blocks the test.
    std::thread([fd = inPipe[1], input = options.input] {
        ::signal(SIGPIPE, SIG_IGN);
        // The thread owns its copy of the input and the write end. It stops on the first error,
        // for example EPIPE when the child exits without reading, and it always closes the
        // descriptor so the child sees EOF. An empty input is closed at once.
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }).detach();
}

Process::~Process()
{
    // Only a child that has not been reaped is killed, which also covers one that wait() gave up
    // on after its deadline.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0)
        ::close(outFd_);
    if (errFd_ >= 0)
        ::close(errFd_);
}

// The moved-from object keeps pid -1 and closed descriptors, so its destructor neither kills nor
// closes anything.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), outFd_(std::exchange(other.outFd_, -1)),
      errFd_(std::exchange(other.errFd_, -1)), status_(other.status_), out_(std::move(other.out_)),
      err_(std::move(other.err_))
{
}

// Reads both pipes until EAGAIN or EOF. With block set it repeats every 2 ms for up to 2 seconds
// while any pipe still reports EAGAIN, which catches output from descendants that still hold the
// write end after the child has exited.
void Process::drain(bool block)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(block ? 2000 : 0);
    for (;;) {
        bool open = false;
        for (auto [fd, text] : { std::pair { outFd_, &out_ }, std::pair { errFd_, &err_ } }) {
            if (fd < 0)
                continue;
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
                text->append(chunk, static_cast<size_t>(n));
            // Zero is EOF; a negative result, usually EAGAIN, means the pipe may still produce
            // data.
            if (n != 0)
                open = true; // EAGAIN: a writer may still hold it
        }
        if (!block || !open || Clock::now() >= deadline)
            return;
        ::usleep(2000);
    }
}

// Output is drained between polls so a child that fills a pipe cannot stall on it. On timeout it
// returns -1 without reaping, and once reaped every call returns the cached status.
int Process::wait(std::chrono::milliseconds deadline)
{
    auto until = Clock::now() + deadline;
    while (status_ < 0) {
        drain(false);
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A normal exit gives its code, and a signal gives 128 plus its number, so SIGTERM
            // (15) yields 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            drain(true);
            break;
        }
        if (Clock::now() >= until)
            return -1;
        ::usleep(2000);
    }
    return status_;
}

// Reaps the child if it has exited, so a later wait() returns the stored status at once.
bool Process::running()
{
    if (status_ >= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        drain(true);
        return false;
    }
    return true;
}

void Process::signal(int sig)
{
    // No signal is sent after reaping, so a pid the system has since reused is never signalled.
    if (status_ < 0)
        ::kill(pid_, sig);
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds deadline)
{
    return waitUntil([&] { return out().find(text) != std::string::npos; }, deadline);
}

// The returned reference stays valid, but later drains may append more output to it.
const std::string& Process::out()
{
    drain(false);
    return out_;
}

const std::string& Process::err()
{
    drain(false);
    return err_;
}

Process::Options withArgs(std::vector<std::string> args)
{
    Process::Options options;
    options.args = std::move(args);
    return options;
}

// For example, pid 12345 gives uid 52345; results always fall between 40000 and 59999.
uid_t testUid()
{
    // Below 65536, which user namespaces commonly map, and far above the
    // system accounts and the first user accounts.
    return static_cast<uid_t>(40000 + ::getpid() % 20000);
}

Process startAsUser(uid_t uid, const std::string& program, Process::Options options, const std::string& ambientCaps)
{
    std::string id = std::to_string(uid);
    // The group id is set to the same number as the uid, and supplementary groups are cleared.
    std::vector<std::string> args { "--reuid=" + id, "--regid=" + id, "--clear-groups" };
    // The capabilities are passed both as inheritable and as ambient; setpriv applies them before
    // running the copy.
    if (!ambientCaps.empty()) {
        args.push_back("--inh-caps=" + ambientCaps);
        args.push_back("--ambient-caps=" + ambientCaps);
    }
    args.push_back(programPathForAnyUser(program));
    // The setpriv options and the program path go in front of the caller's own arguments.
    options.args.insert(options.args.begin(), args.begin(), args.end());
    return Process("/usr/bin/setpriv", options);
}

Process startDaemon(const MailSetup& setup, const std::map<int, unsigned long>& limits,
                    const std::map<std::string, std::string>& env)
{
    Process::Options options;
    options.env = env;
    // ETC always points at this setup and overrides any caller value, while a caller-given
    // QUERN_LOGIN_DELAY is kept.
    options.env["ETC"] = setup.etc();
    options.env.try_emplace("QUERN_LOGIN_DELAY", "0");
    options.limits = limits;
    return Process(programPath("quernd"), options);
}

// Counts occurrences that do not overlap: countOf("aaaa", "aa") is 2.
int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

Client::~Client()
{
    close();
}

Client::Client(Client&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_))
{
    other.fd_ = -1;
}

void Client::shutdownWrite()
{
    ::shutdown(fd_, SHUT_WR);
}

// Safe to call again, because the descriptor is reset to -1 after closing.
void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Client::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Any error ends
        // the send silently, possibly after part of the bytes.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Waits up to defaultDeadline for one read. It returns false on timeout, EOF or error, and the
// caller cannot tell these apart.
bool Client::fill()
{
    auto deadline = Clock::now() + defaultDeadline;
    pollfd p { fd_, POLLIN, 0 };
    if (::poll(&p, 1, msLeft(deadline)) <= 0)
        return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::string Client::until(const std::string& terminator)
{
    size_t searched = 0;
    for (;;) {
        // Rescanning starts one terminator length before the old end, so a terminator split across
        // two reads is still found. For example, with a buffered "+OK\r" (searched 4), the next
        // search starts at 2 and finds "\r\n" at 3.
        size_t at = buffer_.find(terminator, searched > terminator.size() ? searched - terminator.size() : 0);
        if (at != std::string::npos) {
            std::string text = buffer_.substr(0, at + terminator.size());
            buffer_.erase(0, at + terminator.size());
            return text;
        }
        searched = buffer_.size();
        // On EOF or timeout it returns everything buffered, which may lack the terminator or be
        // "".
        if (!fill()) {
            std::string text;
            text.swap(buffer_);
            return text;
        }
    }
}

std::string Client::line()
{
    return until("\r\n");
}

std::string Client::command(const std::string& text)
{
    send(text + "\r\n");
    return line();
}

// Reads until the peer closes or a read times out, then returns and clears the whole buffer.
std::string Client::rest()
{
    while (fill()) {
    }
    std::string text;
    text.swap(buffer_);
    return text;
}

Session startSession(const std::string& program, const MailSetup& setup, int number,
                     std::map<std::string, std::string> env, const std::string& argument)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    Process::Options options;
    // The program is told the number of the descriptor it was given, unless the caller passes an
    // argument of its own.
    options.args = { argument.empty() ? std::to_string(number) : argument };
    // emplace and try_emplace keep any ETC or QUERN_LOGIN_DELAY the caller already set.
    env.emplace("ETC", setup.etc());
    env.try_emplace("QUERN_LOGIN_DELAY", "0");
    options.env = env;
    options.fds[number] = pair[1];
    // The child end is closed in the parent after the fork, so the client sees EOF when the
    // program closes the connection.
    Session session { Client(pair[0]), Process(programPath(program), options) };
    ::close(pair[1]);
    return session;
}

SessionRun runSession(const std::string& program, const MailSetup& setup, const std::string& input,
                      std::map<std::string, std::string> env)
{
    // The connection is descriptor 3. Shutting down the write side after the input tells the
    // server that no further commands follow.
    Session s = startSession(program, setup, 3, std::move(env));
    s.client.send(input);
    s.client.shutdownWrite();
    SessionRun run;
    run.transcript = s.client.rest();
    run.status = s.process.wait();
    run.out = s.process.out();
    run.err = s.process.err();
    return run;
}

std::string greetingLine()
{
    return "+OK " + hostName() + " POP server is ready\r\n";
}

std::string quitLine()
{
    return "+OK " + hostName() + " close connection\r\n";
}

std::string hostName()
{
    // Computed once per process as the canonical name for the local host, cut to 63 characters,
    // and "" when either lookup fails.
    static const std::string name = [] {
        char local[256] = {};
        // One byte is kept back so the name always stays zero-terminated.
        if (::gethostname(local, sizeof local - 1) != 0)
            return std::string();
        addrinfo hints {};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (::getaddrinfo(local, nullptr, &hints, &found) != 0)
            return std::string();
        std::string canonical = found && found->ai_canonname ? found->ai_canonname : "";
        ::freeaddrinfo(found);
        return canonical.substr(0, 63);
    }();
    return name;
}

// Every LF becomes CRLF, the line ending used in mail files on disk.
std::string onDisk(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string logEscaped(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Printable ASCII and tab are kept. A backslash is kept unless an x follows it, so input
        // that already reads like an escape cannot pass for one: a backslash followed by x41 is
        // written as \x5C and then x41.
        bool plain = (c >= 0x20 && c < 0x7f && c != '\\') || c == '\t' ||
                     (c == '\\' && (i + 1 == text.size() || text[i + 1] != 'x'));
        // A well-formed UTF-8 character from U+00A0 on stays as it is.
        size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (!plain && length > 0 && i + length <= text.size()) {
            unsigned long point = c & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
            bool wellFormed = true;
            for (size_t k = 1; k < length; ++k) {
                unsigned char next = static_cast<unsigned char>(text[i + k]);
                wellFormed = wellFormed && (next & 0xc0) == 0x80;
                point = point << 6 | (next & 0x3f);
            }
            // Indexed by length. The 2-byte minimum of 0xA0 escapes U+0080–U+009F, and the others
            // reject overlong forms. C3 A9 decodes to 0xE9 and is kept, while C2 80 decodes to
            // 0x80 and becomes \xC2\x80.
            const unsigned long smallest[] = { 0, 0, 0xa0, 0x800, 0x10000 };
            if (wellFormed && point >= smallest[length] && point <= 0x10ffff && (point < 0xd800 || point > 0xdfff)) {
                out += text.substr(i, length);
                i += length;
                continue;
            }
        }
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // Every other byte is written as \x and two uppercase hex digits, so a newline becomes
            // \x0A.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        ++i;
    }
    return out;
}

std::string logReceived(const std::string& line)
{
    return "S< " + logEscaped(line) + "\r\n";
}

std::string logSent(const std::string& reply)
{
    // Only the body is escaped, and the line ending goes through onDisk: "+OK\n" becomes "S> +OK"
    // followed by CRLF, and a reply without a line ending gets none.
    size_t end = reply.ends_with("\r\n") ? 2 : reply.ends_with("\n") ? 1 : 0;
    return "S> " + logEscaped(reply.substr(0, reply.size() - end)) + onDisk(reply.substr(reply.size() - end));
}

bool isTimestampLine(const std::string& line)
{
    // Matches weekday, month, two-digit day, 24-hour time and a four-digit year, then CRLF, with
    // nothing else on the line.
    static const std::regex pattern("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                    "(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] [0-9]{4}\r\n");
    return std::regex_match(line, pattern);
}

// Each line keeps its '\n'. A final line without one is kept as it is, and an empty log gives no
// lines.
std::vector<std::string> logLines(const std::string& log)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end + 1;
        lines.push_back(log.substr(start, end - start));
        start = end;
    }
    return lines;
}

// A timestamp line starts a new session, and the line after it is always skipped, whether or not
// it is the expected empty CRLF. Lines before the first timestamp are reported and left out of
// every session.
std::vector<std::string> logSessions(const std::string& log)
{
    std::vector<std::string> sessions;
    std::vector<std::string> lines = logLines(log);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (isTimestampLine(lines[i])) {
            if (i + 1 >= lines.size() || lines[i + 1] != "\r\n")
                ADD_FAILURE() << "no empty line after the timestamp " << lines[i];
            ++i;
            sessions.emplace_back();
        } else if (sessions.empty()) {
            ADD_FAILURE() << "log line before any timestamp: " << lines[i];
        } else {
            sessions.back() += lines[i];
        }
    }
    return sessions;
}

void addSessionUser(MailSetup& setup, const std::string& message)
{
    std::string box = setup.addUser("bob", "secret");
    // With an empty message the mailbox is left without any message file.
    if (!message.empty())
        writeFile(box + "/1.rcv", message);
}

std::string fullSessionInput()
{
    return "USER bob\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nQUIT\r\n";
}

std::string fullSessionOutput(const std::string& message)
{
    // The RETR byte count is message.size(); the 22-byte message "Subject: hi\r\n\r\nHello\r\n"
    // gives "+OK 22 bytes". STAT always expects exactly one message, and its reply ends with a
    // trailing space.
    return greetingLine() + "+OK bob. Enter password\r\n+OK Login in\r\n+OK 1 message(s) \r\n" + "+OK " +
           std::to_string(message.size()) + " bytes\r\n" + message + "\r\n.\r\n" + quitLine();
}

std::string fullSessionOnPort(int port)
{
    int fd = connectLoopback(port);
    // Returns "" when nothing listens before connectLoopback's deadline, or when the server closes
    // without sending anything.
    if (fd < 0)
        return "";
    Client client(fd);
    // All commands go out at once, and the read ends when the server closes after QUIT or a read
    // times out.
    client.send(fullSessionInput());
    return client.rest();
}

SyslogCatcher::SyslogCatcher(const std::string& directory) : path_(directory + "/log")
{
    // The socket is non-blocking and bound before any program starts, so no datagram sent through
    // the path is lost.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must fit in sun_path together with its terminating zero.
    if (fd_ < 0 || path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("cannot make a log socket at " + path_);
    std::strcpy(address.sun_path, path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind " + path_);
    // Programs that dropped root log here too.
    ::chmod(path_.c_str(), 0666);
    // The 20 ms poll timeout bounds how long the destructor waits for stop_ to be seen. Each
    // datagram is stored whole up to 8192 bytes, and recv cuts off any longer one.
    reader_ = std::thread([this] {
        char datagram[8192];
        while (!stop_) {
            pollfd p { fd_, POLLIN, 0 };
            if (::poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = ::recv(fd_, datagram, sizeof datagram, 0);
            if (n >= 0) {
                std::lock_guard lock(mutex_);
                messages_.emplace_back(datagram, static_cast<size_t>(n));
            }
        }
    });
}

SyslogCatcher::~SyslogCatcher()
{
    // The thread is joined before the socket is closed, so it never polls a closed descriptor; the
    // socket file is then removed.
    stop_ = true;
    reader_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
}

bool SyslogCatcher::available() const
{
    // The wrapper needs a mount namespace whose mounts stay private.
    static const bool possible = [] {
        Process::Options options;
        options.args = { "--mount", "--propagation", "private", "/bin/true" };
        Process probe("/usr/bin/unshare", options);
        return probe.wait() == 0;
    }();
    return possible;
}

Process SyslogCatcher::start(const std::string& program, Process::Options options) const
{
    // Without private mounts the program runs directly, and its system-log messages are not
    // caught.
    if (!available())
        return Process(program, options);
    std::string wrapper = std::string(QUERN_SOURCE_DIR) + "/tests/support/with_syslog.sh";
    // The shell runs the wrapper with the socket path and the program ahead of the program's own
    // arguments.
    options.args.insert(options.args.begin(), { wrapper, path_, program });
    return Process("/bin/sh", options);
}

std::vector<std::string> SyslogCatcher::messages()
{
    std::lock_guard lock(mutex_);
    return messages_;
}

// True once at least count caught messages contain the text.
bool SyslogCatcher::waitFor(const std::string& text, int count, std::chrono::milliseconds deadline)
{
    return waitUntil(
        [&] {
            std::vector<std::string> now = messages();
            return std::count_if(now.begin(), now.end(), [&](const std::string& message) {
                       return message.find(text) != std::string::npos;
                   }) >= count;
        },
        deadline);
}

bool enterPrivateNetwork()
{
    // A new network namespace has only a loopback interface that is down, so its flags are read
    // and IFF_UP is added.
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request {};
    std::strcpy(request.ifr_name, "lo");
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// VmHWM is the peak resident size in kB; -1 when the process or the field is missing.
long peakResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (status >> key)
        if (key == "VmHWM:" && status >> value)
            break;
    return value;
}

bool addClientAddresses()
{
    std::vector<std::vector<std::string>> commands = {
        { "link", "add", "quern0", "type", "veth", "peer", "name", "quern1" },
        { "addr", "add", "192.0.2.1/24", "dev", "quern0" },
        { "addr", "add", "198.51.100.1/24", "dev", "quern0" },
        { "link", "set", "quern0", "up" },
        { "link", "set", "quern1", "up" },
        { "route", "add", "local", "198.18.0.0/15", "dev", "lo" },
    };
    for (int i = 2; i <= 9; ++i) {
        for (const char* network : { "192.0.2.", "198.51.100." })
            commands.push_back({ "addr", "add", network + std::to_string(i) + "/24", "dev", "quern1" });
    }
    // Stops at the first ip command that fails, leaving the earlier changes in place.
    for (const auto& command : commands) {
        Process ip("/usr/sbin/ip", withArgs(command));
        if (ip.wait() != 0)
            return false;
    }
    return true;
}

int connectFrom(const std::string& source, int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The source port stays 0, so the kernel picks one. The source must be a local address, such
    // as one from addClientAddresses(). Any failure closes the socket and gives -1.
    if (fd < 0 || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

Mount::Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
             const char* options)
    : target_(target)
{
    // Failure is only recorded, not thrown; mounted() reports it.
    mounted_ = ::mount(source.c_str(), target.c_str(), type, flags, options) == 0;
}

Mount::~Mount()
{
    // MNT_DETACH lets the unmount succeed even while something still uses the mount.
    if (mounted_)
        ::umount2(target_.c_str(), MNT_DETACH);
}

FaultyMailbox::FaultyMailbox(const std::string& parent, const char* tmpfsOptions, bool useUpInodes, bool readOnly)
    : box_(parent + "/fs/bob")
{
    // error_ is "" on success, and otherwise names the step that failed with its errno text.
    error_ = arrange(parent + "/fs", tmpfsOptions, useUpInodes, readOnly);
}

std::string FaultyMailbox::arrange(const std::string& fs, const char* tmpfsOptions, bool useUpInodes, bool readOnly)
{
    // Reads errno, so it must be called right after the failing call.
    auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    if (::mkdir(fs.c_str(), 0700) != 0)
        return failed("mkdir " + fs);
    if (tmpfsOptions) {
        tmpfs_ = std::make_unique<Mount>("quern-test", fs, "tmpfs", 0, tmpfsOptions);
        if (!tmpfs_->mounted())
            return failed("tmpfs on " + fs);
    }
    // The mailbox is made before the inodes are used up, so it still exists afterwards.
    if (::mkdir(box_.c_str(), 0700) != 0)
        return failed("mkdir " + box_);
    if (useUpInodes) {
        const std::string fill = fs + "/fill";
        if (::mkdir(fill.c_str(), 0700) != 0)
            return failed("mkdir " + fill);
        // Files are created until ENOSPC. This only works on a file system with few inodes, such
        // as tmpfs given a small inode count, because 100 files without ENOSPC is an error.
        for (int made = 0;; ++made) {
            if (made == 100)
                return "inodes not used up after 100 files";
            int fd = ::open((fill + "/" + std::to_string(made)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno != ENOSPC)
                    return failed("using up inodes");
                break;
            }
            ::close(fd);
        }
    }
    if (readOnly) {
        // A bind mount ignores MS_RDONLY when it is first made, so the mailbox is bound onto
        // itself and then remounted read-only.
        bound_ = std::make_unique<Mount>(box_, box_, nullptr, MS_BIND);
        if (!bound_->mounted() ||
            ::mount(nullptr, box_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return failed("read-only bind of " + box_);
    }
    return "";
}

bool enterPrivateMounts()
{
    // Making all mounts recursively private keeps the mounts a test makes from reaching the
    // outside namespace.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // Port 0 lets the kernel choose a port, which is read back and released. -1 means the bind or
    // the query failed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    auto until = Clock::now() + deadline;
    // The condition is checked before the deadline, so it runs at least once even with a zero
    // deadline, and a true result returns without delay.
    while (!condition()) {
        if (Clock::now() >= until)
            return false;
        ::usleep(2000);
    }
    return true;
}

int connectLoopback(int port, std::chrono::milliseconds deadline, int receiveBuffer)
{
    auto until = Clock::now() + deadline;
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_RCVBUF is set before connect, since the receive window is agreed during the
        // handshake.
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Failed attempts are retried every 10 ms because the server may not be listening yet; -1
        // once the deadline passes.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        if (Clock::now() >= until)
            return -1;
        ::usleep(10000);
    }
}

} // namespace testing_support

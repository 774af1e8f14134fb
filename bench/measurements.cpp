/*
 * Runs the benchmark's measurements against a POP3 target: full-session throughput, RETR speed,
 * LIST latency, memory per idle connection, guess rate, delivery rates, and loopback and store
 * ceilings. MailboxAnswers computes the expected replies once from the dialect and the message
 * set. login, retrieve and quit then compare every received byte against them through PopClient.
 * Timed loops run on threads that share a stop flag, a counter and the first failure. Each
 * delivery measurement takes a snapshot of the mailbox's files before it starts and hands that
 * snapshot to checkDelivered afterwards.
 */
#include "measurements.h"

#include "pop_client.h"
#include "store/message_writer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace bench {

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns when PASS was sent.
Clock::time_point login(PopClient& client, const Target& target)
{
    // target.dialect must be non-null.
    const Dialect& d = *target.dialect;
    client.expectLine(d.greeting, "greeting");
    client.expectNothingPending("greeting");
    client.send("USER " + target.user + "\r\n");
    client.expectLine(d.userReply(target.user), "USER");
    // The time is taken before PASS is sent, so firstListMs can include any work the server does
    // at login.
    Clock::time_point pass = Clock::now();
    client.send("PASS " + target.password + "\r\n");
    client.expectLine(d.passReply, "PASS");
    client.expectNothingPending("PASS");
    return pass;
}

void quit(PopClient& client, const Target& target)
{
    client.send("QUIT\r\n");
    client.expectLine(target.dialect->quitReply, "QUIT");
    client.expectClosed("QUIT");
}

// RETR n: the answer's own first content line names the message, which
// must be one this session has not been sent yet; then every byte of the
// answer must be that message's.
void retrieve(PopClient& client, const MailboxAnswers& answers, int n, std::vector<bool>& seen)
{
    std::string command = "RETR " + std::to_string(n);
    client.send(command + "\r\n");
    std::string head = client.line("RETR");
    if (head.compare(0, 3, "+OK") != 0)
        throw CheckFailed(command + ": refused: " + excerpt(head, 0));
    // The message is identified by its first content line, not by n, because a server may number
    // messages in any order. seen rejects any message sent twice in one session.
    std::string first = client.line("RETR");
    int id = messageIdOf(first);
    if (id < 1 || static_cast<size_t>(id) > answers.messages.size() || seen[static_cast<size_t>(id - 1)])
        throw CheckFailed(command + ": not a message of the mailbox, or one sent twice: " + excerpt(first, 0));
    size_t index = static_cast<size_t>(id - 1);
    seen[index] = true;
    // The expected head is looked up by the message's id.
    if (head != answers.retrHead[index])
        throw CheckFailed(command + ": expected " + excerpt(answers.retrHead[index], 0) + ", got " + excerpt(head, 0));
    std::string_view content = answers.retrContent[index];
    // The line already read must begin the expected content. expect then takes exactly the
    // remainder, terminator included.
    if (content.compare(0, first.size(), first) != 0)
        throw CheckFailed(command + ": expected " + excerpt(content, 0) + ", got " + excerpt(first, 0));
    client.expect(content.substr(first.size()), command.c_str());
    client.expectNothingPending(command.c_str());
}

void oneSession(const Target& target, const MailboxAnswers& answers)
{
    PopClient client(target.port);
    login(client, target);
    client.send("STAT\r\n");
    client.expect(answers.stat, "STAT");
    client.expectNothingPending("STAT");
    client.send("LIST\r\n");
    client.expect(answers.list, "LIST");
    client.expectNothingPending("LIST");
    // seen is new for each session, so every session must receive each message exactly once.
    std::vector<bool> seen(answers.messages.size());
    for (size_t n = 1; n <= answers.messages.size(); ++n)
        retrieve(client, answers, static_cast<int>(n), seen);
    quit(client, target);
}

double pssKbOf(pid_t pid)
{
    // The Pss line reads like "Pss:  1234 kB"; stod takes the number and stops at the unit.
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 4, "Pss:") == 0)
            return std::stod(line.substr(4));
    // Also 0 when the file cannot be opened.
    return 0; // gone meanwhile
}

// The proportional set size of pid and all its descendants, in KB.
double treePssKb(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        throw std::runtime_error("cannot read /proc");
    while (const dirent* entry = ::readdir(proc.get())) {
        // Non-numeric entries of /proc give atoi 0 and are skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The command name in parentheses may hold spaces or ')', so parsing starts after the last
        // ')'. The fields after it are the state, then the parent pid.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, pid);
    }
    double total = 0;
    // The whole process table is mapped parent to children once and then walked from root. A
    // process that exits in the meantime adds 0.
    std::vector<pid_t> todo { root };
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        total += pssKbOf(pid);
        auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it)
            todo.push_back(it->second);
    }
    return total;
}

// Names of the message files (regular, not hidden) in a directory.
// Runs command with input on standard input and output discarded; its exit
// status must be 0 within the reply deadline.
void runDelivery(const std::vector<std::string>& command, const std::string& input)
{
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so command[0] must be a path. input is a file name, opened
    // as standard input.
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(error));
    // A pidfd becomes readable when the child exits. The child is killed if pidfd_open failed or
    // the deadline passes first, and waitpid then reaps it either way.
    UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd p { child.get(), POLLIN, 0 };
    if (!child.valid() || ::poll(&p, 1, static_cast<int>(replyDeadline.count() * 1000)) != 1)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A killed child does not count as exited, so a timeout ends as CheckFailed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw CheckFailed(command[0] + " failed (wait status " + std::to_string(status) + ")");
}

} // namespace

std::set<std::string> messageFiles(const std::string& directory)
{
    std::set<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir)
        throw std::runtime_error("cannot read " + directory);
    while (const dirent* entry = ::readdir(dir.get())) {
        struct stat st {};
        std::string path = directory + "/" + entry->d_name;
        // lstat means a symbolic link is not counted, even one pointing to a regular file.
        if (entry->d_name[0] != '.' && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.insert(entry->d_name);
    }
    return names;
}

void checkDelivered(const std::string& mailbox, const std::set<std::string>& before, long deliveries,
                    const std::string& expected, bool headersInFront)
{
    std::set<std::string> after = messageFiles(mailbox);
    std::vector<std::string> added;
    // Both sets are sorted, as set_difference requires, so added holds the names present only
    // afterwards.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    if (static_cast<long>(added.size()) != deliveries)
        throw CheckFailed(std::to_string(deliveries) + " deliveries but " + std::to_string(added.size()) +
                          " new message files in " + mailbox);
    for (const std::string& name : added) {
        std::string bytes = readWholeFile(mailbox + "/" + name);
        // Header lines a server puts in front end where the message starts.
        size_t front = bytes.size() >= expected.size() ? bytes.size() - expected.size() : 0;
        std::string_view added(bytes.data(), front);
        bool same = bytes.compare(front, std::string::npos, expected) == 0 &&
                    (front == 0 || (headersInFront && added.back() == '\n' &&
                                    added.find("\n\n") == std::string_view::npos &&
                                    added.find("\n\r\n") == std::string_view::npos));
        if (!same)
            throw CheckFailed("delivered file " + name + " differs from the message: " + excerpt(bytes, 0));
    }
}

MailboxAnswers::MailboxAnswers(const Dialect& dialect, const MessageSet& set) : messages(set)
{
    size_t total = 0;
    for (const Message& m : set)
        total += m.bytes.size();
    // STAT and the LIST head get the total size of all messages.
    stat = dialect.stat(set.size(), total);
    list = dialect.listHead(set.size(), total);
    // Every message of a set has the same size, so the list does not depend
    // on the order in which a server numbers them.
    for (size_t n = 1; n <= set.size(); ++n) {
        // Ids must run 1 to n in order and all sizes must be equal; otherwise the constructor
        // throws.
        if (set[n - 1].id != static_cast<int>(n) || set[n - 1].bytes.size() != set[0].bytes.size())
            throw std::runtime_error("a message set holds messages 1 to n of one size");
        list += dialect.listLine(n, set[n - 1].bytes.size());
    }
    list += ".\r\n";
    for (const Message& m : set) {
        retrHead.push_back(dialect.retrHead(m.bytes.size()));
        // messages refers to set, so set must outlive these answers.
        retrContent.push_back(retrievedContent(dialect, m.bytes));
    }
}

double sessionsPerSecond(const Target& target, const MailboxAnswers& answers, int clients, double seconds)
{
    std::atomic<bool> stop { false };
    std::atomic<long> done { 0 };
    std::mutex failureLock;
    std::string failure;
    Clock::time_point start = Clock::now();
    // A session started before end runs to completion, so the rate divides by the time measured
    // after the joins.
    Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            try {
                while (!stop && Clock::now() < end) {
                    oneSession(target, answers);
                    ++done;
                }
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> hold(failureLock);
                if (failure.empty())
                    failure = e.what();
                stop = true;
            }
        });
    for (std::thread& t : threads)
        t.join();
    if (!failure.empty())
        throw CheckFailed(failure);
    return static_cast<double>(done) / secondsSince(start);
}

double retrieveRate(const Target& target, const MailboxAnswers& answers, int repeat)
{
    PopClient client(target.port);
    login(client, target);
    double elapsed = 0;
    for (int i = 0; i < repeat; ++i) {
        // RETR 1 is repeated in the same session, so seen is cleared each time.
        std::vector<bool> seen(answers.messages.size());
        Clock::time_point start = Clock::now();
        retrieve(client, answers, 1, seen);
        elapsed += secondsSince(start);
    }
    quit(client, target);
    // Only time spent inside retrieve counts. Example: a 1,000,000-byte message, repeat 10 and 0.5
    // s in total give 20 MB/s.
    return static_cast<double>(answers.messages[0].bytes.size()) * repeat / elapsed / 1e6;
}

ListTimes firstListMs(const Target& target, const MailboxAnswers& answers)
{
    PopClient client(target.port);
    Clock::time_point pass = login(client, target);
    Clock::time_point start = Clock::now();
    client.send("LIST\r\n");
    client.expect(answers.list, "LIST");
    // Both times stop as soon as LIST's answer is read, before the check for extra bytes and QUIT.
    ListTimes times { secondsSince(start) * 1000, secondsSince(pass) * 1000 };
    client.expectNothingPending("LIST");
    quit(client, target);
    return times;
}

double idleConnectionPss(const Target& target, pid_t serverPid, int connections)
{
    // The first snapshot comes before any connection. clients keeps every connection open until
    // return, so all are open at the second snapshot.
    double before = treePssKb(serverPid);
    std::vector<PopClient> clients;
    clients.reserve(static_cast<size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back(target.port);
        clients.back().expectLine(target.dialect->greeting, "greeting");
    }
    // Let processes forked for the connections finish starting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double after = treePssKb(serverPid);
    // connections must be above zero.
    return (after - before) / connections;
}

double guessesPerMinute(const Target& target, int connections, double seconds)
{
    useOneSourceAddress();
    std::atomic<long> guesses { 0 };
    std::atomic<bool> taken { false };
    Clock::time_point start = Clock::now();
    auto guesser = [&] {
        while (secondsSince(start) < seconds && !taken) {
            try {
                PopClient client(target.port);
                client.expectLine(target.dialect->greeting, "greeting");
                while (secondsSince(start) < seconds) {
                    // USER and PASS go in one write. The USER reply is read but not checked; only
                    // the PASS reply decides.
                    client.send("USER " + target.user + "\r\nPASS not-" + target.password + "\r\n");
                    client.line("USER");
                    std::string answer = client.line("PASS");
                    // Any PASS reply not starting with "-ERR" counts as the wrong password
                    // accepted, and taken stops every guesser.
                    if (answer.compare(0, 4, "-ERR") != 0) {
                        taken = true;
                        return;
                    }
                    // Answers that came after the time are not counted.
                    if (secondsSince(start) < seconds)
                        ++guesses;
                }
            } catch (const std::exception&) {
                // The server ended the connection after failures: a guesser
                // connects again.
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i)
        threads.emplace_back(guesser);
    for (std::thread& thread : threads)
        thread.join();
    if (taken)
        throw CheckFailed("a wrong password was taken");
    // Scaled by the requested seconds, not the elapsed time.
    return static_cast<double>(guesses) * 60 / seconds;
}

double deliveriesPerSecond(const std::vector<std::string>& command, const std::string& input,
                           const std::string& mailbox, const std::string& expected, double seconds)
{
    std::set<std::string> before = messageFiles(mailbox);
    long deliveries = 0;
    Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        runDelivery(command, input);
        ++deliveries;
    }
    double rate = static_cast<double>(deliveries) / secondsSince(start);
    checkDelivered(mailbox, before, deliveries, expected);
    return rate;
}

double rawLoopbackRate(size_t bytes, int repeat)
{
    std::string data = makeMessage("big", 1, bytes).bytes;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port lets the kernel choose a free one, which getsockname reads back.
    socklen_t length = sizeof address;
    if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("loopback listener: ") + std::strerror(errno));
    int port = ntohs(address.sin_port);
    double elapsed = 0;
    for (int i = 0; i < repeat; ++i) {
        // Each repeat accepts a fresh connection and sends at most 64 KiB per call. peer closes
        // when the thread ends, and that close is what expectClosed waits for.
        std::thread sender([&] {
            UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
            for (size_t sent = 0; peer.valid() && sent < data.size();) {
                size_t piece = std::min<size_t>(65536, data.size() - sent);
                // MSG_NOSIGNAL keeps a vanished receiver from raising SIGPIPE.
                ssize_t n = ::send(peer.get(), data.data() + sent, piece, MSG_NOSIGNAL);
                if (n <= 0 && errno != EINTR)
                    break;
                if (n > 0)
                    sent += static_cast<size_t>(n);
            }
        });
        Clock::time_point start = Clock::now();
        try {
            PopClient receiver(port);
            receiver.expect(data, "loopback");
            receiver.expectClosed("loopback");
        } catch (...) {
            // The sender is joined before rethrowing, because destroying a joinable std::thread
            // calls std::terminate.
            sender.join();
            throw;
        }
        elapsed += secondsSince(start);
        sender.join();
    }
    return static_cast<double>(data.size()) * repeat / elapsed / 1e6;
}

double inProcessDeliveries(const std::string& mailbox, const std::string& expected, double seconds)
{
    std::set<std::string> before = messageFiles(mailbox);
    long deliveries = 0;
    Clock::time_point start = Clock::now();
    // The pid, the start time and the delivery number make each published name unique across runs.
    std::string prefix = mailbox + "/" + std::to_string(::getpid()) + "-" +
                         std::to_string(start.time_since_epoch().count()) + "-";
    while (secondsSince(start) < seconds) {
        // The fixed hidden name can be reused because it is unlinked at the end of every
        // iteration; O_EXCL fails if it is still there.
        std::string hidden = mailbox + "/.ceiling";
        UniqueFd fd(::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        std::string published = prefix + std::to_string(deliveries) + ".rcv";
        if (!fd.valid() || ::write(fd.get(), expected.data(), expected.size()) != static_cast<ssize_t>(expected.size()) ||
            ::fsync(fd.get()) != 0 || ::link(hidden.c_str(), published.c_str()) != 0 || ::unlink(hidden.c_str()) != 0)
            throw std::runtime_error("in-process delivery: " + std::string(std::strerror(errno)));
        ++deliveries;
    }
    double rate = static_cast<double>(deliveries) / secondsSince(start);
    checkDelivered(mailbox, before, deliveries, expected);
    return rate;
}

double storeDeliveries(const std::string& mailbox, const std::string& expected, double seconds)
{
    std::set<std::string> before = messageFiles(mailbox);
    UniqueFd dir(::open(mailbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        throw std::runtime_error("store: cannot open " + mailbox + ": " + std::strerror(errno));
    long deliveries = 0;
    // next then follows the number in the last published name plus one.
    long next = 1; // as quernlmtp does, from the number after the last one published
    Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        MessageWriter writer;
        if (!writer.create(dir.get(), MessageWriter::anonymousFile) ||
            !writer.write(expected.data(), expected.size()) || !writer.publish(next) || !writer.syncDirectory())
            throw std::runtime_error("store: " + std::string(std::strerror(errno)));
        writer.keep();
        next = std::strtol(writer.publishedName(), nullptr, 10) + 1;
        ++deliveries;
    }
    double rate = static_cast<double>(deliveries) / secondsSince(start);
    checkDelivered(mailbox, before, deliveries, expected);
    return rate;
}

double handshakeToGreetingMs(const Target& target, int connections)
{
    std::vector<double> waits;
    for (int i = 0; i < connections; ++i) {
        PopClient client(target.port);
        client.expectLine(target.dialect->greeting, "greeting");
        client.expectNothingPending("greeting");
        waits.push_back(std::chrono::duration<double, std::milli>(client.handshakeToFirstLine()).count());
        // QUIT before login: servers word their answer differently then.
        client.send("QUIT\r\n");
        // Any "+OK" line is accepted here.
        client.expectLine("+OK*\r\n", "QUIT");
        client.expectClosed("QUIT");
    }
    std::sort(waits.begin(), waits.end());
    // The median, taking the upper middle for an even count. connections must be at least 1, or
    // waits is empty.
    return waits[waits.size() / 2];
}

void waitForGreeting(const Target& target)
{
    Clock::time_point deadline = Clock::now() + replyDeadline;
    for (;;) {
        try {
            PopClient client(target.port);
            client.expectLine(target.dialect->greeting, "greeting");
            return;
        } catch (const CheckFailed&) {
            throw;
        } catch (const std::exception&) {
            if (Clock::now() > deadline)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

} // namespace bench

// memory_pop_server: the benchmark's ceiling for a POP3 server. It holds
// every answer ready in memory (the mailboxes are the subdirectories of the
// message directory, one per user, any password), serves each connection
// on a thread of its own with a 64 KiB stack, and sends each answer with
// one send. It speaks the rfc1939 dialect that pop_load checks.
//
// With --tls it is the ceiling for POP3 over TLS on 995: the handshake
// first, then the same dialogue, with the certificate, key and TLS settings
// of quern's own TlsContext, over blocking OpenSSL calls.
//
//   memory_pop_server PORT MESSAGE_DIR [--tls CERTIFICATE KEY]
#include "dialects.h"
#include "messages.h"

#include "platform/tls_context.h"
#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One user's answers, built by answersFor before the accept loop starts and only read afterwards,
// so every session thread reads the same strings without copying them.
struct Mailbox {
    std::string stat;
    // The LIST head, one listLine per message and the closing ".\r\n", appended in that order by
    // answersFor.
    std::string list;
    std::vector<std::string> retr; // whole answers, message 1 first
};

// Keyed by the subdirectory's file name, so a USER argument must match a directory name exactly;
// main fills it before any thread exists.
std::map<std::string, Mailbox> mailboxes;
// Null unless --tls was given; session tests it to decide whether a connection starts with the TLS
// handshake.
std::unique_ptr<TlsContext> tls;

// One connection, plain or in TLS.
struct Connection {
    UniqueFd fd;
    SSL* ssl = nullptr;
    // The destructor body runs before the members are destroyed, so the SSL object is freed while
    // fd still holds the socket open; on a plain connection ssl is null and OpenSSL's SSL_free
    // does nothing with it.
    ~Connection() { SSL_free(ssl); }

    // With TLS, any failed read, a clean close included, comes back as -1; session ends on any
    // result of 0 or less, so it does not need to tell the two apart.
    ssize_t receive(char* buffer, size_t capacity)
    {
        if (!ssl)
            return ::recv(fd.get(), buffer, capacity, 0);
        size_t got = 0;
        return SSL_read_ex(ssl, buffer, capacity, &got) == 1 ? static_cast<ssize_t>(got) : -1;
    }
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE on the plain path; for writes made
    // inside OpenSSL, main ignores SIGPIPE for the whole process.
    ssize_t sendSome(const char* data, size_t length)
    {
        if (!ssl)
            return ::send(fd.get(), data, length, MSG_NOSIGNAL);
        size_t written = 0;
        return SSL_write_ex(ssl, data, length, &written) == 1 ? static_cast<ssize_t>(written) : -1;
    }
};

// Sums the message sizes first, because both STAT and the LIST head report the total. Messages are
// numbered from 1 in set order, and each RETR answer joins its head and its retrieved content once
// here, so a session can send it straight from the map.
Mailbox answersFor(const bench::MessageSet& messages)
{
    const bench::Dialect& d = bench::dialectNamed("rfc1939");
    Mailbox box;
    size_t total = 0;
    for (const bench::Message& m : messages)
        total += m.bytes.size();
    box.stat = d.stat(messages.size(), total);
    box.list = d.listHead(messages.size(), total);
    for (size_t n = 1; n <= messages.size(); ++n) {
        const std::string& bytes = messages[n - 1].bytes;
        box.list += d.listLine(n, bytes.size());
        box.retr.push_back(d.retrHead(bytes.size()) + bench::retrievedContent(d, bytes));
    }
    box.list += ".\r\n";
    return box;
}

// Loops because one send or SSL_write_ex may take fewer bytes than asked; an EINTR retries, while
// an error or a zero return reports failure and the session ends.
bool sendAnswer(Connection& connection, std::string_view answer)
{
    size_t sent = 0;
    while (sent < answer.size()) {
        ssize_t n = connection.sendSome(answer.data() + sent, answer.size() - sent);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The answer to one command line; scratch holds one that is made up here.
std::string_view answer(const char* line, const Mailbox*& box, bool& quit, std::string& scratch)
{
    // The widths leave room for the terminator: %7s fills at most 7 characters of word and %63s of
    // argument, so "RETRIEVE" is read as "RETRIEV" and gets the unknown-command answer; on an
    // empty line both stay empty.
    char word[8] = {};
    char argument[64] = {};
    std::sscanf(line, "%7s %63s", word, argument);
    std::string_view command = word;
    if (command == "USER") {
        // A new USER replaces any earlier choice, and an unknown name sets box back to null, so
        // later commands get "-ERR No user".
        auto it = mailboxes.find(argument);
        box = it == mailboxes.end() ? nullptr : &it->second;
        if (!box)
            return "-ERR Invalid user name\r\n";
        // scratch belongs to session, so the view returned here stays valid until the next call
        // overwrites it.
        scratch = std::string("+OK ") + argument + ". Enter password\r\n";
        return scratch;
    }
    // Any password is accepted once USER has named a mailbox, and PASS changes no state.
    if (command == "PASS")
        return box ? "+OK Login in\r\n" : "-ERR User unknown \r\n";
    if (command == "QUIT") {
        quit = true;
        return "+OK memory close connection\r\n";
    }
    // USER, PASS and QUIT are answered above, so they work before a user is chosen; every other
    // command needs one.
    if (!box)
        return "-ERR No user \r\n";
    if (command == "STAT")
        return box->stat;
    if (command == "LIST")
        return box->list;
    if (command == "RETR") {
        // atol gives 0 for a missing or non-numeric argument, and "-1" wraps to a huge size_t, so
        // both fail the range test; for example, "RETR 3" in a 10-message box returns retr[2].
        size_t n = static_cast<size_t>(std::atol(argument));
        if (n >= 1 && n <= box->retr.size())
            return box->retr[n - 1];
        return "-ERR no such message\r\n";
    }
    return "-ERR Unknown command \r\n";
}

// The thread receives the accepted descriptor cast through intptr_t, and Connection owns it from
// here, so every return closes the socket.
void* session(void* argument)
{
    Connection connection;
    connection.fd.reset(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
    int on = 1;
    ::setsockopt(connection.fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (tls) {
        // If the credentials or any step up to SSL_accept fails, the session returns and the
        // connection closes without a greeting.
        TlsCredentials credentials = tls->forConnection().credentials;
        connection.ssl = credentials ? SSL_new(credentials.get()) : nullptr;
        if (!connection.ssl || SSL_set_fd(connection.ssl, connection.fd.get()) != 1 || SSL_accept(connection.ssl) != 1)
            return nullptr;
    }
    if (!sendAnswer(connection, "+OK memory POP server is ready\r\n"))
        return nullptr;
    const Mailbox* box = nullptr;
    std::string scratch;
    char line[512];
    size_t length = 0;
    for (;;) {
        // One byte is kept free for the terminator written at line[length], so strchr can scan the
        // buffer as a C string.
        ssize_t n = connection.receive(line + length, sizeof line - 1 - length);
        if (n <= 0)
            return nullptr;
        length += static_cast<size_t>(n);
        line[length] = '\0';
        char* end;
        // Answers every complete line in the buffer, in order, so pipelined commands each get a
        // reply, and a partial line waits for the next receive. The CR before the LF stays in the
        // line, but %s stops at it.
        while ((end = std::strchr(line, '\n'))) {
            *end = '\0';
            bool quit = false;
            // quit is checked only after the send, so QUIT's "+OK" goes out first; with TLS, a
            // close notify follows before the return.
            if (!sendAnswer(connection, answer(line, box, quit, scratch)) || quit) {
                if (connection.ssl && quit)
                    SSL_shutdown(connection.ssl);
                return nullptr;
            }
            // Drops the handled line and its LF and moves the rest, terminator included: for
            // "STAT\r\nLI" (8 bytes), end is at index 5, length becomes 2 and "LI" moves to the
            // front.
            length -= static_cast<size_t>(end + 1 - line);
            std::memmove(line, end + 1, length + 1);
        }
        // 511 bytes arrived with no LF among them.
        if (length == sizeof line - 1)
            return nullptr; // a line too long for any command here
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Accepts exactly two arguments, or five with "--tls" as the third.
    if (argc != 3 && !(argc == 6 && std::string_view(argv[3]) == "--tls")) {
        std::fputs("usage: memory_pop_server PORT MESSAGE_DIR [--tls CERTIFICATE KEY]\n", stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 6) {
        std::string error;
        tls = TlsContext::load(argv[4], argv[5], error);
        if (!tls) {
            std::fprintf(stderr, "memory_pop_server: %s\n", error.c_str());
            return 1;
        }
    }
    // Each subdirectory of MESSAGE_DIR becomes a mailbox named after it, and plain files there are
    // skipped. A load error, such as a file that is not a benchmark message, ends startup with
    // exit status 1.
    try {
        for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
            if (entry.is_directory())
                mailboxes[entry.path().filename()] = answersFor(bench::loadMessageSet(entry.path()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "memory_pop_server: %s\n", e.what());
        return 1;
    }
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        std::perror("memory_pop_server: listen");
        return 1;
    }
    // Sessions are detached, so they free their threads on exit without a join; the 64 KiB stack
    // only has to hold session's 512-byte line and its small locals, since the large answers live
    // in mailboxes.
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, 64 * 1024);
    for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            ::usleep(1000); // descriptors or memory ran out: let sessions end
            continue;
        }
        pthread_t thread;
        // If no thread could be started, nobody owns fd, so it is closed here.
        if (::pthread_create(&thread, &attr, session, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0)
            ::close(fd);
    }
}

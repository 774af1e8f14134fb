/*
 * Loads an LMTP server with parallel clients, each repeating delivery transactions for a fixed
 * time, and then checks that the mailbox gained one file per accepted delivery.
 * lmtpDeliveriesPerSecond starts the threads, and they share a stop flag, a delivery counter and
 * the first failure. Each thread runs deliverUntil over a PopClient used as a line-based
 * connection. The content is dot-stuffed once and reused by every transaction. drainLogSocket
 * stands apart: it binds a datagram socket at a path and discards whatever arrives.
 */
#include "lmtp_load.h"

#include "measurements.h"
#include "pop_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The content as it goes on the wire: dot-stuffed, ended by ".".
std::string wireContent(const std::string& message)
{
    std::string wire;
    bool lineStart = true;
    for (char c : message) {
        // A dot at a line start is doubled, so ".x\r\n" becomes "..x\r\n". The message is expected
        // in CR LF lines, and the final "." follows its last line end directly.
        if (lineStart && c == '.')
            wire += '.';
        wire += c;
        lineStart = c == '\n';
    }
    return wire + ".\r\n";
}

// A reply whose code is `code`, one line or several; its last line.
std::string expectReply(PopClient& client, const char* code, const char* what)
{
    for (;;) {
        std::string line = client.line(what);
        // Multi-line LMTP replies put '-' after the code on every line but the last, as in
        // "250-PIPELINING" then "250 OK". A line shorter than four bytes is refused even when its
        // code matches.
        if (line.compare(0, 3, code) != 0 || line.size() < 4)
            throw CheckFailed(std::string(what) + ": expected a " + code + " reply, got " + excerpt(line, 0));
        if (line[3] != '-')
            return line;
    }
}

// One client's transactions until stop; the deliveries it made.
long deliverUntil(const LmtpLoad& load, const std::string& content, const std::atomic<bool>& stop)
{
    PopClient client(load.port);
    expectReply(client, "220", "greeting");
    client.send("LHLO bench.test\r\n");
    expectReply(client, "250", "LHLO");
    const std::string envelope = "MAIL FROM:<sender@bench.test>\r\nRCPT TO:<" + load.recipient + ">\r\nDATA\r\n";
    long deliveries = 0;
    while (!stop) {
        // The three envelope commands go out in one write, and their three replies are then read
        // in order.
        client.send(envelope);
        expectReply(client, "250", "MAIL");
        expectReply(client, "250", "RCPT");
        expectReply(client, "354", "DATA");
        client.send(content);
        expectReply(client, "250", "the content's end");
        ++deliveries;
    }
    client.send("QUIT\r\n");
    expectReply(client, "221", "QUIT");
    return deliveries;
}

} // namespace

double lmtpDeliveriesPerSecond(const LmtpLoad& load, double seconds)
{
    std::set<std::string> before = messageFiles(load.mailbox);
    const std::string content = wireContent(load.message);
    std::atomic<bool> stop { false };
    std::atomic<long> deliveries { 0 };
    std::mutex failureMutex;
    std::exception_ptr failure;
    std::vector<std::thread> clients;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < load.connections; ++i)
        clients.emplace_back([&] {
            try {
                // A thread adds its count only once, after its connection has quit cleanly.
                deliveries += deliverUntil(load, content, stop);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                // Only the first exception is kept. Setting stop ends the other clients' loops and
                // the main wait early.
                stop = true;
            }
        });
    while (!stop && secondsSince(start) < seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    // The transactions under way end before the clock stops: they count.
    for (std::thread& client : clients)
        client.join();
    // Time is measured after the joins, so the transactions still running at stop count in both
    // the deliveries and the elapsed seconds.
    double rate = static_cast<double>(deliveries) / secondsSince(start);
    if (failure)
        std::rethrow_exception(failure);
    // Reached only when no client failed; deliveries counts every 250 that followed a content.
    checkDelivered(load.mailbox, before, deliveries, load.expected, load.headersInFront);
    return rate;
}

void drainLogSocket(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("log socket path too long: " + path);
    std::strcpy(address.sun_path, path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::unlink(path.c_str());
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0)
        throw std::runtime_error("log socket " + path + ": " + std::strerror(errno));
    char datagram[8192];
    // recv's result is ignored: the loop only keeps the socket emptied.
    for (;;)
        ::recv(fd.get(), datagram, sizeof datagram, 0);
}

} // namespace bench

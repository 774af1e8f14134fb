/*
 * Runs the server's side of TLS over a connected socket with OpenSSL, reaching the socket through
 * a BIO of its own. The handshake, receive, send and close each call OpenSSL, turn its result into
 * a Step through step(), and on a wait poll the socket in the direction OpenSSL asked for, until a
 * monotonic deadline. fail() keeps the first reason and marks the connection unsound; after that
 * receive and send refuse with ENOTCONN and close sends no close_notify. The BIO and the transport
 * share endpoint_: a recv of zero bytes sets atEnd, which step, receive and the BIO's EOF query
 * then read.
 */
#include "platform/tls_transport.h"

#include "platform/clock.h"
#include "platform/socket_io.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// OpenSSL reaches the socket through this BIO rather than its own socket
// BIO: it sends with MSG_NOSIGNAL (a vanished client must not end the
// process) and never blocks (MSG_DONTWAIT), without making the descriptor
// non-blocking, which a super-server's descriptor shares with standard
// output and error.
using Endpoint = TlsTransport::Endpoint;

int endpointWrite(BIO* bio, const char* data, size_t length, size_t* written)
{
    // Clearing the retry flags first keeps a would-block from an earlier call from being reported
    // again for this one.
    BIO_clear_retry_flags(bio);
    auto* endpoint = static_cast<Endpoint*>(BIO_get_data(bio));
    for (;;) {
        ssize_t n = ::send(endpoint->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return 1;
        }
        if (errno == EINTR)
            continue;
        // The retry flag is what makes SSL_get_error report SSL_ERROR_WANT_WRITE; any other
        // failure returns 0 with errno left for step() to read as SSL_ERROR_SYSCALL.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return 0;
    }
}

int endpointRead(BIO* bio, char* data, size_t length, size_t* read)
{
    BIO_clear_retry_flags(bio);
    auto* endpoint = static_cast<Endpoint*>(BIO_get_data(bio));
    for (;;) {
        ssize_t n = ::recv(endpoint->fd, data, length, MSG_DONTWAIT);
        if (n > 0) {
            *read = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            // A return of 0 without a retry flag makes OpenSSL treat this as an end of input, and
            // atEnd lets step() tell it apart from a socket error.
            endpoint->atEnd = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return 0;
    }
}

long endpointControl(BIO* bio, int command, long, void* pointer)
{
    auto* endpoint = static_cast<Endpoint*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        // Tells OpenSSL that the client closed, so a connection cut without
        // close_notify is reported as "unexpected eof while reading".
        return endpoint->atEnd ? 1 : 0;
    case BIO_C_GET_FD:
        if (pointer)
            *static_cast<int*>(pointer) = endpoint->fd;
        return endpoint->fd;
    // Every other command reports 0, as one this BIO does not support.
    default:
        return 0;
    }
}

int endpointCreate(BIO* bio)
{
    // The BIO is usable at once; its Endpoint is attached afterwards by the constructor.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* endpointMethod()
{
    // Built once, on first use; when BIO_meth_new fails it stays null, and every constructor then
    // reports that it can not set up the connection.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quern socket");
        if (m) {
            BIO_meth_set_write_ex(m, endpointWrite);
            BIO_meth_set_read_ex(m, endpointRead);
            BIO_meth_set_ctrl(m, endpointControl);
            BIO_meth_set_create(m, endpointCreate);
        }
        return m;
    }();
    return method;
}

std::string lastReason()
{
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    // With no reason text the number is used: an empty queue (code 0) gives "error 0".
    std::string text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    // Clearing the queue means the next reason read comes from a later call only.
    ERR_clear_error();
    return text;
}

} // namespace

TlsTransport::TlsTransport(int fd, const TlsCredentials& credentials)
    : endpoint_ { fd }
{
    tuneConnection(fd);
    // Clearing the queue first means lastReason() reports only what this set-up left behind.
    ERR_clear_error();
    const BIO_METHOD* method = endpointMethod();
    BIO* bio = method && credentials ? BIO_new(method) : nullptr;
    if (bio) {
        BIO_set_data(bio, &endpoint_);
        ssl_ = SSL_new(credentials.get());
        if (ssl_)
            SSL_set_bio(ssl_, bio, bio);
        else
            BIO_free(bio);
    }
    if (ssl_) {
        SSL_set_accept_state(ssl_);
        // A send goes out record by record, so a client that stops reading
        // meets the send's deadline rather than a blocked call.
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    } else {
        // ssl_ stays null, so handshake returns false and receive and send fail with ENOTCONN.
        fail(credentials ? "can not set up the connection (" + lastReason() + ")" : "no usable certificate");
    }
}

TlsTransport::~TlsTransport()
{
    // close() comes first because it may still send close_notify through ssl_.
    close();
    SSL_free(ssl_);
}

std::unique_ptr<TlsTransport> TlsTransport::startTls(std::unique_ptr<SocketTransport> plain,
                                                     const TlsCredentials& credentials)
{
    // Releasing the descriptor keeps the plain transport's destructor from closing it.
    int fd = plain->release();
    plain.reset();
    return std::make_unique<TlsTransport>(fd, credentials);
}

void TlsTransport::fail(const std::string& why)
{
    sound_ = false;
    // Only the first reason is kept, since later failures usually follow from it.
    if (failure_.empty())
        failure_ = why;
}

TlsTransport::Step TlsTransport::step(int result)
{
    // errno is saved before SSL_get_error can change it.
    int saved = errno;
    int error = SSL_get_error(ssl_, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        wantWrite_ = false;
        return Step::wait;
    case SSL_ERROR_WANT_WRITE:
        wantWrite_ = true;
        return Step::wait;
    case SSL_ERROR_ZERO_RETURN:
        return Step::closed;
    case SSL_ERROR_SYSCALL:
        // A queued OpenSSL error is the better reason; failing that, a client that has gone (or an
        // errno of 0) reads as "connection closed".
        if (ERR_peek_last_error())
            fail(lastReason());
        else if (endpoint_.atEnd || saved == 0)
            fail("connection closed");
        else
            fail(std::strerror(saved));
        errno = saved ? saved : ECONNRESET;
        // A client that has gone counts as closed, so receive returns 0 while failure() still
        // holds the reason.
        return endpoint_.atEnd ? Step::closed : Step::failed;
    default:
        fail(lastReason());
        errno = EPROTO;
        return endpoint_.atEnd ? Step::closed : Step::failed;
    }
}

bool TlsTransport::waitFor(long long deadline)
{
    for (;;) {
        // The time left is worked out again on each pass, so a poll cut short by EINTR, or one
        // that ran out (ready 0), cannot stretch the deadline.
        long long left = deadline - monotonicMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p { endpoint_.fd, static_cast<short>(wantWrite_ ? POLLOUT : POLLIN), 0 };
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool TlsTransport::handshake(long long deadline)
{
    if (!ssl_)
        return false;
    for (;;) {
        ERR_clear_error();
        int result = SSL_accept(ssl_);
        if (result == 1)
            return true;
        switch (step(result)) {
        case Step::wait:
            if (waitFor(deadline))
                continue;
            // If the deadline passed while OpenSSL waited for the ClientHello, this records "timed
            // out"; another poll error records its system text.
            fail(errno == ETIMEDOUT ? "timed out" : std::strerror(errno));
            return false;
        case Step::closed:
            fail("connection closed");
            return false;
        default:
            return false;
        }
    }
}

// With nothing buffered in the TLS layer the wait is on the socket, before
// OpenSSL reads: a read that finds nothing would cost a system call and the
// taking and giving back of its record buffer.
ssize_t TlsTransport::receive(char* buffer, size_t capacity, long long deadline)
{
    if (!ssl_ || !sound_) {
        errno = ENOTCONN;
        return receiveFailed;
    }
    // When the client has already closed there is nothing to wait for, and the read reports the
    // close at once.
    bool wait = !SSL_has_pending(ssl_) && !endpoint_.atEnd;
    wantWrite_ = false;
    for (;;) {
        // The deadline is checked even with data buffered, so a receive called after its deadline
        // returns waitFailed without reading.
        if (deadline - monotonicMs() <= 0) {
            errno = ETIMEDOUT;
            return waitFailed;
        }
        if (wait && !waitFor(deadline))
            return waitFailed;
        ERR_clear_error();
        size_t got = 0;
        if (SSL_read_ex(ssl_, buffer, capacity, &got) == 1)
            return static_cast<ssize_t>(got);
        // SSL_read_ex returns 0 when it fails, so 0 is what SSL_get_error is given.
        switch (step(0)) {
        case Step::wait:
            wait = true;
            continue;
        case Step::closed:
            // close_notify, or the client gone without it: either way it
            // has closed, and failure() tells the two apart.
            return 0;
        default:
            return receiveFailed;
        }
    }
}

bool TlsTransport::send(const char* data, size_t length, int timeoutMs)
{
    if (!ssl_ || !sound_) {
        errno = ENOTCONN;
        return false;
    }
    long long deadline = 0;
    while (length > 0) {
        ERR_clear_error();
        size_t written = 0;
        if (SSL_write_ex(ssl_, data, length, &written) == 1) {
            // Partial writes are enabled, so written may be less than length and the loop sends
            // the rest.
            data += written;
            length -= written;
            continue;
        }
        Step next = step(0);
        if (next != Step::wait) {
            if (next == Step::closed)
                errno = EPIPE;
            return false;
        }
        // The deadline starts at the first wait, so timeoutMs counts from the moment the client
        // stops taking data.
        if (deadline == 0)
            deadline = monotonicMs() + timeoutMs;
        if (!waitFor(deadline)) {
            if (errno == ETIMEDOUT)
                fail("timed out");
            return false;
        }
    }
    return true;
}

void TlsTransport::close()
{
    if (!open_)
        return;
    // close_notify is sent only after a completed handshake and while no fatal error has occurred.
    if (ssl_ && sound_ && SSL_is_init_finished(ssl_)) {
        long long deadline = monotonicMs() + closeNotifyMs;
        for (;;) {
            ERR_clear_error();
            int result = SSL_shutdown(ssl_);
            // A result of 0 or more means close_notify went out; the client's own close_notify is
            // not awaited.
            if (result >= 0 || step(result) != Step::wait || !waitFor(deadline))
                break;
        }
        // The OpenSSL error queue belongs to the thread, and leftovers would show up in the next
        // connection handled on it.
        ERR_clear_error();
    }
    ::close(endpoint_.fd);
    // The destructor calls close() again, and this makes that call do nothing.
    open_ = false;
}

const char* TlsTransport::version() const
{
    // An empty string when set-up failed and there is no SSL object.
    return ssl_ ? SSL_get_version(ssl_) : "";
}

const char* TlsTransport::cipher() const
{
    const SSL_CIPHER* current = ssl_ ? SSL_get_current_cipher(ssl_) : nullptr;
    return current ? SSL_CIPHER_get_name(current) : "";
}

bool TlsTransport::resumed() const
{
    return ssl_ && SSL_session_reused(ssl_) == 1;
}

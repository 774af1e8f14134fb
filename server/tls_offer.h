// TLS as a server process offers it: the certificate and key that
// QUERN_TLS_CERT and QUERN_TLS_KEY name, loaded at start-up and looked at
// again for renewal, and the handshake of a session, with the lines it
// leaves in the logs.
#pragma once

#include "platform/address.h"
#include "platform/tls_context.h"
#include "platform/transport.h"

#include <memory>
#include <string>

// Loads the pair the settings name, if any. False, after a line on the
// console, when TLS is asked for and cannot be offered: one of the two
// files named alone, QUERN_TLS=implicit without them, or a pair that
// cannot be used. Nothing is then served.
bool setUpTls();

// Whether this process offers TLS.
bool tlsOffered();

// The pair a new connection gets: what the files hold now. Empty when
// they hold no usable pair (replaced by something broken while the server
// runs): why is in error, and in the system log with the client's address.
TlsCredentials currentTlsPair(const ClientAddress& client, std::string& error);

// How a handshake went.
struct TlsStart {
    // The connection in TLS; after a failure, one that can only be closed.
    std::unique_ptr<Transport> transport;
    bool ok = false;
    // For the session's log: the protocol and cipher suite, or why the
    // session closes.
    std::string note;
};

// The server's side of the TLS handshake with pair, until deadline
// (monotonic milliseconds): on a connection that starts in TLS (port 995),
// or on one that was plain so far (STLS), whose descriptor alone passes
// over. Either takes the descriptor over, whatever happens. A failure also
// reaches the system log with the client's address.
TlsStart startTls(int fd, const TlsCredentials& pair, const ClientAddress& client, long long deadline);
TlsStart startTls(std::unique_ptr<SocketTransport> plain, const TlsCredentials& pair, const ClientAddress& client,
                  long long deadline);

// When a handshake that starts now must be done: tlsHandshakeSeconds from
// now, and never after latest (0 for no such bound).
long long tlsHandshakeDeadline(long long latest);

// Every text the servers write on their console (standard output, or the
// system log when that is the connection), as printf formats, once each.
// They are the system's own; administrators' scripts match them.
#pragma once

namespace consoleTexts {

// The version banner: its first words are fixed, the rest is ours.
inline constexpr char banner[] = "POP3 server v. 1.4 (quern, Linux)\n";
inline constexpr char noEtc[] = "Can not find ETC variable\n";
// quernd's and querndc's texts for a log that cannot be opened differ, and
// quernd's ends with CR LF.
inline constexpr char querndNoLog[] = "Can not open log file\r\n";
inline constexpr char querndcNoLog[] = "Error: can not open logfile %s\n";
inline constexpr char unknownDialect[] = "Unknown QUERN_PROTOCOL %s: use classic or rfc1939\n";
inline constexpr char unknownTls[] = "Unknown QUERN_TLS %s: use implicit, or leave it unset\n";
// TLS that is asked for but cannot be offered stops a server at start-up.
inline constexpr char tlsHalfSet[] = "TLS needs both QUERN_TLS_CERT and QUERN_TLS_KEY: %s is not set\n";
inline constexpr char tlsUnusable[] = "TLS can not be offered: %s\n";
inline constexpr char implicitTlsWithoutPair[] =
    "QUERN_TLS=implicit needs QUERN_TLS_CERT and QUERN_TLS_KEY: the connection starts in TLS\n";
inline constexpr char implicitTlsInDaemon[] =
    "QUERN_TLS=implicit is for one session on a handed-over connection; the daemon serves TLS on port 995 "
    "or on its socket named pop3s\n";
inline constexpr char pop3sWithoutPair[] =
    "A socket named pop3s was handed over, but QUERN_TLS_CERT and QUERN_TLS_KEY are not set\n";
// The end of every session, with its descriptor.
inline constexpr char closeSocket[] = "Close socket: %d\n";
// A read that ended or failed, before its Recv() report.
inline constexpr char returnCode[] = "return code %d\n";
// Ctrl-C: a blank before the last line end.
inline constexpr char userBreak[] = "\nUser Break! \n";

} // namespace consoleTexts

// The lines of the system log (facility mail) for operators and fail2ban:
// the client's address first, and its text only in loggedWord's form.
namespace systemLogTexts {

inline constexpr char loginSucceeded[] = "login: address=%s user=<%s>";
inline constexpr char loginFailed[] = "login failed: address=%s user=<%s>";
inline constexpr char refusedFromAddress[] = "connection refused: address=%s: sessions from this address at their cap of %d";
inline constexpr char refusedInAll[] = "connection refused: address=%s: sessions in all at their cap of %d";
inline constexpr char badProxyHeader[] = "connection refused: address=%s: %s from a trusted proxy";
// TLS: a handshake that failed, new connections that cannot have TLS while
// the certificate or key files hold no usable pair, and a renewed pair
// taken up.
inline constexpr char tlsFailed[] = "tls handshake failed: address=%s reason=<%s>";
inline constexpr char tlsUnavailable[] = "tls not available: address=%s reason=<%s>";
inline constexpr char tlsReloaded[] = "tls certificate and key loaded again: %s %s";
// A login whose password was right but whose mailbox could not be opened
// for a passing reason.
inline constexpr char loginUnavailable[] = "login not completed: address=%s user=<%s>: mailbox not available now";

} // namespace systemLogTexts

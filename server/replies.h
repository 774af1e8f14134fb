// Every text a POP3 client is sent, once each, as printf formats. They are
// the system's own: clients and scripts match them byte for byte, so the
// blanks before "\r\n", the doubled blank and the odd wording are
// deliberate and must stay. Client or file text only ever enters one as an
// argument of "%s".
#pragma once

namespace replies {

// --- The session ---

// With an empty host name the greeting has two blanks after "+OK".
inline constexpr char greeting[] = "+OK %s POP server is ready\r\n";
inline constexpr char closing[] = "+OK %s close connection\r\n";
inline constexpr char noop[] = "+OK \r\n";
inline constexpr char unknownCommand[] = "-ERR Unknown command \r\n";

// --- Authorization ---

inline constexpr char userNamed[] = "+OK %s. Enter password\r\n";
inline constexpr char noSuchUser[] = "-ERR Invalid user name %s\r\n";
inline constexpr char passWithoutUser[] = "-ERR User unknown \r\n";
inline constexpr char wrongPassword[] = "-ERR Invalid password\r\n";
inline constexpr char loggedIn[] = "+OK Login in\r\n";
// The standard dialect answers a failed login alike whether the user exists
// or not, with the response code of RFC 3206.
inline constexpr char loginFailed[] = "-ERR [AUTH] Authentication failed\r\n";
// A connection over a session limit, in the standard dialect (the classic
// one is closed without a word).
inline constexpr char tooManySessions[] = "-ERR [SYS/TEMP] Too many sessions, try again later\r\n";

// The standard dialect's login when the password was right but the
// mailbox cannot be opened for a passing reason (RFC 3206's code).
inline constexpr char loginUnavailable[] = "-ERR [SYS/TEMP] Mailbox not available now, try again later\r\n";

// --- TLS and SASL (the standard dialect) ---

// STLS: the handshake starts right after this line. Inside TLS, RFC 2595's
// own words.
inline constexpr char tlsStarts[] = "+OK Begin TLS negotiation\r\n";
inline constexpr char tlsActive[] = "-ERR Command not permitted when TLS active\r\n";
inline constexpr char stlsAfterLogin[] = "-ERR STLS only before login\r\n";
// The certificate files hold no usable pair just now.
inline constexpr char tlsUnavailable[] = "-ERR [SYS/TEMP] TLS not available now, try again later\r\n";
// USER, PASS and AUTH on a clear-text connection from another host while
// TLS is offered.
inline constexpr char passwordNeedsTls[] = "-ERR [AUTH] Passwords only over TLS: use STLS first\r\n";
// AUTH: the empty challenge of PLAIN, and the refusals that check no
// password.
inline constexpr char plainChallenge[] = "+ \r\n";
inline constexpr char authCancelled[] = "-ERR AUTH cancelled\r\n";
inline constexpr char unknownMechanism[] = "-ERR Unknown authentication mechanism: use PLAIN\r\n";
inline constexpr char badPlainAnswer[] = "-ERR Malformed AUTH PLAIN answer\r\n";
inline constexpr char otherAuthorization[] = "-ERR [AUTH] Logging in as another user is not allowed\r\n";
inline constexpr char authAfterLogin[] = "-ERR Already logged in\r\n";

// A command that needs a named user, before one is named. RETR's own
// refusal has two blanks before the line end, every other one.
inline constexpr char noUser[] = "-ERR No user \r\n";
inline constexpr char noUserForRetr[] = "-ERR No user  \r\n";

// --- The maildrop ---

// Classic STAT counts marked messages and gives no size.
inline constexpr char classicStat[] = "+OK %d message(s) \r\n";
inline constexpr char standardStat[] = "+OK %d %ld\r\n";
// LIST's word stays singular for every count, 0 included.
inline constexpr char listFollows[] = "+OK %d message \r\n";
// A LIST line: number, size, a blank (formatted by hand: with thousands of
// messages this is where LIST spends its time).
inline constexpr char listLineEnd[] = " \r\n";
// LIST n shows the argument as the client typed it ("02" stays "02").
inline constexpr char listOne[] = "+OK %s %ld \r\n";
// LIST's refusal has a blank before the line end; RETR's, TOP's and UIDL's
// has none.
inline constexpr char listNoSuchMessage[] = "-ERR no such message \r\n";
inline constexpr char noSuchMessage[] = "-ERR no such message\r\n";
inline constexpr char deleted[] = "+OK message %s deleted \r\n";
inline constexpr char cannotDelete[] = "-ERR Can not delete message %s \r\n";
inline constexpr char marksCleared[] = "+OK RSET \r\n";
inline constexpr char alreadyDeleted[] = "-ERR message %s already deleted\r\n";
inline constexpr char uniqueIdsFollow[] = "+OK unique-id listing follows\r\n";
inline constexpr char uniqueIdLine[] = "%d %s\r\n";
inline constexpr char uniqueIdOne[] = "+OK %d %s\r\n";
inline constexpr char notAllRemoved[] = "-ERR some deleted messages not removed\r\n";

// --- Retrieval ---

inline constexpr char classicRetr[] = "+OK %ld bytes\r\n";
inline constexpr char standardRetr[] = "+OK %ld octets\r\n";
// The classic TOP's first line is the three characters "+OK", formatted
// through "%s" as it always was.
inline constexpr char classicTop[] = "%s\r\n";
inline constexpr char classicTopOk[] = "+OK";
inline constexpr char standardTop[] = "+OK top of message follows\r\n";
inline constexpr char topNeedsCount[] = "-ERR TOP needs a message number and a line count\r\n";
// The classic RETR ends with an empty line before the terminator, whatever
// the message's last line; TOP puts the empty line after its fifth piece.
inline constexpr char classicRetrEnd[] = "\r\n.\r\n";
inline constexpr char lineEnd[] = "\r\n";

// --- Multi-line answers ---

inline constexpr char capabilities[] = "+OK Capability list follows\r\n";
inline constexpr char capabilityTop[] = "TOP\r\n";
inline constexpr char capabilityUser[] = "USER\r\n";
inline constexpr char capabilityUidl[] = "UIDL\r\n";
inline constexpr char capabilityPipelining[] = "PIPELINING\r\n";
inline constexpr char capabilityRespCodes[] = "RESP-CODES\r\n";
inline constexpr char capabilityAuthRespCode[] = "AUTH-RESP-CODE\r\n";
inline constexpr char capabilitySaslPlain[] = "SASL PLAIN\r\n";
inline constexpr char capabilityStls[] = "STLS\r\n";
inline constexpr char endOfAnswer[] = ".\r\n";

} // namespace replies

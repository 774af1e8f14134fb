// Every text an LMTP client is sent, once each, as printf formats, with
// the enhanced status codes of RFC 3463. 4xx means "try again later" to
// the mail transfer agent, which keeps the message queued; 5xx bounces it,
// so it is used only where no later try can succeed. Client text never
// enters a reply.
#pragma once

namespace lmtpReplies {

// --- The session ---

inline constexpr char greeting[] = "220 %s LMTP server ready\r\n";
// LHLO's answer: the host, then the extensions. SIZE without a number: no
// fixed limit, messages of any size are streamed to disk.
inline constexpr char lhlo[] =
    "250-%s\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 SIZE\r\n";
inline constexpr char ok[] = "250 2.0.0 OK\r\n";
inline constexpr char closing[] = "221 2.0.0 %s closing connection\r\n";
inline constexpr char vrfy[] = "252 2.5.0 Cannot VRFY user; try RCPT\r\n";
inline constexpr char timeout[] = "421 4.4.2 %s timeout, closing connection\r\n";

// --- Commands that cannot be taken ---

inline constexpr char unknownCommand[] = "500 5.5.1 Unknown command\r\n";
inline constexpr char useLhlo[] = "500 5.5.1 This is LMTP: send LHLO\r\n";
inline constexpr char lineTooLong[] = "500 5.5.2 Line too long\r\n";
inline constexpr char nulInLine[] = "500 5.5.2 NUL byte in the command line\r\n";
inline constexpr char lhloSyntax[] = "501 5.5.4 Syntax: LHLO hostname\r\n";
inline constexpr char mailSyntax[] = "501 5.5.4 Syntax: MAIL FROM:<address>\r\n";
inline constexpr char rcptSyntax[] = "501 5.5.4 Syntax: RCPT TO:<address>\r\n";
inline constexpr char unknownParameter[] = "555 5.5.4 Unsupported parameter\r\n";
inline constexpr char needLhlo[] = "503 5.5.1 Send LHLO first\r\n";
inline constexpr char nestedMail[] = "503 5.5.1 Sender already given\r\n";
inline constexpr char needMail[] = "503 5.5.1 Send MAIL first\r\n";
inline constexpr char noRecipients[] = "503 5.5.1 No valid recipients\r\n";

// --- The transaction ---

inline constexpr char senderOk[] = "250 2.1.0 Sender OK\r\n";
inline constexpr char recipientOk[] = "250 2.1.5 Recipient OK\r\n";
inline constexpr char tooManyRecipients[] = "452 4.5.3 Too many recipients\r\n";
// The table names the recipient but gives it no mailbox (an entry without
// a directory, or a name the table cut): no later try finds one.
inline constexpr char noMailbox[] = "550 5.1.1 No mailbox here by that name\r\n";
// `mailaddr` cannot be read at the moment.
inline constexpr char tableUnavailable[] = "451 4.3.0 User table unavailable, try again later\r\n";
// The mailbox directory cannot be opened: missing (it may be made yet), no
// directory, no permission. The administrator can mend each.
inline constexpr char mailboxUnavailable[] = "450 4.2.1 Mailbox unavailable, try again later\r\n";
inline constexpr char startData[] = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";

// --- One reply per recipient after DATA ---

inline constexpr char stored[] = "250 2.0.0 Stored as %s\r\n";
inline constexpr char noSpace[] = "452 4.3.1 Insufficient system storage\r\n";
inline constexpr char overQuota[] = "452 4.2.2 Mailbox full\r\n";
// Larger than the mailbox's file system takes (or the process may write):
// the same message cannot fit later either.
inline constexpr char tooBig[] = "552 5.3.4 Message too big for the mailbox\r\n";
inline constexpr char notStored[] = "451 4.3.0 Message not stored, try again later\r\n";

} // namespace lmtpReplies

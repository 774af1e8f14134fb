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

} // namespace systemLogTexts

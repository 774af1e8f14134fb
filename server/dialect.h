// The POP3 dialect of a server process, chosen once at start-up from
// QUERN_PROTOCOL: the classic replies (unset or "classic"), or the standard
// dialect with sized STAT, whole-message RETR and TOP, UIDL and CAPA
// ("rfc1939") that today's clients need.
#pragma once

enum class Dialect { classic, standard };

// The dialect every session of this process speaks.
extern Dialect ServerDialect;

// Sets ServerDialect from QUERN_PROTOCOL. Any other value is refused with a
// line on the console and false.
bool chooseDialect();

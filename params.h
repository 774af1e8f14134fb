// Every limit of the three programs, with the reason for its value. The
// values that clients, mail transfer agents and stored files see are the
// system's own and do not change; the rest are sizes chosen for speed.
// (C library only: quernput's sources include it too.)
#pragma once

#include <stddef.h>

// --- The session channel ---

// A command line holds at most this many characters: the reader takes 511
// bytes (CR included) before it hands a line over without its LF. Clients
// rely on it; the rest of a longer line is read as a line of its own.
constexpr int lineReceptions = 511;

// Longest reply text; a longer one is dropped, never cut, so a client never
// gets half a reply. No reply of the dialogue comes near it.
constexpr int maxReplyLength = 512;

// Input read ahead at a time: a batch of pipelined commands in one read.
constexpr size_t inputCapacity = 4096;

// Answers that collect before they go out in one send: a batch of
// pipelined answers, or a large piece of a message, in one system call.
constexpr size_t outputCapacity = 65536;

// Log lines that collect before they go to the log in one write: the
// lines of one batch of answers. Holds several of the longest traffic lines
// (a reply of maxReplyLength bytes, each byte escaped to four).
constexpr size_t logCapacity = 16384;

// --- The dialogue ---

// The dispatcher's words: a command word of at most 31 characters (a longer
// word is an unknown command) and an argument of at most 255 (cut beyond).
// No name, password or message number that the table holds is longer.
constexpr size_t maxCommandWord = 31;
constexpr size_t maxArgument = 255;

// Commands that fail in a row (unknown, empty, refused) before the session
// is closed: every line is logged, so a client sending nothing but junk
// could fill the disk through the log. Clients that speak POP3 never come
// near it; wrong passwords have their own rule.
constexpr int maxFailedCommandsInARow = 10;

// --- Time-outs (seconds) ---

// The wait for a whole command line, and for a client to take a batch of
// answers: ten minutes, what POP3 allows an idle client. The wait is for
// the whole line, not for each byte, so a byte every few minutes cannot
// hold a session for ever. QUERN_TIMEOUT changes it.
constexpr int defaultTimeoutSeconds = 600;

// A session that has not logged in by then is closed: a client that never
// gets its password right, or never sends one, holds a thread and a
// descriptor until it does. Three minutes are ample for a person typing.
// QUERN_LOGIN_TIMEOUT changes it.
constexpr int defaultLoginTimeoutSeconds = 180;

// Settings in seconds are taken up to a day.
constexpr int maxSettingSeconds = 86400;

// --- Logins and sessions of the daemon ---

// The reply to a failed login waits: 2 seconds, doubling with each recent
// failure from the same address, at most 15 seconds, and the failures of
// one address are answered one after another, however many connections
// they come in, so a guesser gains nothing from parallel connections. A
// person who mistyped barely notices; a guesser gets some four tries a
// minute. QUERN_LOGIN_DELAY and QUERN_LOGIN_DELAY_MAX change them.
constexpr int defaultLoginDelayMs = 2000;
constexpr int defaultLoginDelayMaxMs = 15000;
// Delays are taken up to a minute.
constexpr int maxLoginDelayMs = 60000;
// An address's failures are forgotten after a quiet while of this many
// longest delays (a minute by default).
constexpr int loginPenaltyMemory = 4;
// Addresses whose failures are remembered at once; the one quiet the
// longest makes room. Bounds the daemon's memory under any flood (some
// 100 bytes an address).
constexpr size_t loginPenaltyAddresses = 10000;

// The standard dialect closes a connection after this many failed logins,
// with an [AUTH] reply; the classic dialect lets the client try again.
constexpr int maxFailedLoginsPerConnection = 3;

// Sessions of one client address at once: enough for a household or an
// office behind one address with a few mail clients each, too few to tie
// up the daemon. The host itself and trusted proxies are not capped.
// QUERN_MAX_SESSIONS_PER_ADDRESS changes it.
constexpr int defaultMaxSessionsPerAddress = 10;
// Sessions in all by default: what the descriptor limit allows, a session
// holding up to four descriptors (its connection, its mailbox directory,
// a message file, a mailbox watch), with some left for the daemon itself.
constexpr int descriptorsPerSession = 4;
constexpr int descriptorsKept = 64;
// Session settings are taken up to this.
constexpr int maxSessionsSetting = 1000000;

// The daemon's ports when no socket is handed over: POP3, and POP3 over
// TLS when TLS is offered.
constexpr int pop3Port = 110;
constexpr int pop3sPort = 995;

// The listener's wait for a connection; a timeout only starts the next
// wait, so the listener wakes at least once a minute.
constexpr int listenerWaitSeconds = 60;

// --- TLS and SASL ---

// A TLS handshake (on connecting to 995, or after STLS) must be done within
// this many seconds, and within the time left to log in: a client's takes
// well under a second even over a slow link, while a client that stalls in
// it holds a thread and a session's place for as long.
constexpr int tlsHandshakeSeconds = 30;

// The longest answer to AUTH PLAIN, in base64: an authorization identity,
// a user name and a password of at most 255 bytes each, as RFC 4616 allows,
// with their two NULs make 1024 characters. A longer answer, which may
// come as several pieces of a cut line, is refused.
constexpr size_t maxPlainAnswer = 1024;
constexpr size_t maxPlainField = 255;

// --- Messages ---

// The classic dialect's piece: what one read of a message file yields, at
// most 255 bytes, ending after the first LF. Its RETR and TOP send and log
// pieces, and TOP counts them (five, the empty line, five more).
constexpr size_t classicPieceLength = 255;

// A message file is read through one buffer of this size per session,
// taken at the first retrieval and kept; a message is never held whole.
constexpr size_t fileBufferSize = 65536;

// Directories grow with their entries (by blocks of 4 KiB or about 20
// bytes an entry, depending on the file system): this size means a
// thousand messages or more, where watching the mailbox for changes costs
// less than looking every size up again at each LIST.
constexpr long largeDirectorySize = 32 * 1024;

// A unique-id has at most 70 characters, each from 0x21 to 0x7E.
constexpr size_t maxUniqueIdLength = 70;

// --- Threads and memory of the daemon ---

// Session threads have small, fixed stacks: a session keeps its buffers in
// its heap object.
constexpr size_t sessionStackSize = 64 * 1024;

// Freed memory kept per allocator arena: each session frees its buffers
// (some 90 KB) as it ends, and handing them back to the kernel each time
// costs the next session page faults and every CPU a TLB flush.
constexpr size_t keptFreeMemory = 1 << 20;

// The local host's name as the greeting shows it: at most 63 characters.
constexpr size_t hostNameCapacity = 64;

// --- The user table ---

// `mailaddr` is read in pieces of at most this many characters, LF
// included; a longer line counts as several.
constexpr size_t tablePieceLength = 255;

// Longest plain password; a longer password word is a crypt(3) hash.
constexpr size_t maxPlainPassword = 11;

// --- Delivery ---

// Longest configuration directory argument of quernput: with "/mailaddr"
// behind it the table's path stays within 63 characters.
constexpr unsigned maxConfigurationArgument = 54;

// Taken names a publication steps over one by one before it looks further
// ahead, and how often it tries before it gives up (names can be taken
// between the look and the link by deliveries running beside it).
constexpr int publishProbesBeforeSearch = 8;
constexpr int publishMaxAttempts = 1000;

// Seconds after its last change that a hidden delivery file is a leftover.
// A delivery writes its file as the message arrives and drops the name once
// the message is published; mail transfer agents end a delivery that runs
// long far sooner (Postfix after 1000 seconds, Exim after an hour). A file
// unchanged for a day belongs to no run that is still going.
constexpr long deliveryLeftoverAge = 24 * 60 * 60;

// --- LMTP delivery (quernlmtp) ---

// A command line of LMTP, CR LF included: SMTP's 512 octets and room for
// what the extensions add to MAIL (SIZE, BODY). A longer line is refused
// once, as a whole.
constexpr size_t lmtpMaxCommandLine = 2048;

// Recipients of one transaction. SMTP asks a server to take at least 100;
// each holds its mailbox directory open, and a file during DATA. More are
// told to come again (452), and mail transfer agents send them in the next
// transaction at once.
constexpr size_t lmtpMaxRecipients = 100;

// Message data read at a time; the content is decoded and written to the
// recipients' files piece by piece, never held whole.
constexpr size_t lmtpInputCapacity = 32768;

// Replies that collect before they go out in one send: a pipelined batch
// of MAIL, RCPT and DATA, or the replies after DATA.
constexpr size_t lmtpOutputCapacity = 8192;

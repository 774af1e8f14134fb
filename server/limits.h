// The limits of a session, each with the reason for its value.
#pragma once

// A session that has not logged in by then is closed: a client that never
// gets its password right, or never sends one, holds a thread and a
// descriptor until it does. Three minutes are ample for a person typing.
// QUERN_LOGIN_TIMEOUT changes it.
constexpr int defaultLoginTimeoutSeconds = 180;

// The wait for a whole command line, and for a client to take a batch of
// answers: ten minutes, what POP3 allows an idle client. The wait is for
// the whole line, not for each byte, so a byte every few minutes cannot
// hold a session for ever. QUERN_TIMEOUT changes it.
constexpr int defaultTimeoutSeconds = 600;

// Commands that fail in a row (unknown, empty, refused) before the session
// is closed: every line is logged, so a client sending nothing but junk
// could fill the disk through the log. Clients that speak POP3 never come
// near it; failed logins have their own rule.
constexpr int maxFailedCommandsInARow = 10;

// Settings in seconds are taken up to a day.
constexpr int maxSettingSeconds = 86400;

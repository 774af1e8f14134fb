// Password checks. A stored password of at most 11 characters is a plain
// password, compared in constant time; a longer one is a hash in the
// crypt(3) form ("$y$...", "$6$...", "$5$...", "$2b$...") checked with the
// system's crypt library. Anything else never matches.
#pragma once

#include <string>

bool checkPassword(const std::string& stored, const char* given);

// Whether given is the password of the user table's entry at index. An
// entry without a password can never log in. (Kept apart from the table, so
// that the delivery program, which checks no password, does without the
// crypt library.)
bool passwordMatches(int index, const char* given);

// Spends on given the work that checking a real entry would: against the
// table's first hashed password, else as a plain password; the result is
// thrown away. A login for a name that is no user's then costs what one
// with a wrong password does.
void checkWithoutUser(const char* given);

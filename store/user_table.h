// UserTable: the users, their mailbox directories and passwords, loaded
// once per process from `mailaddr`. Entry 0's directory is also the default
// mailbox for recipients the table does not name.
#pragma once

#include <stddef.h>

// The texts of one entry, which live until the table is loaded again.
struct UserEntry {
    const char* name;      // lower case
    const char* directory; // as written; empty when the line had no second word
    const char* password;  // as written; empty when the line had no third word
};

// Longest plain password; a longer password word is a crypt(3) hash.
constexpr size_t maxPlainPassword = 11;

// Loads the table from the file at path and returns the number of entries;
// 0 (after "Can not open %s\n") when the file cannot be opened. Ends the
// process with status 21 when memory runs out.
int loadUserTable(const char* path);

int userCount();
UserEntry userEntry(int index);

// Lower-cases name in place and returns the index of the first entry with
// that name, or -1.
int findUser(char* name);

const char* passwordOf(int index);
const char* directoryOf(int index);

// The directory of the first entry named exactly name, else entry 0's.
const char* directoryFor(const char* name);

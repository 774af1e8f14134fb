// UserTable: the users, their mailbox directories and passwords, loaded
// once per process from `mailaddr`. Entry 0's directory is also the default
// mailbox for recipients the table does not name.
//
// Lines are read in pieces of 255 characters, and a NUL byte ends the text
// of a piece. A word that either cuts is never used as what it claims to be:
// a cut name matches no one, a cut directory is no mailbox, and an entry with
// any cut word can never log in (a cut hash would be a short plain password).
#pragma once

#include <stddef.h>

// The texts of one entry, which live until the table is loaded again.
struct UserEntry {
    const char* name;      // lower case; a cut name matches no one
    const char* directory; // as written; empty when the line had no second word or it was cut
    const char* password;  // as written; empty when the line had no third word or a word was cut
    int cutLine;           // the line of `mailaddr` whose words were cut, else 0
};

// What loading found. The table holds `count` entries; after a failure to
// open or out of memory it is empty.
struct TableLoad {
    int count;
    int openError;    // errno when the file could not be opened, else 0
    bool readFailed;  // a read error ended the text early
    bool outOfMemory; // "Can not allocate memory!" was printed
};

// Loads the table from the file at path. Prints "Can not open %s\n" when the
// file cannot be opened and "Can not allocate memory!\n" when memory runs out;
// the caller decides what either means for the program.
TableLoad loadUserTable(const char* path);

int userCount();
UserEntry userEntry(int index);

// Calls warn once for each entry with cut words, with a line that says so.
void warnCutEntries(const char* path, void (*warn)(const char* text));

// Lower-cases name in place and returns the index of the first entry with
// that name, or -1.
int findUser(char* name);

const char* passwordOf(int index);
const char* directoryOf(int index);

// The directory of the first entry named exactly name, else entry 0's. A
// name that an entry's cut name may have been part of gets no mailbox (""),
// rather than the default mailbox it was not meant for.
const char* directoryFor(const char* name);

// The words of a command line: runs of anything but blanks, tabs, VT and FF.
#pragma once

#include <cstddef>

// Takes the next word of *line (blanks in front skipped) into out, cut to
// capacity - 1 bytes and a NUL, and moves *line past it; returns the word's
// whole length, which may exceed what was stored.
size_t nextWord(const char*& line, char* out, size_t capacity);

// Skips blanks; returns where the next word starts.
const char* skipBlanks(const char* p);
// Where the word that starts at p ends.
const char* wordEnd(const char* p);

// Settings from QUERN_* environment variables. Each reader leaves the value
// as it was when the variable is not set; when it holds a value the reader
// cannot take, it prints one of the lines below on the console and
// returns false (the program then stops with a status of its own).
#pragma once

#include "platform/address.h"

#include <string>

namespace settingTexts {

inline constexpr char badSeconds[] = "Bad %s %s: use a number of seconds from 1 to %d\n";
inline constexpr char badNumber[] = "Bad %s %s: use a number from %d to %d\n";
inline constexpr char badDelay[] = "Bad %s %s: use seconds from 0 to %d, such as 2 or 0.5\n";
inline constexpr char badAddresses[] = "Bad %s %s: use addresses and networks such as 192.0.2.1 198.51.100.0/24\n";
inline constexpr char unknownChoice[] = "Unknown %s %s: use %s or %s\n";

} // namespace settingTexts

// Whole seconds from 1 to maxSettingSeconds.
bool readSeconds(const char* name, int& seconds);
// A whole number from low to high.
bool readNumber(const char* name, int low, int high, int& number);
// Seconds with up to three decimals ("2", "0.25"), up to maxLoginDelayMs, as
// milliseconds.
bool readDelay(const char* name, int& ms);
// Addresses and networks (AddressRanges).
bool readAddresses(const char* name, AddressRanges& ranges);
// One of two words, no or yes; unset or empty counts as no.
bool readChoice(const char* name, const char* no, const char* yes, bool& chosen);
// A file name; unset or empty leaves it empty.
void readPath(const char* name, std::string& path);

/*
 * Reads number, delay, address, choice and path settings from environment variables and prints a
 * settingTexts line on a bad value. readNumber and readSeconds share parseNumber. Most readers
 * write their output only once the value is accepted; readChoice and readPath also write it when
 * the variable is unset.
 */
#include "platform/env_settings.h"

#include "params.h"
#include "platform/console.h"

#include <cstdlib>
#include <cstring>

namespace {

// Digits only, from low to high.
bool parseNumber(const char* value, long low, long high, long& number)
{
    number = 0;
    const char* p = value;
    // The loop stops as soon as number passes high, so a long run of digits cannot overflow: with
    // high 100, "99999" stops at 999 and is refused.
    for (; *p >= '0' && *p <= '9' && number <= high; ++p)
        number = number * 10 + (*p - '0');
    // Refuses an empty string, any non-digit such as a sign or a blank, and values out of range.
    return *p == '\0' && p != value && number >= low && number <= high;
}

} // namespace

bool readNumber(const char* name, int low, int high, int& number)
{
    const char* value = std::getenv(name);
    long read = 0;
    if (!value)
        return true;
    if (!parseNumber(value, low, high, read)) {
        consolePrint(settingTexts::badNumber, name, value, low, high);
        return false;
    }
    // The cast cannot lose digits, because read lies between low and high, both ints.
    number = static_cast<int>(read);
    return true;
}

bool readSeconds(const char* name, int& seconds)
{
    const char* value = std::getenv(name);
    long read = 0;
    if (!value)
        return true;
    if (!parseNumber(value, 1, maxSettingSeconds, read)) {
        consolePrint(settingTexts::badSeconds, name, value, maxSettingSeconds);
        return false;
    }
    seconds = static_cast<int>(read);
    return true;
}

// Seconds with up to three decimals ("2", "0.25"), as milliseconds.
bool readDelay(const char* name, int& ms)
{
    const char* value = std::getenv(name);
    if (!value)
        return true;
    long read = 0;
    int decimals = -1;
    const char* p = value;
    // At most one dot is taken; a second one ends the loop and is refused below.
    for (; (*p >= '0' && *p <= '9') || (*p == '.' && decimals < 0); ++p) {
        if (*p == '.') {
            decimals = 0;
            continue;
        }
        // A fourth decimal, or a value already past the maximum, stops the loop with *p on a
        // character that fails the check below.
        if (decimals >= 3 || read > maxLoginDelayMs)
            break;
        read = read * 10 + (*p - '0');
        if (decimals >= 0)
            ++decimals;
    }
    // Scales to thousandths: "0.25" reads 25 with two decimals and becomes 250 ms; "2" becomes
    // 2000.
    for (int i = decimals < 0 ? 0 : decimals; i < 3; ++i)
        read *= 10;
    if (*p != '\0' || p == value || read > maxLoginDelayMs) {
        consolePrint(settingTexts::badDelay, name, value, maxLoginDelayMs / 1000);
        return false;
    }
    ms = static_cast<int>(read);
    return true;
}

bool readAddresses(const char* name, AddressRanges& ranges)
{
    const char* value = std::getenv(name);
    // An unset variable leaves ranges as they were; a failed parse may leave the ranges before the
    // bad word in place.
    if (value && !ranges.parse(value)) {
        consolePrint(settingTexts::badAddresses, name, value);
        return false;
    }
    return true;
}

bool readChoice(const char* name, const char* no, const char* yes, bool& chosen)
{
    const char* value = std::getenv(name);
    // Unset, empty or the no word each give false.
    if (!value || !*value || std::strcmp(value, no) == 0) {
        chosen = false;
    } else if (std::strcmp(value, yes) == 0) {
        chosen = true;
    } else {
        consolePrint(settingTexts::unknownChoice, name, value, yes, no);
        return false;
    }
    return true;
}

void readPath(const char* name, std::string& path)
{
    const char* value = std::getenv(name);
    // An unset variable gives an empty path.
    path = value ? value : "";
}

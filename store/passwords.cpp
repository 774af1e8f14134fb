/*
 * Decides whether a given password matches a stored one. A short stored text is compared directly
 * in constant time; a longer one starting with '$' is rehashed with crypt_rn, using the stored
 * text as the setting, and the result is compared the same way. passwordMatches takes the stored
 * text from the user table by index. checkWithoutUser does the same hashing work for a name that
 * is no user's.
 */
#include "store/passwords.h"

#include "params.h"
#include "store/user_table.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

// Compares all of a and b whatever their content, so the time taken says
// nothing about where they differ.
bool sameText(const char* a, size_t aLength, const std::string& b)
{
    // A length mismatch already marks diff, but the loop still runs over all of b and pads a with
    // zeros past its end: a="ab", b="abc" gives diff 1 from the lengths, and the third byte then
    // compares 0 with 'c'.
    unsigned char diff = aLength == b.size() ? 0 : 1;
    for (size_t i = 0; i < b.size(); ++i) {
        unsigned char c = i < aLength ? static_cast<unsigned char>(a[i]) : 0;
        diff |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
}

bool checkHash(const std::string& stored, const char* given)
{
    if (stored[0] != '$')
        return false;
    // Far too large for a session thread's stack.
    std::unique_ptr<crypt_data> data(new (std::nothrow) crypt_data {});
    if (!data)
        return false;
    const char* hashed = ::crypt_rn(given, stored.c_str(), data.get(), sizeof *data);
    return hashed && hashed[0] == '$' && sameText(hashed, std::strlen(hashed), stored);
}

} // namespace

bool checkPassword(const std::string& stored, const char* given)
{
    if (stored.empty())
        return false;
    if (stored.size() > maxPlainPassword)
        return checkHash(stored, given);
    return sameText(given, std::strlen(given), stored);
}

bool passwordMatches(int index, const char* given)
{
    return checkPassword(passwordOf(index), given);
}

void checkWithoutUser(const char* given)
{
    for (int i = 0; i < userCount(); ++i) {
        const char* stored = passwordOf(i);
        // Picks the first entry checkHash would really hash, so the cost matches a real hashed
        // check; the result is ignored.
        if (std::strlen(stored) > maxPlainPassword && stored[0] == '$') {
            checkHash(stored, given);
            return;
        }
    }
    sameText(given, std::strlen(given), "unguessable");
}

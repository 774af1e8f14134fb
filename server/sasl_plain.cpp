/*
 * Decodes a client's AUTH PLAIN answer: decodeBase64 turns base64 text into bytes, readPlainAnswer
 * splits those bytes at their two NULs into a PlainAnswer, and forgetSecret overwrites each buffer
 * that held the password, both the decoded bytes here and the answer's own password when it is
 * destroyed.
 */
#include "server/sasl_plain.h"

#include "params.h"

#include <string.h>

namespace {

// The six-bit value of a base64 character, or -1 for any character outside the alphabet; "=" is
// among those, so decodeBase64 strips the padding before it looks up any character.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

PlainAnswer::~PlainAnswer()
{
    forgetSecret(password);
}

void forgetSecret(std::string& text)
{
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

bool decodeBase64(std::string_view text, std::string& bytes)
{
    bytes.clear();
    if (text == "=")
        return true;
    size_t padding = 0;
    // Counts at most two trailing "=".
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    // Padded, a multiple of four; unpadded, no lone sixth character.
    if ((padding > 0 && text.size() % 4 != 0) || text.size() % 4 == 1)
        return false;
    text.remove_suffix(padding);
    unsigned bits = 0;
    int held = 0;
    for (char c : text) {
        int value = sextet(c);
        if (value < 0)
            return false;
        // Fewer than 8 bits are left over after each step, so at most 14 bits matter and the mask
        // only keeps the shift from overflowing; for "TQ==", T (19) and Q (16) give 1232 with 12
        // bits held, which yields the byte 77 and leaves 4 zero bits.
        bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xffff;
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes += static_cast<char>((bits >> held) & 0xff);
        }
    }
    // The bits after the last byte must be zero, so that one answer has one
    // spelling only.
    return (bits & ((1u << held) - 1)) == 0;
}

bool readPlainAnswer(std::string_view base64, PlainAnswer& answer)
{
    std::string bytes;
    bool decoded = decodeBase64(base64, bytes);
    size_t first = bytes.find('\0');
    size_t second = first == std::string::npos ? first : bytes.find('\0', first + 1);
    // Exactly two NULs are needed: with fewer, second is npos; a third NUL also fails.
    bool ok = decoded && second != std::string::npos && bytes.find('\0', second + 1) == std::string::npos;
    if (ok) {
        answer.authorization.assign(bytes, 0, first);
        answer.user.assign(bytes, first + 1, second - first - 1);
        answer.password.assign(bytes, second + 1);
        ok = !answer.user.empty() && !answer.password.empty() && answer.authorization.size() <= maxPlainField &&
             answer.user.size() <= maxPlainField && answer.password.size() <= maxPlainField;
    }
    forgetSecret(bytes);
    return ok;
}

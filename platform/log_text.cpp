/*
 * Escapes a log line in one pass. Runs of plain bytes are copied whole, and each byte that ends a
 * run becomes one of three things: a bare backslash, a whole UTF-8 character, or a \xHH escape.
 * printableUtf8 decides whether a non-ASCII byte begins a character that may stay as it is.
 */
#include "platform/log_text.h"

#include <string.h>

namespace {

bool plain(unsigned char c)
{
    // A backslash is never plain, so escapeControls always stops at it and looks at the byte after
    // it.
    return (c >= 0x20 && c < 0x7f && c != '\\') || c == '\t';
}

// The length of the well-formed UTF-8 character at p of a code point from
// U+00A0 on, or 0.
size_t printableUtf8(const unsigned char* p, const unsigned char* end)
{
    size_t length;
    unsigned long point;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        length = 2;
        point = p[0] & 0x1fu;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        length = 3;
        point = p[0] & 0x0fu;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        length = 4;
        point = p[0] & 0x07u;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        point = point << 6 | (p[i] & 0x3fu);
    }
    // Overlong forms are refused by the smallest code point each length may carry, and a two-byte
    // form must also reach U+00A0. For example, C2 85 decodes to 0x85, which is below 0xA0, so it
    // comes out as \xC2\x85.
    static const unsigned long smallest[] = { 0, 0, 0xa0, 0x800, 0x10000 };
    if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;
    return length;
}

} // namespace

size_t escapeControls(const char* text, size_t length, char* out)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    size_t n = 0;
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && plain(*p))
            ++p;
        memcpy(out + n, run, static_cast<size_t>(p - run));
        n += static_cast<size_t>(p - run);
        if (p == end)
            break;
        // A backslash before anything but "x", or as the last byte, stays one byte. One before "x"
        // falls to the last branch, since printableUtf8 returns 0 for it, and becomes \x5C.
        if (*p == '\\' && (p + 1 == end || p[1] != 'x')) {
            out[n++] = '\\';
            ++p;
        } else if (size_t character = printableUtf8(p, end)) {
            memcpy(out + n, p, character);
            n += character;
            p += character;
        } else {
            // Four output bytes for one input byte is the worst case, which is why escapedCapacity
            // is four times the length.
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 15];
            ++p;
        }
    }
    return n;
}

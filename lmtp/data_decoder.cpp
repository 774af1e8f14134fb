/*
 * Undoes dot-stuffing with a state machine whose state_ survives between calls, so a piece may end
 * anywhere, even between a line's dot and its CR LF. A held-back dot or CR is output or dropped
 * once the next byte decides.
 */
#include "lmtp/data_decoder.h"

#include <cstring>

size_t DataDecoder::decode(const char* in, size_t length, char* out, size_t& consumed)
{
    size_t stored = 0;
    size_t i = 0;
    while (i < length && state_ != ended) {
        char c = in[i];
        switch (state_) {
        case inLine: {
            // Runs without CR are copied whole.
            const void* cr = std::memchr(in + i, '\r', length - i);
            size_t run = cr ? static_cast<size_t>(static_cast<const char*>(cr) - (in + i)) : length - i;
            std::memcpy(out + stored, in + i, run);
            stored += run;
            i += run;
            if (cr) {
                out[stored++] = '\r';
                ++i;
                state_ = afterCr;
            }
            continue;
        }
        case lineStart:
            ++i;
            if (c == '.') {
                state_ = dot;
                continue;
            }
            out[stored++] = c;
            state_ = c == '\r' ? afterCr : inLine;
            continue;
        case afterCr:
            ++i;
            out[stored++] = c;
            state_ = c == '\n' ? lineStart : c == '\r' ? afterCr : inLine;
            continue;
        case dot:
            // The line goes on: its first "." was the sender's stuffing.
            ++i;
            if (c == '\r') {
                state_ = dotCr;
                continue;
            }
            // Example: "..x" gives ".x"; a dot before a bare LF is dropped too, so ".\n" gives
            // "\n".
            out[stored++] = c;
            state_ = inLine;
            continue;
        case dotCr:
            if (c == '\n') {
                ++i;
                state_ = ended;
                continue;
            }
            // "." CR and more: the line is CR and what follows it.
            out[stored++] = '\r';
            // i is not advanced, so afterCr reads this byte again: ".\rx" gives "\rx".
            state_ = afterCr;
            continue;
        case ended:
            break;
        }
    }
    // When the data ended, consumed stops just past the end line's LF.
    consumed = i;
    return stored;
}

// DataDecoder: the content of DATA as it arrives on the wire, with the
// sender's dot-stuffing undone: a line that begins with "." loses that dot,
// and the line that holds only "." ends the data (RFC 5321, 4.5.2). Lines
// end with CR LF, as the mail transfer agent stuffed them: a bare LF is
// content, so no line the agent did not stuff loses a dot and no bare
// ".\n" ends the data early. Decoded piece by piece, wherever the pieces
// are cut; every other byte, NUL and lone CR included, passes unchanged.
#pragma once

#include <cstddef>

class DataDecoder {
public:
    // Decodes input from in (length bytes) into out, which has room for
    // length + 1 bytes (a CR held back at the end of a piece may come out
    // with the next), up to the end of the data. Sets consumed to the
    // input bytes taken (fewer than length when the data ended: the rest
    // is the next command) and returns the bytes stored in out.
    size_t decode(const char* in, size_t length, char* out, size_t& consumed);
    // Whether the line with only "." has come.
    bool finished() const { return state_ == ended; }

private:
    enum State {
        lineStart, // after CR LF, or at the beginning
        inLine,
        afterCr,   // in a line, right after a CR
        dot,       // a "." at a line's start, held back
        dotCr,     // that "." and a CR: the end, if an LF follows
        ended,
    };
    State state_ = lineStart;
};

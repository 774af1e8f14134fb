// LMTP content on its way to a file, each rule alone and whatever pieces
// the connection cuts it into: the sender's dot-stuffing undone up to the
// line with only ".", and the stored form (store/message_writer.h) that
// quernput gives the same text.
#include "lmtp/data_decoder.h"
#include "store/message_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Totals across all pieces: the decoded content, how many wire bytes the decoder took, and whether
// it saw the end line.
struct Decoded {
    std::string content;
    size_t consumed = 0;
    bool finished = false;
};

// Decodes the wire bytes cut after every `step` bytes.
Decoded decodeInPieces(const std::string& wire, size_t step)
{
    // One decoder serves every piece, so its state at a line start, after a dot or after a CR
    // carries across each cut.
    DataDecoder decoder;
    Decoded result;
    // Nothing more is fed once the decoder has finished, so bytes after ".\r\n" in later pieces
    // are never offered.
    for (size_t at = 0; at < wire.size() && !decoder.finished(); at += step) {
        size_t length = std::min(step, wire.size() - at);
        std::string out(length + 1, '\0');
        size_t consumed = 0;
        // decode returns the output length, which the resize keeps, and it reports the input it
        // took through consumed.
        out.resize(decoder.decode(wire.data() + at, length, out.data(), consumed));
        result.content += out;
        result.consumed += consumed;
    }
    result.finished = decoder.finished();
    return result;
}

} // namespace

TEST(LmtpData, DotStuffingUndoneWhateverThePieces)
{
    // The length is given explicitly because the literal holds a NUL.
    const std::string nul("a\0b\r\n", 5);
    const struct {
        const char* name;
        std::string wire;    // what follows DATA's 354
        std::string content; // the message before its stored form
        bool finished;
    } cases[] = {
        { "empty message", ".\r\n", "", true },
        { "lines, then the end", "A\r\nB\r\n.\r\n", "A\r\nB\r\n", true },
        { "stuffed dot lines", "..\r\n..x\r\n...\r\n.\r\n", ".\r\n.x\r\n..\r\n", true },
        { "a dot inside a line stays", "a.b\r\n a\r\n.\r\n", "a.b\r\n a\r\n", true },
        { "after a bare LF no line starts", "a\n.b\n.\r\n.\r\n", "a\n.b\n.\r\n", true },
        { "a lone CR starts no line", "a\r.b\r\n.\r\n", "a\r.b\r\n", true },
        { "dot and CR without LF: the line goes on", ".\rx\r\n.\r\n", "\rx\r\n", true },
        { "dot and CR CR LF", ".\r\r\n.\r\n", "\r\r\n", true },
        { "NUL bytes pass", nul + ".\r\n", nul, true },
        { "no line end before the end", "abc.\r\n.\r\n", "abc.\r\n", true },
        { "data cut before its end", "A\r\n.", "A\r\n", false },
        { "cut after the dot and CR", "A\r\n.\r", "A\r\n", false },
    };
    for (const auto& c : cases) {
        // Steps of 1, 2 and 3 cut short wires at every position, between a dot and its CR and
        // between a CR and its LF as well.
        for (size_t step : { size_t { 1 }, size_t { 2 }, size_t { 3 }, c.wire.size() }) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            Decoded decoded = decodeInPieces(c.wire, step);
            EXPECT_EQ(decoded.content, c.content);
            EXPECT_EQ(decoded.finished, c.finished);
            // Even the cut, unfinished cases must report every byte as consumed, so bytes the
            // decoder holds back still count as taken.
            EXPECT_EQ(decoded.consumed, c.wire.size());
        }
    }
}

TEST(LmtpData, WhatFollowsTheEndIsLeftForTheCommands)
{
    const std::string wire = "body\r\n.\r\nMAIL FROM:<a@b>\r\n";
    for (size_t step : { size_t { 1 }, size_t { 4 }, wire.size() }) {
        SCOPED_TRACE("pieces of " + std::to_string(step));
        Decoded decoded = decodeInPieces(wire, step);
        EXPECT_TRUE(decoded.finished);
        EXPECT_EQ(decoded.content, "body\r\n");
        // With a step of 4 the pieces are "body", "\r\n.\r" and "\nMAI". The third piece gives up
        // one byte, so 9 are consumed and the command is left whole.
        EXPECT_EQ(wire.substr(decoded.consumed), "MAIL FROM:<a@b>\r\n");
    }
}

TEST(LmtpData, StoredFormWhateverThePieces)
{
    const struct {
        const char* name;
        std::string text;
        std::string stored;
    } cases[] = {
        { "CR LF lines", "A\r\nB\r\n", "A\r\nB\r\n" },
        { "LF lines", "A\nB\n", "A\r\nB\r\n" },
        { "CR inside a line dropped", "U\rS\rER\n", "USER\r\n" },
        { "no final line end", "A\nB", "A\r\nB\r\n" },
        { "0x1A ends the text", "ab\x1a" "cd\nef\n", "ab\r\n" },
        { "NUL bytes kept", std::string("a\0b\n", 4), std::string("a\0b\r\n", 5) },
        { "only CR", "\r\r", "" },
        { "empty", "", "" },
    };
    for (const auto& c : cases) {
        // max keeps the step at least 1 for the empty text, where a step of 0 could never advance.
        for (size_t step : { size_t { 1 }, size_t { 2 }, std::max<size_t>(c.text.size(), 1) }) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            MessageText text;
            std::string stored;
            for (size_t at = 0; at < c.text.size(); at += step) {
                size_t length = std::min(step, c.text.size() - at);
                // Room for twice the piece, enough if every byte were an LF that becomes CR LF.
                std::string out(2 * length, '\0');
                out.resize(text.convert(c.text.data() + at, length, out.data()));
                stored += out;
            }
            char end[2];
            // finish may add up to two bytes after the last piece. The expected forms show it
            // completing text such as "A\nB" to "A\r\nB\r\n".
            stored.append(end, text.finish(end));
            EXPECT_EQ(stored, c.stored);
        }
    }
}

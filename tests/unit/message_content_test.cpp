// The rules of a message's bytes on the wire, each alone: the dot-line
// finder across its sixteen-byte steps, where the standard TOP's answer
// ends whatever pieces the file comes in, the reader's pieces, and a "."
// line that starts exactly where the file buffer ends, in both dialects.
#include "in_process_session.h"
#include "params.h"
#include "server/message_content.h"
#include "server/server_log.h"
#include "server/session.h"
#include "store/user_table.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

using namespace testing_support;

TEST(MessageContent, DotLineFoundAtEveryOffset)
{
    for (size_t at = 0; at + 2 <= 48; ++at) {
        SCOPED_TRACE("\"\\n.\" at " + std::to_string(at));
        std::string text(48, 'x');
        text[at] = '\n';
        text[at + 1] = '.';
        EXPECT_EQ(findDotLine(text.data(), text.data() + text.size()), text.data() + at);
        // A dot past the end is not seen; nor is a dot without an LF before it.
        EXPECT_EQ(findDotLine(text.data(), text.data() + at + 1), nullptr);
        text[at] = 'y';
        EXPECT_EQ(findDotLine(text.data(), text.data() + text.size()), nullptr);
    }
}

TEST(MessageContent, TopLimitWhateverThePieces)
{
    const struct {
        const char* name;
        std::string message;
        unsigned long bodyLines;
        std::string answer;
    } cases[] = {
        { "header, empty line, two of three lines", "A: 1\r\nB: 2\r\n\r\nx\r\ny\r\nz\r\n", 2, "A: 1\r\nB: 2\r\n\r\nx\r\ny\r\n" },
        { "no body lines", "A: 1\r\n\r\nbody\r\n", 0, "A: 1\r\n\r\n" },
        { "LF line ends", "A: 1\n\nx\ny\n", 1, "A: 1\n\nx\n" },
        { "no empty line: all header", "A: 1\r\nB: 2\r\n", 0, "A: 1\r\nB: 2\r\n" },
        { "a line of one CR is no empty line", "A: 1\r\n\r\r\n\r\nx\r\n", 1, "A: 1\r\n\r\r\n\r\nx\r\n" },
        { "more lines asked than there are", "A: 1\r\n\r\nx", 9, "A: 1\r\n\r\nx" },
    };
    for (const auto& c : cases) {
        for (size_t step : { size_t { 1 }, size_t { 2 }, size_t { 5 }, c.message.size() }) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            TopLimit limit(c.bodyLines);
            std::string kept;
            for (size_t at = 0; at < c.message.size() && !limit.complete(); at += step) {
                size_t length = std::min(step, c.message.size() - at);
                kept.append(c.message, at, limit.take(c.message.data() + at, length));
            }
            EXPECT_EQ(kept, c.answer);
        }
    }
    unsigned long count = 0;
    EXPECT_TRUE(lineCount("99999999999999999999999", count));
    EXPECT_EQ(count, wholeMessage);
    EXPECT_FALSE(lineCount("", count));
    EXPECT_FALSE(lineCount("1x", count));
    EXPECT_FALSE(lineCount("-1", count));
}

TEST(MessageContent, ReaderPiecesEndAfterAnLfOrAtTheirLimit)
{
    TempDir dir;
    const std::string content = std::string(300, 'a') + "\r\n" + "short\r\n" + std::string(10, 'b');
    writeFile(dir / "m", content);
    int fd = ::open((dir / "m").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto buffer = std::make_unique<char[]>(fileBufferSize);
    ContentReader reader(fd, static_cast<long>(content.size()), buffer.get());
    std::vector<std::string> pieces;
    const char* data;
    size_t length;
    while (reader.piece(classicPieceLength, data, length))
        pieces.emplace_back(data, length);
    ::close(fd);
    EXPECT_EQ(pieces, (std::vector<std::string> { std::string(255, 'a'), std::string(45, 'a') + "\r\n", "short\r\n",
                                                  std::string(10, 'b') }));
}

// A "." line whose dot is the first byte of the second file buffer: the
// scan of one buffer cannot see the LF before it, so the wire's state must
// carry over. Stuffed in both dialects, the rest byte for byte.
TEST(MessageContent, DotLineAtTheFileBufferBoundary)
{
    TempDir dir;
    std::string box = dir / "bob";
    ASSERT_EQ(::mkdir(box.c_str(), 0700), 0);
    std::string head = "Subject: edge\r\n\r\n";
    std::string filler(fileBufferSize - head.size() - 2, 'f');
    std::string message = head + filler + "\r\n" + ".dot at the boundary\r\n" + "..two\r\n";
    ASSERT_EQ(message[fileBufferSize], '.');
    writeFile(box + "/1.rcv", message);
    writeFile(dir / "mailaddr", "bob " + box + " secret\n");
    ASSERT_EQ(loadUserTable((dir / "mailaddr").c_str()).count, 1);
    ASSERT_TRUE(ServerLog.open((dir / "quernd.log").c_str()));
    HostName[0] = '\0';
    const std::string stuffed = head + filler + "\r\n" + "..dot at the boundary\r\n" + "...two\r\n";
    const std::string login = "USER bob\r\nPASS secret\r\n";
    const std::string loggedIn = "+OK  POP server is ready\r\n+OK bob. Enter password\r\n+OK Login in\r\n";
    const std::string size = std::to_string(message.size());
    EXPECT_EQ(runInProcess(Dialect::classic, login + "RETR 1\r\n"),
              loggedIn + "+OK " + size + " bytes\r\n" + stuffed + "\r\n.\r\n");
    EXPECT_EQ(runInProcess(Dialect::standard, login + "RETR 1\r\nTOP 1 99999\r\n"),
              loggedIn + "+OK " + size + " octets\r\n" + stuffed + ".\r\n" + "+OK top of message follows\r\n" +
                  stuffed + ".\r\n");
}

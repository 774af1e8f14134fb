// RETR and TOP through querndc: the bytes of the answer for messages of
// every shape, the refusals, and what reaches the log.
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// These are the client's login lines for bob with the password that answers() gives him, and
// loginReplies is what querndc answers to those two lines when they match.
const std::string login = "USER bob\r\nPASS secret\r\n";
const std::string loginReplies = "+OK bob. Enter password\r\n+OK Login in\r\n";

std::string lines(int first, int last)
{
    std::string text;
    for (int i = first; i <= last; ++i)
        text += "Line " + std::to_string(i) + "\r\n";
    return text;
}

// The count is that of the stored file, not of the bytes sent, so it stays the same when RETR
// drops or stuffs lines; the hello message gives "+OK 22 bytes". CR LF always precedes the dot
// line, so content that ends a line is followed by an empty line on the wire.
std::string retrAnswer(const std::string& file, const std::string& content)
{
    return "+OK " + std::to_string(file.size()) + " bytes\r\n" + content + "\r\n.\r\n";
}

// bob's mailbox holds one message with the given bytes; returns what the
// commands (each followed by CR LF) get between login and QUIT.
std::string answers(MailSetup& setup, const std::string& message, const std::string& commands)
{
    std::string box = setup.addUser("bob", "secret");
    // Stored as 1.rcv, the file is message 1 of the session.
    writeFile(box + "/1.rcv", message);
    SessionRun run = runSession("querndc", setup, login + commands + "QUIT\r\n");
    std::string head = greetingLine() + loginReplies;
    std::string tail = quitLine();
    // Greeting, login replies and the QUIT reply are checked here, so the returned middle holds
    // only the answers to the given commands, run together without separators.
    EXPECT_EQ(run.transcript.substr(0, head.size()), head);
    EXPECT_GE(run.transcript.size(), head.size() + tail.size());
    EXPECT_EQ(run.transcript.substr(run.transcript.size() - tail.size()), tail);
    return run.transcript.substr(head.size(), run.transcript.size() - head.size() - tail.size());
}

// Holds one message and the exact bytes expected from RETR 1 and from TOP 1.
struct Case {
    const char* name;
    std::string message;
    std::string retr; // RETR 1's answer
    std::string top;  // TOP 1's answer
};

} // namespace

// Each case sends RETR 1, TOP 1 and TOP 1 20, and both TOP answers must match. As the cases show,
// reads end at a line end or after 255 bytes. RETR drops the first read when it holds no colon,
// and a read that begins with a dot is stuffed only when it starts a line on the wire. TOP sends
// every read, up to ten, with an empty line after the fifth. With 254 x's the colon is byte 255 of
// the first read and the line is kept; with 255 x's only those bytes are dropped and ":y" still
// follows.
TEST(Retrieval, PiecesStuffingAndTheTenReadsOfTop)
{
    const std::string hello = "Subject: hi\r\n\r\nHello\r\n";
    // This is exactly one read's worth, so a byte after it begins a new read.
    const std::string a255(255, 'a');
    // The line is 300 bytes with its CR LF, so one read stops inside it and the next takes the
    // remaining 45.
    const std::string long2 = std::string(298, 'b') + "\r\n";
    // The message is 21 bytes with three NULs, and its last line starts with a dot, so the stuffed
    // form is one byte longer.
    const std::string nul("Subject: a\0b\r\n\0\r\n.\0\r\n", 21);
    const std::string nulStuffed("Subject: a\0b\r\n\0\r\n..\0\r\n", 22);
    // How TOP closes, traced through these cases: at the end of the file it adds CR LF and the dot
    // line, as RETR does. After its tenth read it sends only the dot line when that read ended a
    // line, as with 12 lines, and CR LF first when it did not, as with the 300 z's.
    const Case cases[] = {
        { "the 22-byte message", hello, retrAnswer(hello, hello), "+OK\r\n" + hello + "\r\n.\r\n" },
        { "empty file", "", "+OK 0 bytes\r\n\r\n.\r\n", "+OK\r\n\r\n.\r\n" },
        { "first line without colon: RETR drops it, counts it; TOP sends it", "Hello there\r\nSubject: x\r\n",
          retrAnswer("Hello there\r\nSubject: x\r\n", "Subject: x\r\n"),
          "+OK\r\nHello there\r\nSubject: x\r\n\r\n.\r\n" },
        { "a colon anywhere in the first piece keeps it", std::string(254, 'x') + ":y\r\nz\r\n",
          retrAnswer(std::string(254, 'x') + ":y\r\nz\r\n", std::string(254, 'x') + ":y\r\nz\r\n"),
          "+OK\r\n" + std::string(254, 'x') + ":y\r\nz\r\n\r\n.\r\n" },
        { "a colon after the first 255 bytes does not", std::string(255, 'x') + ":y\r\nz\r\n",
          retrAnswer(std::string(255, 'x') + ":y\r\nz\r\n", ":y\r\nz\r\n"),
          "+OK\r\n" + std::string(255, 'x') + ":y\r\nz\r\n\r\n.\r\n" },
        { "lines that begin with a dot are stuffed", "Subject: a\r\n.x\r\n.\r\nmid.dle\r\n..\r\n",
          retrAnswer("Subject: a\r\n.x\r\n.\r\nmid.dle\r\n..\r\n", "Subject: a\r\n..x\r\n..\r\nmid.dle\r\n...\r\n"),
          "+OK\r\nSubject: a\r\n..x\r\n..\r\nmid.dle\r\n...\r\n\r\n.\r\n" },
        { "a first line with a dot and a colon", ".Subject: a\r\nb\r\n",
          retrAnswer(".Subject: a\r\nb\r\n", "..Subject: a\r\nb\r\n"), "+OK\r\n..Subject: a\r\nb\r\n\r\n.\r\n" },
        { "after a dropped first line, a dot line starts the content", "no colon\r\n.second\r\n",
          retrAnswer("no colon\r\n.second\r\n", "..second\r\n"), "+OK\r\nno colon\r\n..second\r\n\r\n.\r\n" },
        { "dot after 255 bytes of a dropped first line is at a line start on the wire",
          a255 + ".rest\r\n", retrAnswer(a255 + ".rest\r\n", "..rest\r\n"), "+OK\r\n" + a255 + ".rest\r\n\r\n.\r\n" },
        { "dot at byte 255 of a long line inside the message is not stuffed", "Subject: x\r\n" + a255 + ".rest\r\n",
          retrAnswer("Subject: x\r\n" + a255 + ".rest\r\n", "Subject: x\r\n" + a255 + ".rest\r\n"),
          "+OK\r\nSubject: x\r\n" + a255 + ".rest\r\n\r\n.\r\n" },
        { "bare LF line ends are kept and end lines", "Subject: a\n.b\n",
          retrAnswer("Subject: a\n.b\n", "Subject: a\n..b\n"), "+OK\r\nSubject: a\n..b\n\r\n.\r\n" },
        { "NUL bytes are sent exactly", nul, retrAnswer(nul, nulStuffed), "+OK\r\n" + nulStuffed + "\r\n.\r\n" },
        { "12 lines: TOP sends ten", lines(1, 12), retrAnswer(lines(1, 12), lines(2, 12)),
          "+OK\r\n" + lines(1, 5) + "\r\n" + lines(6, 10) + ".\r\n" },
        { "a 300-byte second line takes two of TOP's reads", "Subject: x\r\n" + long2 + lines(3, 12),
          retrAnswer("Subject: x\r\n" + long2 + lines(3, 12), "Subject: x\r\n" + long2 + lines(3, 12)),
          "+OK\r\nSubject: x\r\n" + long2 + lines(3, 4) + "\r\n" + lines(5, 9) + ".\r\n" },
        { "no final line end: the terminator still starts a line", "Subject: a\r\nlast",
          retrAnswer("Subject: a\r\nlast", "Subject: a\r\nlast"), "+OK\r\nSubject: a\r\nlast\r\n.\r\n" },
        { "no final line end after TOP's fifth read", lines(1, 6) + "last",
          retrAnswer(lines(1, 6) + "last", lines(2, 6) + "last"),
          "+OK\r\n" + lines(1, 5) + "\r\n" + lines(6, 6) + "last\r\n.\r\n" },
        { "TOP's tenth read ends inside a line", lines(1, 9) + std::string(300, 'z') + "\r\n",
          retrAnswer(lines(1, 9) + std::string(300, 'z') + "\r\n", lines(2, 9) + std::string(300, 'z') + "\r\n"),
          "+OK\r\n" + lines(1, 5) + "\r\n" + lines(6, 9) + std::string(255, 'z') + "\r\n.\r\n" },
        { "a dot piece after TOP's empty line is at a line start on the wire",
          lines(1, 4) + std::string(255, 'q') + ".tail\r\n" + lines(6, 6),
          retrAnswer(lines(1, 4) + std::string(255, 'q') + ".tail\r\n" + lines(6, 6),
                     lines(2, 4) + std::string(255, 'q') + ".tail\r\n" + lines(6, 6)),
          "+OK\r\n" + lines(1, 4) + std::string(255, 'q') + "\r\n" + "..tail\r\n" + lines(6, 6) + ".\r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh setup per case leaves bob's mailbox with only this case's message.
        MailSetup setup;
        EXPECT_EQ(answers(setup, c.message, "RETR 1\r\nTOP 1\r\nTOP 1 20\r\n"), c.retr + c.top + c.top);
    }
}

TEST(Retrieval, Refusals)
{
    MailSetup setup;
    std::string refusals;
    std::string expected;
    for (const char* command : { "RETR", "TOP" }) {
        // Each command is tried with a zero, a negative, a non-numeric, a missing and an
        // out-of-range number, while the box holds one message.
        for (const char* argument : { " 0", " -1", " x", "", " 2" }) {
            refusals += std::string(command) + argument + "\r\n";
            expected += "-ERR no such message\r\n";
        }
        // Ten failed commands in a row would end the session.
        refusals += "NOOP\r\n";
        expected += "+OK \r\n";
    }
    // RETR still serves message 1 whole after DELE 1 has marked it.
    EXPECT_EQ(answers(setup, "Subject: a\r\n", refusals + "DELE 1\r\nRETR 1\r\n"),
              expected + "+OK message 1 deleted \r\n" + retrAnswer("Subject: a\r\n", "Subject: a\r\n"));
}

TEST(Retrieval, RetrLogsOnlyItsFirstLineTopLogsEverything)
{
    MailSetup setup;
    // The message is 25 bytes: 13 for the Subject line and 6 each for the dot line and the body
    // line.
    const std::string message = "Subject: hi\r\n.dot\r\nbody\r\n";
    answers(setup, message, "RETR 1\r\nTOP 1\r\nNOOP\r\n");
    // For RETR only the status line is logged, not the message. TOP logs each read separately in
    // its stuffed form, then the empty line and the dot line as entries of their own, and the
    // password appears masked.
    const std::string expected = logSent(greetingLine()) + logReceived("USER bob") +
                                 logSent("+OK bob. Enter password\r\n") + logReceived("PASS ****") +
                                 logSent("+OK Login in\r\n") + logReceived("RETR 1") + logSent("+OK 25 bytes\r\n") +
                                 logReceived("TOP 1") + logSent("+OK\r\n") + logSent("Subject: hi\r\n") +
                                 logSent("..dot\r\n") + logSent("body\r\n") + logSent("\r\n") + logSent(".\r\n") +
                                 logReceived("NOOP") + logSent("+OK \r\n") + logReceived("QUIT") + logSent(quitLine());
    EXPECT_EQ(logSessions(setup.log()), std::vector<std::string> { expected });
}

// A piece is logged whole, NUL bytes and all, so its line end reaches the
// log and the next line starts a line of its own.
TEST(Retrieval, TopLogsPiecesWithNulWhole)
{
    MailSetup setup;
    const std::string message("Subject: a\0b\r\n", 14);
    answers(setup, message, "TOP 1\r\n");
    const std::string expected = logReceived("TOP 1") + logSent("+OK\r\n") + logSent(message) + logSent("\r\n") +
                                 logSent(".\r\n") + logReceived("QUIT");
    // The log is searched from TOP on, because the login lines come before it.
    std::string log = setup.log();
    EXPECT_NE(log.find(expected), std::string::npos);
}

TEST(Retrieval, FiveMegabyteMessageExact)
{
    std::string message = "Subject: big\r\n";
    std::string sent = message;
    // Lines are added until the message reaches 5 MiB. Every fifth line starts with a dot and is
    // stuffed. Every seventh line not already dotted puts a dot at byte 255, where a read starts
    // in mid-line, so it stays unstuffed. Every thirteenth line carries a NUL, and the dash run
    // makes line lengths vary.
    for (int i = 0; message.size() < 5 * 1024 * 1024; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 90), '-');
        if (i % 13 == 0)
            line += std::string("\0nul", 4);
        if (i % 5 == 0) {
            message += "." + line + "\r\n";
            sent += ".." + line + "\r\n";
        } else if (i % 7 == 0) {
            std::string longLine = std::string(255, 'L') + "." + line + std::string(300, 'M');
            message += longLine + "\r\n";
            sent += longLine + "\r\n";
        } else {
            message += line + "\r\n";
            sent += line + "\r\n";
        }
    }
    MailSetup setup;
    EXPECT_TRUE(answers(setup, message, "RETR 1\r\n") == retrAnswer(message, sent)); // too big to print
    // In the log, only the RETR status line, ending CR CR LF, lies between the logged RETR and
    // QUIT; none of the 5 MiB body is written there.
    EXPECT_NE(setup.log().find(logReceived("RETR 1") + "S> +OK " + std::to_string(message.size()) + " bytes\r\r\n" +
                               logReceived("QUIT")),
              std::string::npos);
}

// A client that goes away in the middle of a long answer ends only its
// session, which still closes down as usual and removes what was marked.
TEST(Retrieval, ClientGoneDuringRetrEndsTheSessionCleanly)
{
    MailSetup setup;
    std::string box = setup.addUser("bob", "secret");
    // The 14-byte Subject line, 8 MiB of x and a CR LF make 8388624 bytes, the count the status
    // line must show.
    writeFile(box + "/1.rcv", "Subject: big\r\n" + std::string(8 * 1024 * 1024, 'x') + "\r\n");
    Session s = startSession("querndc", setup);
    // DELE comes first so that a message is marked when the client goes away.
    s.client.send(login + "DELE 1\r\nRETR 1\r\n");
    EXPECT_EQ(s.client.until("+OK 8388624 bytes\r\n"),
              greetingLine() + loginReplies + "+OK message 1 deleted \r\n+OK 8388624 bytes\r\n");
    s.client.close();
    // The session ends as it does after QUIT: status 255, the socket reported closed, and the
    // marked message removed, which leaves the mailbox empty.
    EXPECT_EQ(s.process.wait(), 255);
    EXPECT_TRUE(s.process.out().ends_with("Close socket: 3\n"));
    EXPECT_EQ(listDirectory(box), std::vector<std::string> {});
}

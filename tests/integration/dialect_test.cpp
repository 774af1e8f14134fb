// The two dialects side by side, through querndc: every reply that differs,
// byte for byte, and the classic replies as they always were.
#include "test_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace testing_support;

namespace {

// An empty dialect leaves QUERN_PROTOCOL unset, which the cases expect to behave like classic.
std::map<std::string, std::string> dialectEnv(const std::string& dialect)
{
    if (dialect.empty())
        return {};
    return { { "QUERN_PROTOCOL", dialect } };
}

// bob's mailbox with the given messages, named 1.rcv, 2.rcv, ... (the
// directory's order numbers them, so messages of one case are alike where
// the order would show).
struct Mailbox {
    explicit Mailbox(const std::vector<std::string>& messages = {})
    {
        // addUser returns bob's mailbox directory.
        box = setup.addUser("bob", "secret");
        for (size_t i = 0; i < messages.size(); ++i)
            writeFile(box + "/" + std::to_string(i + 1) + ".rcv", messages[i]);
    }
    MailSetup setup;
    std::string box;
};

// Both login lines are sent in one piece; loggedIn is the two replies they draw.
const std::string login = "USER bob\r\nPASS secret\r\n";
const std::string loggedIn = "+OK bob. Enter password\r\n+OK Login in\r\n";

// What querndc answers to a login, the commands and, when quits, QUIT.
std::string transcript(const Mailbox& mailbox, const std::string& dialect, const std::string& commands,
                       bool quits = true)
{
    // With quits false the commands end without QUIT and the connection is dropped.
    SessionRun run = runSession("querndc", mailbox.setup, login + commands + (quits ? "QUIT\r\n" : ""),
                                dialectEnv(dialect));
    EXPECT_EQ(run.status, 255);
    return run.transcript;
}

// 13 + 2 + 7 = 22 bytes, the size that STAT, LIST and RETR report for it.
const std::string hi = "Subject: hi\r\n\r\nHello\r\n";
const std::string topMessage = "A: 1\r\nB: 2\r\n\r\nline1\r\nline2\r\n.line3\r\n";
// Classic TOP ignores the line count and sends the whole message, so TOP 1 0, TOP 1 2 and TOP 1
// 99999999 all draw this same reply.
const std::string classicTop = "+OK\r\nA: 1\r\nB: 2\r\n\r\nline1\r\nline2\r\n\r\n..line3\r\n.\r\n";
const std::string topFollows = "+OK top of message follows\r\n";
const std::string badCount = "-ERR TOP needs a message number and a line count\r\n";
const std::string marked = "-ERR message 2 already deleted\r\n";
// A line of 600 bytes with a "." where a classic piece would begin.
const std::string longLine = std::string(255, 'x') + ".y" + std::string(341, 'x') + "\r\n";

// classic is expected when QUERN_PROTOCOL is unset or classic, and standard when it is rfc1939.
struct DialectCase {
    const char* name;
    std::vector<std::string> messages;
    std::string commands;
    std::string classic;
    std::string standard;
};

// In the standard dialect a message marked by DELE is left out of STAT and LIST and refused by
// every later command naming it, a second DELE included. Classic still counts, lists and serves
// it.
const DialectCase dialectCases[] = {
    { "STAT counts octets", { hi }, "STAT\r\n", "+OK 1 message(s) \r\n", "+OK 1 22\r\n" },
    { "marked messages are left out and refused",
      { hi, hi },
      "DELE 2\r\nSTAT\r\nLIST\r\nLIST 2\r\nRETR 2\r\nTOP 2 0\r\nUIDL 2\r\nDELE 2\r\n",
      "+OK message 2 deleted \r\n+OK 2 message(s) \r\n+OK 2 message \r\n1 22 \r\n2 22 \r\n.\r\n+OK 2 22 \r\n"
      "+OK 22 bytes\r\nSubject: hi\r\n\r\nHello\r\n\r\n.\r\n+OK\r\nSubject: hi\r\n\r\nHello\r\n\r\n.\r\n"
      "-ERR Unknown command \r\n+OK message 2 deleted \r\n",
      "+OK message 2 deleted \r\n+OK 1 22\r\n+OK 1 message \r\n1 22 \r\n.\r\n" + marked + marked + marked + marked +
          marked },
    { "RETR sends the file exactly, dot-stuffed",
      { "Subject: x\r\n\r\n.dot\r\n.\r\nlast" },
      "RETR 1\r\n",
      "+OK 27 bytes\r\nSubject: x\r\n\r\n..dot\r\n..\r\nlast\r\n.\r\n",
      "+OK 27 octets\r\nSubject: x\r\n\r\n..dot\r\n..\r\nlast\r\n.\r\n" },
    { "RETR keeps a first line without a colon",
      { "From someone\r\nSubject: y\r\n\r\nbody\r\n" },
      "RETR 1\r\n",
      "+OK 34 bytes\r\nSubject: y\r\n\r\nbody\r\n\r\n.\r\n",
      "+OK 34 octets\r\nFrom someone\r\nSubject: y\r\n\r\nbody\r\n.\r\n" },
    { "RETR of an empty file", { "" }, "RETR 1\r\n", "+OK 0 bytes\r\n\r\n.\r\n", "+OK 0 octets\r\n.\r\n" },
    { "TOP sends the header and the asked body lines",
      { topMessage },
      "TOP 1 0\r\nTOP 1 2\r\nTOP 1 99999999\r\n",
      classicTop + classicTop + classicTop,
      topFollows + "A: 1\r\nB: 2\r\n\r\n.\r\n" + topFollows + "A: 1\r\nB: 2\r\n\r\nline1\r\nline2\r\n.\r\n" + topFollows +
          "A: 1\r\nB: 2\r\n\r\nline1\r\nline2\r\n..line3\r\n.\r\n" },
    { "TOP needs a line count",
      { topMessage },
      "TOP 1\r\nTOP 1 x\r\nTOP 1 -1\r\nTOP 3 1\r\n",
      classicTop + classicTop + classicTop + "-ERR no such message\r\n",
      badCount + badCount + badCount + "-ERR no such message\r\n" },
    { "TOP: a line ends at LF",
      { "A: 1\n\nbody\n" },
      "TOP 1 0\r\n",
      "+OK\r\nA: 1\n\nbody\n\r\n.\r\n",
      topFollows + "A: 1\n\n.\r\n" },
    { "TOP: without an empty line all is header",
      { "A: 1\r\nB: 2" },
      "TOP 1 0\r\n",
      "+OK\r\nA: 1\r\nB: 2\r\n.\r\n",
      topFollows + "A: 1\r\nB: 2\r\n.\r\n" },
    { "TOP sends long lines whole",
      { "S: 1\r\n\r\n" + longLine + "tail\r\n" },
      "TOP 1 1\r\n",
      "+OK\r\nS: 1\r\n\r\n" + longLine + "\r\ntail\r\n.\r\n",
      topFollows + "S: 1\r\n\r\n" + longLine + ".\r\n" },
    { "CAPA",
      {},
      "CAPA\r\n",
      "-ERR Unknown command \r\n",
      "+OK Capability list follows\r\nTOP\r\nUSER\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n.\r\n" },
};

} // namespace

TEST(Dialect, RepliesOfBothDialects)
{
    // Every case runs three times in a fresh mailbox each time: with the variable unset, set to
    // classic and set to rfc1939.
    for (const DialectCase& c : dialectCases) {
        for (const std::string dialect : { "", "classic", "rfc1939" }) {
            SCOPED_TRACE(std::string(c.name) + " in dialect '" + dialect + "'");
            Mailbox mailbox(c.messages);
            EXPECT_EQ(transcript(mailbox, dialect, c.commands),
                      greetingLine() + loggedIn + (dialect == "rfc1939" ? c.standard : c.classic) + quitLine());
        }
    }
}

// The standard dialect removes marked files only when the client quits.
TEST(Dialect, MarkedFilesGoOnlyAtQuitInTheStandardDialect)
{
    struct Case {
        std::string dialect;
        bool quits;
        bool removed;
    } cases[] = { { "", true, true }, { "", false, true }, { "rfc1939", true, true }, { "rfc1939", false, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE("dialect '" + c.dialect + (c.quits ? "', QUIT" : "', connection dropped"));
        Mailbox mailbox({ hi });
        EXPECT_EQ(transcript(mailbox, c.dialect, "DELE 1\r\n", c.quits),
                  greetingLine() + loggedIn + "+OK message 1 deleted \r\n" + (c.quits ? quitLine() : ""));
        // Classic removes the file whether or not QUIT comes. rfc1939 keeps it when the connection
        // drops.
        EXPECT_EQ(exists(mailbox.box + "/1.rcv"), !c.removed);
    }
}

TEST(Dialect, QuitReportsFilesThatCouldNotBeRemoved)
{
    Mailbox mailbox({ hi, hi });
    // An immutable directory refuses every rename and removal, even root's.
    int dir = ::open(mailbox.box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    int flags = 0;
    int immutable = 0;
    // The current flags are read first so exactly these can be restored after the session.
    if (::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0)
        immutable = flags | FS_IMMUTABLE_FL;
    // immutable stays 0 when the flags cannot be read, so the skip covers that case as well as a
    // refused set.
    if (immutable == 0 || ::ioctl(dir, FS_IOC_SETFLAGS, &immutable) != 0) {
        ::close(dir);
        GTEST_SKIP() << "the file system or the user cannot make the mailbox immutable";
    }
    // The mailbox stays immutable only for this session; the original flags go back straight after
    // it.
    std::string answer = transcript(mailbox, "rfc1939", "DELE 1\r\n");
    ::ioctl(dir, FS_IOC_SETFLAGS, &flags);
    ::close(dir);
    // DELE still answers +OK. The failure shows only at QUIT, in place of the usual quit line.
    EXPECT_EQ(answer, greetingLine() + loggedIn + "+OK message 1 deleted \r\n-ERR some deleted messages not removed\r\n");
    EXPECT_TRUE(exists(mailbox.box + "/1.rcv"));
}

TEST(Dialect, VanishedMessageIsRefusedBeforeAnyReply)
{
    for (const std::string dialect : { "", "rfc1939" }) {
        SCOPED_TRACE("dialect '" + dialect + "'");
        Mailbox mailbox({ hi });
        Session s = startSession("querndc", mailbox.setup, 3, dialectEnv(dialect));
        s.client.send(login);
        EXPECT_EQ(s.client.until("+OK Login in\r\n"), greetingLine() + loggedIn);
        ::unlink((mailbox.box + "/1.rcv").c_str());
        s.client.send("RETR 1\r\nTOP 1 0\r\nQUIT\r\n");
        // The classic TOP has answered +OK before it opens the file.
        EXPECT_EQ(s.client.rest(), (dialect.empty() ? "-ERR no such message\r\n+OK\r\n\r\n.\r\n"
                                                    : "-ERR no such message\r\n-ERR no such message\r\n") +
                                       quitLine());
        EXPECT_EQ(s.process.wait(), 255);
    }
}

TEST(Dialect, UniqueIdsAreStableUniqueAndNotReused)
{
    Mailbox mailbox({ hi, hi, hi });
    auto uniqueIds = [&] {
        std::string answer = transcript(mailbox, "rfc1939", "UIDL\r\nUIDL 1\r\nUIDL 2\r\nUIDL 3\r\n");
        std::string head = greetingLine() + loggedIn + "+OK unique-id listing follows\r\n";
        EXPECT_EQ(answer.substr(0, head.size()), head);
        // A listing line is a message number and an id of 1 to 70 printable characters with no
        // space.
        std::regex line("([0-9]+) ([\\x21-\\x7e]{1,70})\r\n");
        std::vector<std::string> ids;
        std::string expected = head;
        // The expected transcript is rebuilt from the ids found, so each single-message UIDL reply
        // must repeat its message's id from the listing.
        for (auto it = std::sregex_iterator(answer.begin() + static_cast<long>(head.size()), answer.end(), line);
             it != std::sregex_iterator() && ids.size() < 3; ++it) {
            ids.push_back((*it)[2]);
            expected += (*it)[0].str();
        }
        expected += ".\r\n";
        for (size_t i = 0; i < ids.size(); ++i)
            expected += "+OK " + std::to_string(i + 1) + " " + ids[i] + "\r\n";
        EXPECT_EQ(answer, expected + quitLine());
        return ids;
    };
    std::vector<std::string> first = uniqueIds();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 3u);
    EXPECT_EQ(uniqueIds(), first);

    // A new file under a taken name is a new message.
    writeFile(mailbox.box + "/.new", hi);
    // rename replaces 2.rcv with new content under the same name in one step.
    ASSERT_EQ(::rename((mailbox.box + "/.new").c_str(), (mailbox.box + "/2.rcv").c_str()), 0);
    std::vector<std::string> second = uniqueIds();
    ASSERT_EQ(second.size(), 3u);
    std::set<std::string> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    // Two listings of three ids each with four distinct ids in all means exactly one id in the
    // second listing is new.
    EXPECT_EQ(all.size(), 4u);
}

TEST(Dialect, RetrAndTopLogOnlyTheirFirstReply)
{
    Mailbox mailbox({ hi });
    transcript(mailbox, "rfc1939", "RETR 1\r\nTOP 1 5\r\n");
    std::string log = mailbox.setup.log();
    // In the log, the first line of the RETR reply is followed directly by the next received
    // command, and the message body (Hello) never appears.
    EXPECT_NE(log.find(logSent("+OK 22 octets\r\n") + logReceived("TOP 1 5") +
                       logSent("+OK top of message follows\r\n") + logReceived("QUIT")),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Hello"), std::string::npos);
}

TEST(Dialect, UnknownProtocolSettingIsRefused)
{
    for (const std::string program : { "quernd", "querndc" }) {
        // A value that is set but empty is refused as well, unlike an unset variable.
        for (const std::string value : { "", "RFC1939", "pop3" }) {
            SCOPED_TRACE(program + " with QUERN_PROTOCOL='" + value + "'");
            Mailbox mailbox;
            Session s = startSession(program, mailbox.setup, 3, { { "QUERN_PROTOCOL", value } });
            // Both programs exit with status 12 before greeting the client.
            EXPECT_EQ(s.process.wait(), 12);
            std::string out = s.process.out();
            EXPECT_NE(out.find("Unknown QUERN_PROTOCOL " + value + ": use classic or rfc1939\n"), std::string::npos)
                << out;
            EXPECT_EQ(s.client.rest(), ""); // no greeting
            // The refusal happens before the log file is created.
            EXPECT_FALSE(exists(mailbox.setup.logPath()));
        }
    }
}

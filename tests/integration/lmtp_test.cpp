// quernlmtp as a mail transfer agent meets it: LMTP sessions on a socket
// handed over by number, and the daemon on a Unix socket or a socket that
// socket activation hands over. Each copy lands as quernput would store the
// same message, a reply per recipient tells what became of it, and nothing
// half-written is ever left. The system log is caught where a private
// /dev/log can be made, so the machine's log never sees the test's lines.
#include "postfix_instance.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

// The client end of one LMTP session and the quernlmtp process that serves the other end. Tests
// read replies through client, then check the exit status through process.
struct LmtpRun {
    Client client;
    Process process;
};

// quernlmtp serving one session on descriptor 3, the other end of a
// socketpair, its system log caught by log.
LmtpRun startLmtp(const MailSetup& setup, const SyslogCatcher& log, std::map<std::string, std::string> env = {})
{
    // pair[0] stays with the test as the client. pair[1] is mapped to descriptor 3 in the child
    // through options.fds, which is why the only argument is "3". SOCK_CLOEXEC keeps both ends out
    // of any other child the test starts.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    Process::Options options;
    options.args = { "3" };
    // emplace does not overwrite a key that is already there, so an ETC the caller put in env wins
    // over setup.etc().
    env.emplace("ETC", setup.etc());
    options.env = env;
    options.fds[3] = pair[1];
    LmtpRun run { Client(pair[0]), log.start(programPath("quernlmtp"), options) };
    ::close(pair[1]);
    return run;
}

// One reply, all its lines ("250-..." lines up to the "250 ..." one).
std::string reply(Client& client)
{
    // Collects lines until one whose fourth byte is not '-'. For "250-PIPELINING\r\n" then "250
    // SIZE\r\n", the first line goes on and the second ends the reply. A line shorter than four
    // bytes also ends it, so a cut-off line does not leave the loop waiting for more.
    std::string text;
    for (;;) {
        std::string line = client.line();
        text += line;
        if (line.size() < 4 || line[3] != '-')
            return text;
    }
}

// The replies to n commands.
std::string replies(Client& client, int n)
{
    // n counts replies, not lines: each call to reply consumes one multi-line reply whole.
    std::string text;
    for (int i = 0; i < n; ++i)
        text += reply(client);
    return text;
}

// A message as an LMTP client sends it after 354: a "." before every line
// that begins with one, a line end after the last line, then ".".
std::string dataOf(const std::string& message)
{
    std::string wire;
    // lineStart is true only at the very start and right after a CR LF, so only a dot that opens a
    // CR LF line is doubled. ".x\r\n" goes out as "..x\r\n.\r\n", but in "a\n.b\r\n" the dot
    // behind the bare LF is sent as it is.
    bool lineStart = true;
    for (size_t i = 0; i < message.size(); ++i) {
        if (lineStart && message[i] == '.')
            wire += '.';
        wire += message[i];
        lineStart = message[i] == '\n' && i > 0 && message[i - 1] == '\r';
    }
    // A message that does not end in CR LF gets one, so "last" goes out as "last\r\n.\r\n". The
    // empty message gets none and is sent as ".\r\n" alone; that is the "empty" case of
    // StoresWhatQuernputStores.
    if (!wire.empty() && (wire.size() < 2 || wire.compare(wire.size() - 2, 2, "\r\n") != 0))
        wire += "\r\n";
    return wire + ".\r\n";
}

// The visible messages of a mailbox (hidden files are not messages).
std::vector<std::string> messages(const std::string& box)
{
    std::vector<std::string> names;
    // Names that begin with a dot are left out, so counts made with this function are of published
    // messages only. listDirectory is used directly wherever hidden leftovers must count too.
    for (const std::string& name : listDirectory(box))
        if (name[0] != '.')
            names.push_back(name);
    return names;
}

// The one message of a mailbox, which is then emptied.
std::string takeMessage(const std::string& box)
{
    std::vector<std::string> files = messages(box);
    // EXPECT rather than ASSERT, so the test goes on: with no file the result is "", and with
    // several only the first is read.
    EXPECT_EQ(files.size(), 1u) << box;
    std::string bytes = files.empty() ? "" : readFile(box + "/" + files[0]);
    // Every entry, hidden ones included, is unlinked, so the next delivery to the same box again
    // finds it empty and the count of one keeps holding.
    for (const std::string& name : listDirectory(box))
        ::unlink((box + "/" + name).c_str());
    return bytes;
}

// The exact LHLO reply: the host name, or "localhost" when hostName() is empty, then the four
// extensions, with the last line marked by a blank after 250. It is built once at static
// initialisation and shared by greeted and the DialogueRules table.
const std::string lhloReply = "250-" + (hostName().empty() ? std::string("localhost") : hostName()) +
                              "\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 SIZE\r\n";

class Lmtp : public testing::Test {
protected:
    // The user table covers each RCPT outcome the tests check: bob has a mailbox, carol's path is
    // never made, nobox has no mailbox field, and postmaster, as the tests show, receives mail for
    // names the table lacks.
    void SetUp() override
    {
        postmaster = setup.makeMailbox("postmaster");
        bob = setup.makeMailbox("bob");
        // carol's mailbox directory is never made; nobox has none.
        setup.writeUsers("postmaster " + postmaster + " pm\nbob " + bob + " secret\ncarol " + setup.root() +
                         "/carol x\nnobox\n");
    }

    // A session that has greeted and said LHLO.
    LmtpRun greeted(std::map<std::string, std::string> env = {})
    {
        // Only "220 " is checked in the greeting, since the rest of that line is not fixed here.
        // The LHLO reply must equal lhloReply byte for byte.
        LmtpRun run = startLmtp(setup, log, std::move(env));
        EXPECT_EQ(run.client.line().substr(0, 4), "220 ");
        run.client.send("LHLO client.test\r\n");
        EXPECT_EQ(reply(run.client), lhloReply);
        return run;
    }

    // Delivers message to each recipient in one transaction; the replies
    // after DATA's end.
    std::string deliver(Client& client, const std::vector<std::string>& recipients, const std::string& message)
    {
        // All commands go out in one write, pipelined. They draw one reply for MAIL, one per RCPT
        // and the 354 for DATA, hence recipients.size() + 2. Every recipient must get 250 2.1.5,
        // so callers pass only names that are accepted.
        std::string commands = "MAIL FROM:<alice@example.org>\r\n";
        for (const std::string& recipient : recipients)
            commands += "RCPT TO:<" + recipient + ">\r\n";
        client.send(commands + "DATA\r\n");
        std::string accepted = replies(client, static_cast<int>(recipients.size()) + 2);
        EXPECT_EQ(countOf(accepted, "250 2.1.5 "), static_cast<int>(recipients.size())) << accepted;
        client.send(dataOf(message));
        // LMTP answers the end of DATA once per accepted recipient. With all of them accepted,
        // that is recipients.size() replies, returned joined in recipient order.
        return replies(client, static_cast<int>(recipients.size()));
    }

    void quit(LmtpRun& run)
    {
        run.client.send("QUIT\r\n");
        // rest reads to the end of the stream, so this also checks that the 221 reply is the first
        // thing sent after QUIT. The process must then exit with 0.
        EXPECT_EQ(run.client.rest().substr(0, 10), "221 2.0.0 ");
        EXPECT_EQ(run.process.wait(), 0);
    }

    // Members are built in declaration order, so logDir exists before log takes its path.
    // postmaster and bob are filled in by SetUp.
    MailSetup setup;
    TempDir logDir;
    SyslogCatcher log { logDir.path() };
    std::string postmaster, bob;
};

} // namespace

TEST_F(Lmtp, OneReplyPerRecipientAndOneLogLineEach)
{
    LmtpRun run = greeted();
    // Pipelined, as a mail transfer agent sends them: all in one write.
    run.client.send("MAIL FROM:<alice@example.org> SIZE=64 BODY=8BITMIME\r\n"
                    "RCPT TO:<Bob@Example.ORG>\r\n"           // bob, by the local part in lower case
                    "RCPT TO:<carol@example.org>\r\n"         // no directory yet: try later
                    "RCPT TO:<nobox@example.org>\r\n"         // no mailbox in the table: bounce
                    "RCPT TO:<\"z\\\"ed\x07\"@example.org>\r\n" // no entry: the default mailbox
                    "DATA\r\n");
    // Six replies: MAIL, four RCPTs and the 354 for DATA. DATA still goes ahead because two of the
    // four recipients were taken.
    EXPECT_EQ(replies(run.client, 6), "250 2.1.0 Sender OK\r\n"
                                      "250 2.1.5 Recipient OK\r\n"
                                      "450 4.2.1 Mailbox unavailable, try again later\r\n"
                                      "550 5.1.1 No mailbox here by that name\r\n"
                                      "250 2.1.5 Recipient OK\r\n"
                                      "354 Start mail input; end with <CRLF>.<CRLF>\r\n");
    const std::string message = "Subject: two copies\r\n\r\nbody\r\n";
    run.client.send(dataOf(message));
    // Two replies after the data, not four: only recipients accepted at RCPT get one. They come in
    // the order given, bob before the default mailbox.
    std::string stored = replies(run.client, 2);
    std::vector<std::string> bobFiles = messages(bob);
    std::vector<std::string> defaultFiles = messages(postmaster);
    ASSERT_EQ(bobFiles.size(), 1u);
    ASSERT_EQ(defaultFiles.size(), 1u);
    // Each reply names the file it created, so the reply and the single file in each mailbox must
    // agree.
    EXPECT_EQ(stored, "250 2.0.0 Stored as " + bobFiles[0] + "\r\n250 2.0.0 Stored as " + defaultFiles[0] + "\r\n");
    EXPECT_EQ(readFile(bob + "/" + bobFiles[0]), message);
    EXPECT_EQ(readFile(postmaster + "/" + defaultFiles[0]), message);
    quit(run);

    // The delivery checks above still count when the log part is skipped.
    if (!log.available())
        GTEST_SKIP() << "no private /dev/log here: the log lines are not checked";
    const std::string from = "from=<alice@example.org>, ";
    // The size logged is the message's byte count as given: 21 for the subject line, 2 for the
    // blank line, 6 for "body\r\n", so 29.
    const std::string size = std::to_string(message.size());
    // The first line is matched with the process id in quernlmtp[...]. For the quoted local part,
    // the BEL byte is expected in the log written out as \x07 and the escaped quote as it was
    // sent.
    EXPECT_TRUE(log.waitFor("quernlmtp[" + std::to_string(run.process.pid()) + "]: to=<Bob@Example.ORG>, " + from +
                            "mailbox=" + bob + ", file=" + bobFiles[0] + ", size=" + size + ", status=stored"));
    EXPECT_TRUE(log.waitFor("to=<\"z\\\"ed\\x07\"@example.org>, " + from + "mailbox=" + postmaster +
                            ", file=" + defaultFiles[0] + ", size=" + size + ", status=stored"));
    // A deferred recipient's line names the mailbox path and the system's error text behind the
    // reply. A refused one has no mailbox field.
    EXPECT_TRUE(log.waitFor("to=<carol@example.org>, " + from + "mailbox=" + setup.root() +
                            "/carol, status=deferred (450 4.2.1 Mailbox unavailable, try again later: "
                            "No such file or directory)"));
    EXPECT_TRUE(log.waitFor("to=<nobox@example.org>, " + from +
                            "status=refused (550 5.1.1 No mailbox here by that name)"));
    // Exactly four lines: one per recipient, whatever became of it, and nothing else.
    EXPECT_EQ(log.messages().size(), 4u);
}

TEST_F(Lmtp, StoresWhatQuernputStores)
{
    // One 307200-byte line, between a header and CR LF.
    const std::string longLine(300 * 1024, 'x');
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        { "CR LF lines", "Subject: a\r\n\r\nbody\r\n" },
        { "lines that begin with dots", ".\r\n..\r\n.x\r\n...\r\nend\r\n" },
        { "a bare LF and a dot behind it", "a\n.b\r\nc\r\n" },
        { "a lone CR", "a\rb\r\n" },
        { "no line end at the end", "Subject: a\r\n\r\nlast" },
        { "NUL bytes", std::string("a\0b\r\n\0\r\n", 8) },
        { "0x1A ends what is stored", "a\r\nb\x1a" "c\r\n" },
        { "a 300 KiB line", "Subject: long\r\n\r\n" + longLine + "\r\n" },
        { "8-bit text", "Subject: caf\xc3\xa9\r\n\r\n\xff\xfe\r\n" },
        { "empty", "" },
    };
    // One session serves every case. takeMessage empties bob after each copy, so each comparison
    // starts from an empty mailbox.
    LmtpRun run = greeted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = deliver(run.client, { "bob@example.org" }, c.message);
        // Only the first 21 bytes are compared: the file name after "Stored as " varies, but it is
        // expected to begin with '1'.
        EXPECT_EQ(reply.substr(0, 21), "250 2.0.0 Stored as 1");
        std::string byLmtp = takeMessage(bob);
        // quernput gets the etc directory and the user name as arguments and the same bytes on
        // standard input. Its copy lands in bob's mailbox and is taken for the comparison.
        Process::Options options = withArgs({ setup.etc(), "bob" });
        options.input = c.message;
        Process quernput(programPath("quernput"), options);
        ASSERT_EQ(quernput.wait(), 0);
        EXPECT_EQ(byLmtp, takeMessage(bob));
    }
    quit(run);
}

TEST_F(Lmtp, DialogueRules)
{
    // Order matters: each reply depends on the state the earlier steps left. In the 2048-byte
    // step, "NOOP " is 5 bytes, plus 2041 and CR LF makes 2048. The 100000-byte step checks that
    // an overlong line is answered once and that the next line is still parsed.
    const struct {
        const char* name;
        std::string command;
        std::string reply;
    } steps[] = {
        { "MAIL before LHLO", "MAIL FROM:<a@b>", "503 5.5.1 Send LHLO first\r\n" },
        { "HELO", "HELO client.test", "500 5.5.1 This is LMTP: send LHLO\r\n" },
        { "EHLO", "EHLO client.test", "500 5.5.1 This is LMTP: send LHLO\r\n" },
        { "LHLO without a name", "LHLO", "501 5.5.4 Syntax: LHLO hostname\r\n" },
        { "LHLO", "lhlo client.test", lhloReply },
        { "RCPT before MAIL", "RCPT TO:<bob@b>", "503 5.5.1 Send MAIL first\r\n" },
        { "DATA before MAIL", "DATA", "503 5.5.1 Send MAIL first\r\n" },
        { "MAIL without brackets", "MAIL FROM:a@b", "501 5.5.4 Syntax: MAIL FROM:<address>\r\n" },
        { "MAIL with junk behind the path", "MAIL FROM:<a@b>x", "501 5.5.4 Syntax: MAIL FROM:<address>\r\n" },
        { "an unknown parameter", "MAIL FROM:<a@b> NOTIFY=NEVER", "555 5.5.4 Unsupported parameter\r\n" },
        { "a bad SIZE", "MAIL FROM:<a@b> SIZE=12k", "555 5.5.4 Unsupported parameter\r\n" },
        { "the null sender, a blank after the colon", "mail from: <>", "250 2.1.0 Sender OK\r\n" },
        { "a second MAIL", "MAIL FROM:<a@b>", "503 5.5.1 Sender already given\r\n" },
        { "DATA without a recipient", "DATA", "503 5.5.1 No valid recipients\r\n" },
        { "RCPT without a local part", "RCPT TO:<@example.org>", "501 5.5.4 Syntax: RCPT TO:<address>\r\n" },
        { "RCPT with a parameter", "RCPT TO:<bob@b> NOTIFY=NEVER", "555 5.5.4 Unsupported parameter\r\n" },
        { "RCPT with a source route", "RCPT TO:<@relay.test:bob@b>", "250 2.1.5 Recipient OK\r\n" },
        { "RSET ends the transaction", "RSET", "250 2.0.0 OK\r\n" },
        { "and DATA needs MAIL again", "DATA", "503 5.5.1 Send MAIL first\r\n" },
        { "NOOP", "NOOP", "250 2.0.0 OK\r\n" },
        { "VRFY", "VRFY bob", "252 2.5.0 Cannot VRFY user; try RCPT\r\n" },
        { "an unknown command", "EXPN staff", "500 5.5.1 Unknown command\r\n" },
        { "a NUL byte", std::string("NOOP\0x", 6), "500 5.5.2 NUL byte in the command line\r\n" },
        { "a line of 2048 bytes with its CR LF is taken", "NOOP " + std::string(2041, 'n'), "250 2.0.0 OK\r\n" },
        { "a longer one is refused once", "NOOP " + std::string(100000, 'n'), "500 5.5.2 Line too long\r\n" },
        { "and the next line is read", "NOOP", "250 2.0.0 OK\r\n" },
    };
    LmtpRun run = startLmtp(setup, log);
    // No LHLO here: the first step checks MAIL before LHLO. This call only discards the 220
    // greeting.
    run.client.line();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        run.client.send(step.command + "\r\n");
        EXPECT_EQ(reply(run.client), step.reply);
    }
    quit(run);

    // The same commands pipelined in one write: the same replies, in order.
    LmtpRun pipelined = startLmtp(setup, log);
    // A fresh session gets the whole table in one write, the 100000-byte line included. The
    // replies must come back in the same order, so the refused long line swallows none of the
    // commands queued behind it.
    pipelined.client.line();
    std::string all, expected;
    for (const auto& step : steps) {
        all += step.command + "\r\n";
        expected += step.reply;
    }
    pipelined.client.send(all);
    std::string got;
    for (size_t i = 0; i < std::size(steps); ++i)
        got += reply(pipelined.client);
    EXPECT_EQ(got, expected);
    quit(pipelined);
    // No step ever sent data, so neither session left anything in bob's mailbox.
    EXPECT_TRUE(messages(bob).empty());
}

TEST_F(Lmtp, ClientGoneOrKilledInTheMiddleOfDataLeavesNothing)
{
    // Two runs: in one the client closes its end in the middle of the data, in the other quernlmtp
    // is killed there.
    for (bool kill : { false, true }) {
        SCOPED_TRACE(kill ? "quernlmtp killed" : "client gone");
        LmtpRun run = greeted();
        // bob gets his own mailbox and zed falls to the default one, postmaster, so an interrupted
        // DATA has two mailboxes to clean.
        run.client.send("MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.org>\r\nRCPT TO:<zed@example.org>\r\n"
                        "DATA\r\n");
        ASSERT_EQ(replies(run.client, 4), "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n"
                                          "354 Start mail input; end with <CRLF>.<CRLF>\r\n");
        // No closing "." is ever sent, so DATA stays open.
        run.client.send("Subject: half\r\n\r\n" + std::string(200000, 'z'));
        if (kill) {
            // The content has reached the files before the kill.
            ASSERT_TRUE(waitUntil([&] {
                // The wchar field of /proc/<pid>/io counts bytes the process has passed to
                // write-like calls. Waiting for at least 400000 means the 200000-byte body has
                // gone out once per recipient before the kill.
                std::ifstream status("/proc/" + std::to_string(run.process.pid()) + "/io");
                std::string word;
                long long written = 0;
                while (status >> word)
                    if (word == "wchar:")
                        status >> written;
                return written >= 2 * 200000;
            }));
            run.process.signal(SIGKILL);
            // Death by a signal is reported by wait as 128 plus the signal number, as the daemon
            // tests also expect.
            EXPECT_EQ(run.process.wait(), 128 + SIGKILL);
        } else {
            run.client.close();
            // A client that goes away is not an error: quernlmtp exits with 0.
            EXPECT_EQ(run.process.wait(), 0);
        }
        // listDirectory includes hidden names, so this checks that neither mailbox holds a
        // published message or a hidden leftover, after either kind of interruption.
        EXPECT_EQ(listDirectory(bob), std::vector<std::string>());
        EXPECT_EQ(listDirectory(postmaster), std::vector<std::string>());
    }
    // Checked once, after both runs: waitFor finds the line from whichever run wrote it.
    if (log.available()) {
        EXPECT_TRUE(log.waitFor("connection lost during DATA: nothing stored for 2 recipients"));
    }
}

TEST_F(Lmtp, WaitsAreBounded)
{
    const std::map<std::string, std::string> oneSecond { { "QUERN_TIMEOUT", "1" } };
    // The timeout reply uses the same host name fallback as lhloReply.
    const std::string timeout = "421 4.4.2 " + (hostName().empty() ? std::string("localhost") : hostName()) +
                                " timeout, closing connection\r\n";
    // A client that says nothing, one that sends a byte now and then but
    // never a whole line, and one that stops in the middle of the data.
    for (const char* stall : { "idle", "a byte at a time", "in the data" }) {
        SCOPED_TRACE(stall);
        LmtpRun run = greeted(oneSecond);
        // Three bytes 400 ms apart: each gap is under the one-second limit, no line is ever
        // complete, and the session must still end. rest() must then hold only the 421 line, so
        // "NNN" never gets a reply.
        if (stall == std::string("a byte at a time")) {
            for (int i = 0; i < 3; ++i) {
                run.client.send("N");
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
        } else if (stall == std::string("in the data")) {
            // One header line is sent after the 354 and then nothing, with no ".", so the timeout
            // strikes inside DATA. Bob's mailbox must end up empty, hidden files included.
            run.client.send("MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n");
            replies(run.client, 3);
            run.client.send("Subject: stalled\r\n");
        }
        EXPECT_EQ(run.client.rest(), timeout);
        // A timeout ends the session with status 0.
        EXPECT_EQ(run.process.wait(), 0);
        EXPECT_EQ(listDirectory(bob), std::vector<std::string>());
    }
}

TEST_F(Lmtp, TableChangesReachTheNextTransaction)
{
    LmtpRun run = greeted();
    const std::string message = "Subject: x\r\n\r\ny\r\n";
    // dave is not in the table yet, so his mail goes to the default mailbox, postmaster.
    EXPECT_EQ(deliver(run.client, { "dave@example.org" }, message).substr(0, 10), "250 2.0.0 ");
    EXPECT_EQ(takeMessage(postmaster), message);

    // dave gets a mailbox of his own: written beside and renamed over.
    std::string dave = setup.makeMailbox("dave");
    const std::string table = readFile(setup.etc() + "/mailaddr");
    // The new table is written under another name and renamed over mailaddr, so no reader sees it
    // half written. The same session's next transaction already uses it.
    writeFile(setup.etc() + "/mailaddr.new", table + "dave " + dave + " pw\r\n");
    ASSERT_EQ(::rename((setup.etc() + "/mailaddr.new").c_str(), (setup.etc() + "/mailaddr").c_str()), 0);
    EXPECT_EQ(deliver(run.client, { "dave@example.org" }, message).substr(0, 10), "250 2.0.0 ");
    EXPECT_EQ(takeMessage(dave), message);

    // Without a table nobody is known: the mail waits, for every name.
    ASSERT_EQ(::unlink((setup.etc() + "/mailaddr").c_str()), 0);
    // With the table gone, both RCPTs get 451, dave and the unknown x alike. No DATA follows.
    run.client.send("MAIL FROM:<a@example.org>\r\nRCPT TO:<dave@example.org>\r\nRCPT TO:<x@example.org>\r\n");
    EXPECT_EQ(replies(run.client, 3), "250 2.1.0 Sender OK\r\n"
                                      "451 4.3.0 User table unavailable, try again later\r\n"
                                      "451 4.3.0 User table unavailable, try again later\r\n");
    // RSET drops the sender of the failed transaction, so deliver's MAIL is accepted again.
    run.client.send("RSET\r\n");
    EXPECT_EQ(reply(run.client), "250 2.0.0 OK\r\n");
    writeFile(setup.etc() + "/mailaddr", table);
    EXPECT_EQ(deliver(run.client, { "bob@example.org" }, message).substr(0, 10), "250 2.0.0 ");
    EXPECT_EQ(takeMessage(bob), message);
    quit(run);
    // The "Can not open" line appears exactly once in the process output, although two RCPTs
    // failed to read the table.
    EXPECT_EQ(countOf(run.process.out(), "Can not open " + setup.etc() + "/mailaddr\n"), 1);
}

TEST_F(Lmtp, HugeMessageInFlatMemory)
{
    LmtpRun run = greeted();
    // VmHWM in /proc/<pid>/status is the peak resident set size in kB. stol skips the blanks after
    // the "VmHWM:" prefix. The result is -1 if the field is not found.
    auto peakKb = [&] {
        std::ifstream status("/proc/" + std::to_string(run.process.pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        return -1L;
    };
    const std::string small = "Subject: small\r\n\r\nx\r\n";
    // A small delivery first, so the baseline peak already includes one whole transaction.
    EXPECT_EQ(deliver(run.client, { "bob@example.org" }, small).substr(0, 10), "250 2.0.0 ");
    takeMessage(bob);
    long before = peakKb();
    ASSERT_GT(before, 0);

    // 128 MiB: lines of every length up to 16 MiB, dotted ones among them.
    std::string huge = "Subject: huge\r\n\r\n";
    // Line lengths follow length*3 mod 16 MiB + 7: 1, 10, 37, 118, 361 and on, never above 16 MiB
    // + 6, until the message passes 128 MiB. A length divisible by 5 gets a leading dot; the
    // 10-byte line is "." and ten 'k's, since 'a' + 10 % 26 is 'k'.
    for (size_t length = 1; huge.size() < (size_t { 128 } << 20); length = length * 3 % (size_t { 16 } << 20) + 7)
        huge += (length % 5 == 0 ? "." : "") + std::string(length, static_cast<char>('a' + length % 26)) + "\r\n";
    EXPECT_EQ(deliver(run.client, { "bob@example.org" }, huge).substr(0, 10), "250 2.0.0 ");
    // The peak may grow by under 4096 kB over a 128 MiB message with lines up to 16 MiB, so
    // neither the message nor its longest line fits in the allowed growth.
    EXPECT_LT(peakKb() - before, 4096) << "KB more at the peak";
    // A plain == inside EXPECT_TRUE, so a mismatch does not print both 128 MiB strings as
    // EXPECT_EQ would.
    EXPECT_TRUE(takeMessage(bob) == huge);
    quit(run);
}

// Faults that pass strike one recipient's mailbox: that copy gets a 4xx
// and leaves nothing, the other recipient's copy is stored.
TEST(LmtpFaults, PassingFaultsDeferOneCopyAndLeaveNothing)
{
    // The mounts this test makes stay in a private mount namespace; without one the test is
    // skipped.
    if (!enterPrivateMounts())
        GTEST_SKIP() << "needs root: the test mounts file systems in a private mount namespace";
    const std::string small = "Subject: x\r\n\r\nbody\r\n";
    // A 1 MiB body, far beyond the 64k tmpfs of the first case.
    const std::string large = "Subject: x\r\n\r\n" + std::string(1024 * 1024, 'z') + "\r\n";
    const struct {
        const char* name;
        const char* tmpfs; // options for bob's file system, or none
        bool useUpInodes;
        bool readOnly;     // bob's mailbox bound read-only onto itself
        const std::string& message;
        const char* reply;
    } cases[] = {
        { "space runs out in the middle of the message", "size=64k", false, false, large,
          "452 4.3.1 Insufficient system storage\r\n" },
        { "no inodes left", "nr_inodes=8", true, false, small, "452 4.3.1 Insufficient system storage\r\n" },
        { "read-only mailbox", nullptr, false, true, small, "451 4.3.0 Message not stored, try again later\r\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own setup, log and faulty mailbox, so one case's fault cannot carry
        // into the next.
        MailSetup setup;
        TempDir logDir;
        SyslogCatcher log(logDir.path());
        std::string postmaster = setup.makeMailbox("postmaster");
        FaultyMailbox faulty(setup.root(), c.tmpfs, c.useUpInodes, c.readOnly);
        ASSERT_TRUE(faulty.ready()) << faulty.error();
        const std::string& box = faulty.path();
        // bob comes first in the table and in the RCPTs, so bob's reply is the first one after the
        // data.
        setup.writeUsers("postmaster " + postmaster + " pm\nbob " + box + " secret\n");

        LmtpRun run = startLmtp(setup, log);
        // Everything up to DATA goes in one write, LHLO included.
        run.client.send("LHLO client.test\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.org>\r\n"
                        "RCPT TO:<postmaster@example.org>\r\nDATA\r\n");
        // until reads through the 354 line, so the text starts with the greeting, whose first four
        // bytes are checked.
        EXPECT_EQ(run.client.until("354 Start mail input; end with <CRLF>.<CRLF>\r\n").substr(0, 4), "220 ");
        run.client.send(dataOf(c.message));
        std::string got = replies(run.client, 2);
        std::vector<std::string> stored = messages(postmaster);
        // bob's copy must get the case's 4xx. postmaster's reply must name the file found there;
        // with no file the expected name is empty, so the check fails.
        EXPECT_EQ(got, c.reply + std::string("250 2.0.0 Stored as ") + (stored.empty() ? "" : stored[0]) + "\r\n");
        run.client.send("QUIT\r\n");
        run.client.rest();
        EXPECT_EQ(run.process.wait(), 0);
        EXPECT_EQ(listDirectory(box), std::vector<std::string>()); // nothing published, nothing hidden left
        // Placed after the reply check, so the reply text is still reported when postmaster has no
        // file.
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(readFile(postmaster + "/" + stored[0]), c.message);
    }
}

namespace {

// Connects to the Unix socket at path, retrying until the deadline.
Client connectUnix(const std::string& path)
{
    // The address is zero-filled and strncpy copies at most sun_path's size minus one, so the path
    // stays terminated. A longer path is cut short.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = -1;
    // A new socket is made for every attempt and a failed one is closed. The first successful
    // connect ends the wait; if none succeeds by the deadline, fd is -1 when Client gets it.
    waitUntil([&] {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        ::close(fd);
        fd = -1;
        return false;
    });
    return Client(fd);
}

// Delivers count messages to recipient over one connection; the replies.
std::string deliverMany(Client client, const std::string& recipient, int count, const std::string& tag)
{
    // The transcript starts with the greeting. until reads through " SIZE\r\n", the last line of
    // the LHLO reply.
    std::string got = client.line();
    client.send("LHLO client.test\r\n");
    got += client.until(" SIZE\r\n");
    for (int i = 0; i < count; ++i) {
        // With one recipient, each message draws three replies before the data and one after it.
        // Tag and index make every body distinct, which the daemon test relies on when it counts
        // distinct files.
        client.send("MAIL FROM:<a@example.org>\r\nRCPT TO:<" + recipient + ">\r\nDATA\r\n");
        got += replies(client, 3);
        client.send(dataOf("Subject: " + tag + " " + std::to_string(i) + "\r\n\r\nbody\r\n"));
        got += reply(client);
    }
    client.send("QUIT\r\n");
    // The Client was taken by value, so the connection belongs to this call. rest reads QUIT's
    // reply up to the end of the stream.
    return got + client.rest();
}

} // namespace

TEST(LmtpDaemon, ThreadPerConnectionOnAUnixSocket)
{
    MailSetup setup;
    TempDir logDir;
    SyslogCatcher log(logDir.path());
    std::string bob = setup.makeMailbox("bob");
    setup.writeUsers("bob " + bob + " secret\n");
    const std::string socketPath = setup.root() + "/lmtp";
    // What a daemon that is gone left behind is replaced.
    {
        // Binding a socket to the path and then closing it leaves a socket file with nobody
        // listening. The daemon must still take the same path.
        int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    Process::Options options;
    // QUERN_LMTP_LISTEN set to a path makes quernlmtp run as a daemon on that Unix socket.
    options.env = { { "ETC", setup.etc() }, { "QUERN_LMTP_LISTEN", socketPath } };
    options.newSession = true;
    Process daemon = log.start(programPath("quernlmtp"), options);

    // Eight clients at once, twenty messages each, into one mailbox.
    constexpr int clients = 8, each = 20;
    // transcripts is sized before any thread starts, and each thread writes only its own slot.
    std::vector<std::string> transcripts(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            transcripts[c] = deliverMany(connectUnix(socketPath), "bob@example.org", each, "client" + std::to_string(c));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& transcript : transcripts)
        EXPECT_EQ(countOf(transcript, "250 2.0.0 Stored as "), each) << transcript;
    // The set collects each file's content. 160 distinct bodies means every stored file is a whole
    // message, with none missing or doubled, over all eight clients.
    std::set<std::string> bodies;
    for (const std::string& name : listDirectory(bob))
        bodies.insert(readFile(bob + "/" + name));
    EXPECT_EQ(bodies.size(), static_cast<size_t>(clients * each)); // all visible, distinct, nothing hidden
    struct stat st {};
    ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
    // The socket file's permission bits must be 0660.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    daemon.signal(SIGTERM);
    // SIGTERM ends the daemon, reported as 128 + SIGTERM.
    EXPECT_EQ(daemon.wait(), 128 + SIGTERM);
}

TEST(LmtpDaemon, SocketActivationHandsOverTheListeningSocket)
{
    MailSetup setup;
    TempDir logDir;
    SyslogCatcher log(logDir.path());
    std::string bob = setup.makeMailbox("bob");
    setup.writeUsers("bob " + bob + " secret\n");
    int port = freePort();
    Process::Options options = withArgs({ "-l", "127.0.0.1:" + std::to_string(port), "-E", "ETC=" + setup.etc(),
                                          programPath("quernlmtp") });
    options.newSession = true;
    Process activator = log.start("/usr/bin/systemd-socket-activate", options);
    // Three messages over one connection through the activated daemon.
    std::string transcript = deliverMany(Client(connectLoopback(port)), "bob@example.org", 3, "activated");
    EXPECT_EQ(countOf(transcript, "250 2.0.0 Stored as "), 3) << transcript;
    EXPECT_EQ(messages(bob).size(), 3u);
    activator.signal(SIGTERM);
    // Only checks that the wait succeeded: the activator's status after SIGTERM is not fixed here.
    EXPECT_NE(activator.wait(), -1);
}

TEST(LmtpStartup, SettingsItCannotTake)
{
    MailSetup setup;
    // bob's mailbox is never made: each case fails at startup, before any mailbox matters.
    setup.writeUsers("bob " + setup.root() + "/bob x\n");
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        int status;
        std::string out;
    } cases[] = {
        { "no ETC", { { "ETC", "" } }, 11, "Can not find ETC variable\n" },
        { "a bad QUERN_TIMEOUT", { { "QUERN_TIMEOUT", "0" } }, 12,
          "Bad QUERN_TIMEOUT 0: use a number of seconds from 1 to 86400\n" },
        { "port 25", { { "QUERN_LMTP_LISTEN", "127.0.0.1:25" } }, 12,
          "Bad QUERN_LMTP_LISTEN 127.0.0.1:25: use a Unix socket's path or host:port, never port 25\n" },
        { "no port", { { "QUERN_LMTP_LISTEN", "localhost" } }, 12,
          "Bad QUERN_LMTP_LISTEN localhost: use a Unix socket's path or host:port, never port 25\n" },
        { "nothing to listen on", {}, 2,
          "Nothing to listen on: set QUERN_LMTP_LISTEN, or start quernlmtp from a socket unit\n" },
        { "an address that cannot be bound", { { "QUERN_LMTP_LISTEN", "192.0.2.1:2424" } }, 4, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Process::Options options;
        options.env = c.env;
        // emplace leaves a case's own ETC alone, so the "no ETC" case runs with ETC set to the
        // empty string.
        options.env.emplace("ETC", setup.etc());
        Process quernlmtp(programPath("quernlmtp"), options);
        EXPECT_EQ(quernlmtp.wait(), c.status);
        EXPECT_EQ(quernlmtp.out(), c.out);
    }
}

namespace {

const std::string domain = "quern.test";
// The lines ".dot line", ".." and "." must cross LMTP with dot-stuffing and be stored as written;
// expectStoredOnce compares the tail byte for byte.
const std::string viaPostfix = "From: alice@" + domain + "\r\nTo: bob@" + domain +
                               "\r\nSubject: over LMTP\r\nDate: Fri, 12 Dec 2025 10:00:00 +0000\r\n"
                               "Message-ID: <lmtp-test@" + domain +
                               ">\r\n\r\nFirst line\r\n.dot line\r\n..\r\n.\r\nLast line\r\n";

// A private Postfix (tests/support/postfix_instance.h) routing the domain
// to quernlmtp with the templates of packaging/postfix/lmtp, and quernlmtp
// as the daemon on the Unix socket the template names, in the queue
// directory, handed to the postfix user as quernlmtp.socket does.
class PostfixLmtp : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: Postfix runs in a private network namespace";
        // Postfix runs inside a private network namespace, so it reaches no other host.
        ASSERT_TRUE(enterPrivateNetwork());
        postmaster = setup.makeMailbox("postmaster");
        bob = setup.makeMailbox("bob");
        // carol's path goes into the table but is not made, so RCPT for carol is deferred until a
        // test creates the directory.
        carol = setup.root() + "/carol"; // made only when the test says so
        setup.writeUsers("postmaster " + postmaster + " pm\nbob " + bob + " secret\ncarol " + carol + " x\n");
        // The transport template, with its example domain replaced by quern.test.
        writeFile(postfix.config() + "/transport",
                  adaptTemplate("postfix/lmtp/transport", { { "pop.example.org", domain } }));
        // Deferred mail is tried again within seconds. Not sooner than 2 s: the
        // queue manager takes back a message whose retry time is at most a
        // second away, and one the delivery agent still holds then is put
        // aside until the manager's next wakeup, minutes later.
        postfix.start(adaptTemplate("postfix/lmtp/main.cf", { { "hash:/etc/postfix/transport",
                                                               "texthash:" + postfix.config() + "/transport" } }) +
                          "minimal_backoff_time = 2s\nmaximal_backoff_time = 4s\nqueue_run_delay = 1s\n",
                      "");
    }

    // Stops the daemon even when a test fails part way. It does nothing if the daemon was never
    // started.
    void TearDown() override { stopQuernlmtp(); }

    void startQuernlmtp()
    {
        // The socket goes in the private directory of Postfix's queue, at the path the template
        // names.
        const std::string socketPath = postfix.queue() + "/private/quern-lmtp";
        Process::Options options;
        options.env = { { "ETC", setup.etc() }, { "QUERN_LMTP_LISTEN", socketPath } };
        options.newSession = true;
        quernlmtp.emplace(log.start(programPath("quernlmtp"), options));
        // Waits until the socket file exists, then gives it to the postfix user and group. With
        // the 0660 mode the daemon test checks, that lets Postfix's LMTP client connect.
        ASSERT_TRUE(waitUntil([&] { return exists(socketPath); }));
        passwd* owner = ::getpwnam("postfix");
        ASSERT_NE(owner, nullptr);
        ASSERT_EQ(::chown(socketPath.c_str(), owner->pw_uid, owner->pw_gid), 0);
    }

    void stopQuernlmtp()
    {
        // quernlmtp is empty when the daemon was never started or is already stopped, so a second
        // call does nothing.
        if (!quernlmtp)
            return;
        quernlmtp->signal(SIGTERM);
        EXPECT_EQ(quernlmtp->wait(), 128 + SIGTERM);
        quernlmtp.reset();
    }

    // The message as stored: Postfix's Received: header, then the message
    // as submitted, byte for byte.
    void expectStoredOnce(const std::string& box)
    {
        std::string stored = awaitMessage(box);
        // On failure the Postfix master's output is shown, since that tells why nothing was
        // stored.
        ASSERT_GT(stored.size(), viaPostfix.size()) << postfix.master().out();
        EXPECT_EQ(stored.substr(0, 15), "Received: from ");
        // The stored tail must equal viaPostfix exactly: dots unstuffed and CR LF kept, after
        // Postfix's Received: header.
        EXPECT_EQ(stored.substr(stored.size() - viaPostfix.size()), viaPostfix);
        // Exactly one visible message, so the copy was not stored twice.
        EXPECT_EQ(messages(box).size(), 1u);
    }

    MailSetup setup;
    TempDir logDir;
    SyslogCatcher log { logDir.path() };
    PostfixInstance postfix { domain };
    std::optional<Process> quernlmtp;
    std::string postmaster, bob, carol;
};

} // namespace

TEST_F(PostfixLmtp, DeliversEachRecipientsCopyOverLmtp)
{
    startQuernlmtp();
    // Capitals in the local part, and a name the table does not know (the
    // default mailbox), in one LMTP transaction.
    postfix.submitTo({ "Bob@" + domain, "zed@" + domain }, viaPostfix);
    // "Bob" reaches bob's mailbox through the local part in lower case, and zed, unknown to the
    // table, reaches postmaster's.
    expectStoredOnce(bob);
    expectStoredOnce(postmaster);
    // Postfix's log must show the message as sent with quernlmtp's own 250 reply.
    EXPECT_TRUE(postfix.master().waitForOutput("status=sent (250 2.0.0 Stored as ")) << postfix.master().out();
    if (log.available()) {
        EXPECT_TRUE(log.waitFor("to=<Bob@" + domain + ">, from=<alice@" + domain + ">, mailbox=" + bob));
    }
}

TEST_F(PostfixLmtp, MailWaitsInTheQueueUntilItCanBeStored)
{
    // quernlmtp is not running yet, and carol's mailbox does not exist.
    postfix.submitTo({ "bob@" + domain }, viaPostfix);
    // With no daemon yet, connecting to the socket fails and Postfix defers. After startQuernlmtp,
    // a retry within the short backoff delivers the message.
    EXPECT_TRUE(postfix.master().waitForOutput("status=deferred (connect to ")) << postfix.master().out();
    startQuernlmtp();
    expectStoredOnce(bob);

    postfix.submitTo({ "carol@" + domain }, viaPostfix);
    // The 450 comes from quernlmtp, quoted in Postfix's "said:" line. Once carol's directory
    // exists, a retry stores the message.
    EXPECT_TRUE(postfix.master().waitForOutput("said: 450 4.2.1 Mailbox unavailable, try again later"))
        << postfix.master().out();
    ASSERT_EQ(::mkdir(carol.c_str(), 0700), 0);
    expectStoredOnce(carol);

    // Nothing bounced, nothing came twice: later queue runs find nothing.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The three-second wait spans several queue runs at queue_run_delay of 1 s. Exactly one copy
    // each and nothing for postmaster means no retry stored twice and no bounce went out.
    EXPECT_EQ(messages(bob).size(), 1u);
    EXPECT_EQ(messages(carol).size(), 1u);
    EXPECT_TRUE(messages(postmaster).empty());
    EXPECT_EQ(postfix.master().out().find("status=bounced"), std::string::npos);
}

TEST(LmtpStartup, NeverOnPort25)
{
    if (::geteuid() != 0 || !enterPrivateNetwork())
        GTEST_SKIP() << "needs root: port 25 of a private network namespace";
    MailSetup setup;
    setup.writeUsers("bob " + setup.root() + "/bob x\n");
    const std::string refused = "quernlmtp does not serve port 25, where LMTP would be taken for SMTP\n";

    // A listening socket on 25 handed over by socket activation.
    Process::Options activated = withArgs({ "-l", "127.0.0.1:25", "-E", "ETC=" + setup.etc(), programPath("quernlmtp") });
    // The connection makes systemd-socket-activate run quernlmtp with the listening socket on 25,
    // so the status and output waited for are quernlmtp's.
    Process activator("/usr/bin/systemd-socket-activate", activated);
    int client = connectLoopback(25);
    ASSERT_GE(client, 0);
    // 12 is the same status that startup gives for other settings it refuses.
    EXPECT_EQ(activator.wait(), 12);
    EXPECT_EQ(activator.out(), refused);
    ::close(client);

    // A connection to 25 handed over by number, as a super-server would.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(25);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    Client peer(connectLoopback(25));
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    Process::Options handed = withArgs({ "3" });
    handed.env["ETC"] = setup.etc();
    handed.fds[3] = accepted;
    Process session(programPath("quernlmtp"), handed);
    ::close(accepted);
    EXPECT_EQ(session.wait(), 12);
    EXPECT_EQ(session.out(), refused);
    // rest reads until the connection closes: the peer gets nothing, not even a greeting.
    EXPECT_EQ(peer.rest(), ""); // not a byte of LMTP
    ::close(listener);
}

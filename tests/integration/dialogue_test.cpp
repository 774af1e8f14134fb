// The line channel and the POP3 dialogue through querndc: how bytes become
// command lines, what each command answers in each state, and the log.
#include "test_support.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

using namespace testing_support;

namespace {

using Exchange = std::vector<std::pair<std::string, std::string>>; // line -> reply

// One dialogue case: the raw bytes sent before QUIT and, in order, each line the dialogue saw with
// the reply it gave.
struct Case {
    const char* name;
    std::string input;
    Exchange lines; // what the dialogue saw and answered, in order
};

// bob (password secret) with the 22-byte message in his mailbox.
void addBob(MailSetup& setup)
{
    // The message is the 22-byte one that the LIST, RETR and STAT replies in these tests count.
    std::string box = setup.addUser("bob", "secret");
    writeFile(box + "/1.rcv", "Subject: hi\r\n\r\nHello\r\n");
}

// Runs input followed by QUIT and checks the transcript and the log
// against the lines the dialogue should have seen.
void expectDialogue(const Case& c)
{
    SCOPED_TRACE(c.name);
    MailSetup setup;
    addBob(setup);
    // QUIT is appended here, so the cases list only what comes before it.
    SessionRun run = runSession("querndc", setup, c.input + "QUIT\r\n");
    std::string transcript = greetingLine();
    // The expected log is built from the same pairs: each line as received, then each line of its
    // reply logged on its own.
    std::string log = logSent(greetingLine());
    for (const auto& [line, reply] : c.lines) {
        transcript += reply;
        log += logReceived(line);
        for (const std::string& replyLine : logLines(reply)) // one reply per line
            log += logSent(replyLine);
    }
    EXPECT_EQ(run.transcript, transcript + quitLine());
    // The log must hold exactly one session, equal to the one expected, which ends with QUIT and
    // the quit line.
    EXPECT_EQ(logSessions(setup.log()), std::vector<std::string> { log + logReceived("QUIT") + logSent(quitLine()) });
}

// The trailing space before CR LF is part of the reply.
const char* const unknown = "-ERR Unknown command \r\n";
const char* const noop = "+OK \r\n";

} // namespace

TEST(LineChannel, BytesBecomeLines)
{
    // Builds a NOOP line of exactly length bytes: NOOP, a space and length − 5 letters x.
    auto noopLine = [](size_t length) { return "NOOP " + std::string(length - 5, 'x'); };
    // 13 bytes with a NUL after NOOP; the length argument keeps the bytes after the NUL in the
    // string.
    const std::string nul("NOOP\0USER bob", 13);
    // A line holds at most 511 bytes, its CR and LF included. 509 bytes plus CR LF fill it
    // exactly; 510 plus CR fill it, so the LF makes an empty line of its own; 600 bytes and LF
    // split into 511 and then 89.
    const Case cases[] = {
        { "LF alone", "\n", { { "", unknown } } },
        { "CR LF alone", "\r\n", { { "", unknown } } },
        { "CR dropped wherever it stands", "\rNO\rOP\r\r\n", { { "NOOP", noop } } },
        { "CR inside a command", "US\rER bob\n", { { "USER bob", "+OK bob. Enter password\r\n" } } },
        { "509 and CR LF read whole", noopLine(509) + "\r\n", { { noopLine(509), noop } } },
        { "510 and CR LF: the LF is a line of its own", noopLine(510) + "\r\n",
          { { noopLine(510), noop }, { "", unknown } } },
        { "510 and LF read whole", noopLine(510) + "\n", { { noopLine(510), noop } } },
        { "511 and LF", noopLine(511) + "\n", { { noopLine(511), noop }, { "", unknown } } },
        { "600 and LF: 511 then 89", noopLine(600) + "\n",
          { { noopLine(511), noop }, { std::string(89, 'x'), unknown } } },
        { "NUL ends what the line holds", nul + "\r\n", { { "NOOP", noop } } },
        { "NUL inside an argument", std::string("USER bob\0alice\r\n", 16),
          { { "USER bob", "+OK bob. Enter password\r\n" } } },
    };
    for (const Case& c : cases)
        expectDialogue(c);
}

// The same dialogue whether the client sends everything at once, one byte
// at a time, or one line after each reply.
TEST(LineChannel, InputArrivingInAnyPiecesGivesTheSameTranscript)
{
    const std::vector<std::string> lines = { "USER bob", "PASS secret", "STAT", "LIST", "RETR 1", "TOP 1 1",
                                             "DELE 1", "RSET", "NOOP", "QUIT" };
    std::string script;
    for (const std::string& line : lines)
        script += line + "\r\n";
    // Classic replies throughout, with one 22-byte message: TOP 1 1 sends the whole message, as
    // RETR does.
    const std::string expected = greetingLine() + "+OK bob. Enter password\r\n" + "+OK Login in\r\n" +
                                 "+OK 1 message(s) \r\n" + "+OK 1 message \r\n1 22 \r\n.\r\n" +
                                 "+OK 22 bytes\r\nSubject: hi\r\n\r\nHello\r\n\r\n.\r\n" +
                                 "+OK\r\nSubject: hi\r\n\r\nHello\r\n\r\n.\r\n" + "+OK message 1 deleted \r\n" +
                                 "+OK RSET \r\n" + noop + quitLine();
    {
        SCOPED_TRACE("all at once");
        MailSetup setup;
        addBob(setup);
        EXPECT_EQ(runSession("querndc", setup, script).transcript, expected);
    }
    {
        SCOPED_TRACE("one byte at a time");
        MailSetup setup;
        addBob(setup);
        Session s = startSession("querndc", setup);
        // Bytes go 300 microseconds apart, so querndc reads them in many separate pieces.
        for (char c : script) {
            s.client.send(std::string(1, c));
            ::usleep(300);
        }
        EXPECT_EQ(s.client.rest(), expected);
        EXPECT_EQ(s.process.wait(), 255);
    }
    {
        SCOPED_TRACE("line by line");
        MailSetup setup;
        addBob(setup);
        Session s = startSession("querndc", setup);
        std::string transcript = s.client.line();
        for (const std::string& line : lines) {
            s.client.send(line + "\r\n");
            // Replies of several lines end at CR LF . CR LF; every other reply ends at its first
            // CR LF.
            bool multiLine = line == "LIST" || line.starts_with("RETR") || line.starts_with("TOP");
            transcript += s.client.until(multiLine ? "\r\n.\r\n" : "\r\n");
        }
        EXPECT_EQ(transcript, expected);
        EXPECT_EQ(s.process.wait(), 255);
    }
}

TEST(Dialogue, CommandsBeforeAnyUser)
{
    // Before USER, STAT, LIST, RETR and TOP answer No user (RETR with two spaces), DELE cannot
    // delete, RSET and NOOP still succeed and PASS finds no user. The PASS line is logged masked.
    expectDialogue({ "no user named",
                     "STAT\r\nLIST\r\nLIST 1\r\nRETR 1\r\nTOP 1\r\nDELE 1\r\nRSET\r\nNOOP\r\nPASS secret\r\n",
                     {
                         { "STAT", "-ERR No user \r\n" },
                         { "LIST", "-ERR No user \r\n" },
                         { "LIST 1", "-ERR No user \r\n" },
                         { "RETR 1", "-ERR No user  \r\n" },
                         { "TOP 1", "-ERR No user \r\n" },
                         { "DELE 1", "-ERR Can not delete message 1 \r\n" },
                         { "RSET", "+OK RSET \r\n" },
                         { "NOOP", noop },
                         { "PASS ****", "-ERR User unknown \r\n" },
                     } });
}

TEST(Dialogue, CommandsAfterUserBeforePass)
{
    // After USER but before PASS the maildrop reads as empty, so message 1 does not exist yet.
    expectDialogue({ "user named, maildrop still empty",
                     "USER bob\r\nSTAT\r\nLIST\r\nLIST 1\r\nRETR 1\r\nTOP 1\r\nDELE 1\r\nRSET\r\nNOOP\r\n",
                     {
                         { "USER bob", "+OK bob. Enter password\r\n" },
                         { "STAT", "+OK 0 message(s) \r\n" },
                         { "LIST", "+OK 0 message \r\n.\r\n" },
                         { "LIST 1", "-ERR no such message \r\n" },
                         { "RETR 1", "-ERR no such message\r\n" },
                         { "TOP 1", "-ERR no such message\r\n" },
                         { "DELE 1", "-ERR Can not delete message 1 \r\n" },
                         { "RSET", "+OK RSET \r\n" },
                         { "NOOP", noop },
                     } });
}

TEST(Dialogue, UserAndPass)
{
    // 300 letters, of which the reply repeats only the first 255.
    const std::string longName(300, 'n');
    const Case cases[] = {
        { "names match in any case, reply shows lower case", "USER BoB\r\n",
          { { "USER BoB", "+OK bob. Enter password\r\n" } } },
        { "unknown name", "USER carol\r\n", { { "USER carol", "-ERR Invalid user name carol\r\n" } } },
        { "USER without argument", "USER\r\nPASS secret\r\n",
          { { "USER", "-ERR Invalid user name \r\n" }, { "PASS ****", "-ERR User unknown \r\n" } } },
        { "an argument is cut at 255 characters", "USER " + longName + "\r\n",
          { { "USER " + longName, "-ERR Invalid user name " + std::string(255, 'n') + "\r\n" } } },
        { "PASS before USER, then login", "PASS secret\r\nUSER bob\r\nPASS secret\r\n",
          { { "PASS ****", "-ERR User unknown \r\n" },
            { "USER bob", "+OK bob. Enter password\r\n" },
            { "PASS ****", "+OK Login in\r\n" } } },
        { "an unknown USER forgets the earlier valid one", "USER bob\r\nUSER carol\r\nPASS secret\r\n",
          { { "USER bob", "+OK bob. Enter password\r\n" },
            { "USER carol", "-ERR Invalid user name carol\r\n" },
            { "PASS ****", "-ERR User unknown \r\n" } } },
        { "letter case of the password matters; retries are free", "USER bob\r\nPASS SECRET\r\nPASS secret\r\n",
          { { "USER bob", "+OK bob. Enter password\r\n" },
            { "PASS ****", "-ERR Invalid password\r\n" },
            { "PASS ****", "+OK Login in\r\n" } } },
        { "only the first word after PASS counts", "USER bob\r\nPASS wrong secret\r\nPASS secret wrong\r\n",
          { { "USER bob", "+OK bob. Enter password\r\n" },
            { "PASS ****", "-ERR Invalid password\r\n" },
            { "PASS ****", "+OK Login in\r\n" } } },
        { "PASS without argument", "USER bob\r\nPASS\r\n",
          { { "USER bob", "+OK bob. Enter password\r\n" }, { "PASS ****", "-ERR Invalid password\r\n" } } },
        { "tabs and other blanks separate words", "\tUSER\x0b" "bob\x0c\r\n",
          { { "\tUSER\x0b" "bob\x0c", "+OK bob. Enter password\r\n" } } },
    };
    for (const Case& c : cases)
        expectDialogue(c);
}

TEST(Dialogue, CommandWordsAndUnknownCommands)
{
    const std::string fortyLetters(40, 'A');
    // Command words match in any letter case but only as whole words. A word longer than 31
    // letters is unknown even when it begins with a command, and the session goes on.
    const Case cases[] = {
        { "command words in any case", "noop\r\nNoOp\r\nuser bob\r\nStAt\r\n",
          { { "noop", noop },
            { "NoOp", noop },
            { "user bob", "+OK bob. Enter password\r\n" },
            { "StAt", "+OK 0 message(s) \r\n" } } },
        { "near misses", "NOOPX\r\nUSERS bob\r\nQUI\r\nQUIT2\r\n",
          { { "NOOPX", unknown }, { "USERS bob", unknown }, { "QUI", unknown }, { "QUIT2", unknown } } },
        { "empty and blank lines", "\r\n   \r\n\t\r\n", { { "", unknown }, { "   ", unknown }, { "\t", unknown } } },
        { "a 40-letter word, and the session goes on", fortyLetters + " x\r\nNOOP\r\n",
          { { fortyLetters + " x", unknown }, { "NOOP", noop } } },
        { "a word longer than 31 that begins with a command", "NOOP" + std::string(30, 'P') + "\r\n",
          { { "NOOP" + std::string(30, 'P'), unknown } } },
    };
    for (const Case& c : cases)
        expectDialogue(c);
}

TEST(Dialogue, QuitWithArgumentEndsTheSessionInEitherState)
{
    // QUIT with trailing words still ends the session, before and after USER, and the NOOP after
    // it is never answered.
    for (const char* before : { "", "USER bob\r\n" }) {
        SCOPED_TRACE(before);
        MailSetup setup;
        addBob(setup);
        SessionRun run = runSession("querndc", setup, std::string(before) + "QUIT now please\r\nNOOP\r\n");
        std::string named = *before ? "+OK bob. Enter password\r\n" : "";
        EXPECT_EQ(run.transcript, greetingLine() + named + quitLine());
        EXPECT_EQ(run.status, 255);
        // Nothing is written to the error stream.
        EXPECT_EQ(run.err, "");
    }
}

// Entries that can never log in: no password word, or a password word
// longer than a plain password holds. Eleven characters still work.
TEST(Dialogue, EntriesWithoutUsablePassword)
{
    MailSetup setup;
    std::string box = setup.makeMailbox("box");
    // Three entries: one with no password word, one with a 12-character password and one with an
    // 11-character password. Only the 11-character one can log in.
    setup.writeUsers("nopw " + box + "\n" + "long " + box + " 123456789012\n" + "eleven " + box + " 12345678901\n");
    SessionRun run = runSession("querndc", setup,
                                "USER nopw\r\nPASS\r\nPASS x\r\nUSER long\r\nPASS 123456789012\r\nPASS 12345678901\r\n"
                                "USER eleven\r\nPASS 12345678901\r\nQUIT\r\n");
    EXPECT_EQ(run.transcript, greetingLine() + "+OK nopw. Enter password\r\n" + "-ERR Invalid password\r\n" +
                                  "-ERR Invalid password\r\n" + "+OK long. Enter password\r\n" +
                                  "-ERR Invalid password\r\n" + "-ERR Invalid password\r\n" +
                                  "+OK eleven. Enter password\r\n" + "+OK Login in\r\n" + quitLine());
}

// Whatever may carry a secret is masked in the log, also where the
// dialogue knows no such command; control bytes that a terminal would act
// on are written escaped, so `tail -f` cannot be made to show forged lines.
TEST(LineChannel, SecretsAndControlBytesInTheLog)
{
    // Any occurrence of this string or of a run of p's in the log means a secret reached it.
    const std::string secret = "c2VjcmV0";
    // 520 p's and the secret run past the 511-byte line limit, so the tail arrives as a line of
    // its own that must still be masked.
    const std::string longPass = "PASS " + std::string(520, 'p') + secret;
    // In the last case ESC and the two bytes of U+0085 become \xHH escapes and é is kept. A
    // backslash is escaped as \x5C so that a literal \x41 cannot pass for an escape. The reply,
    // not escaped, shows the name in lower case.
    const Case cases[] = {
        { "the tail of a PASS line cut at its limit", longPass + "\r\nNOOP\r\n",
          { { "PASS ****", "-ERR User unknown \r\n" }, { "****", unknown }, { "NOOP", noop } } },
        { "AUTH with a mechanism, its answer, and a command after", "AUTH PLAIN " + secret + "\r\n" + secret +
                                                                       "\r\n*\r\nNOOP\r\n",
          { { "AUTH PLAIN ****", unknown }, { "****", unknown }, { "****", unknown }, { "NOOP", noop } } },
        { "AUTH in any letter case, without a mechanism", "auth " + secret + "\r\n",
          { { "auth ****", unknown } } },
        { "control bytes escaped, UTF-8 kept", "USER \x1b[2J\xc2\x85\xc3\xa9\\x41\\y\r\n",
          { { "USER \\x1B[2J\\xC2\\x85\xc3\xa9\\x5Cx41\\y",
              "-ERR Invalid user name \x1b[2j\xc2\x85\xc3\xa9\\x41\\y\r\n" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailSetup setup;
        addBob(setup);
        SessionRun run = runSession("querndc", setup, c.input + "QUIT\r\n");
        std::string log = setup.log();
        EXPECT_EQ(log.find(secret), std::string::npos);
        EXPECT_EQ(log.find("ppp"), std::string::npos);
        std::string expected = logSent(greetingLine());
        for (const auto& [line, reply] : c.lines) {
            // The received lines are written with their S< prefix directly, in the masked and
            // escaped form the cases give.
            expected += "S< " + line + "\r\n";
            expected += logSent(reply);
        }
        EXPECT_EQ(logSessions(log), std::vector<std::string> { expected + logReceived("QUIT") + logSent(quitLine()) });
    }
}

// Commands that fail ten times in a row end the session, in either dialect,
// and the log says why; a success in between starts the count again, and
// wrong passwords, which have their own rule, do not count.
TEST(Dialogue, TenFailedCommandsInARowEndTheSession)
{
    for (const char* dialect : { "classic", "rfc1939" }) {
        SCOPED_TRACE(dialect);
        MailSetup setup;
        addBob(setup);
        std::string input;
        for (int i = 0; i < 9; ++i)
            input += "BOGUS\r\n";
        // The standard dialect ends a connection at its third failed login.
        int wrong = std::string(dialect) == "classic" ? 12 : 2;
        input += "USER bob\r\n";
        for (int i = 0; i < wrong; ++i)
            input += "PASS wrong\r\n";
        input += "PASS secret\r\n";
        // Nine failing RETR commands, then a STAT that succeeds and starts the count again, then
        // eleven empty lines. The tenth empty line ends the session, so the eleventh is never
        // answered.
        for (int i = 0; i < 9; ++i)
            input += "RETR 9\r\n";
        input += "STAT\r\n";
        for (int i = 0; i < 11; ++i)
            input += "\r\n";
        SessionRun run =
            runSession("querndc", setup, input, { { "QUERN_PROTOCOL", dialect }, { "QUERN_LOGIN_DELAY", "0" } });
        // Nine BOGUS lines and ten empty lines draw Unknown command; the wrong passwords do not
        // add to the count that ends the session.
        EXPECT_EQ(countOf(run.transcript, "-ERR Unknown command"), 9 + 10);
        EXPECT_EQ(countOf(run.transcript, std::string(dialect) == "classic" ? "-ERR Invalid password"
                                                                             : "-ERR [AUTH] Authentication failed"),
                  wrong);
        EXPECT_EQ(countOf(run.transcript, "+OK Login in"), 1);
        EXPECT_EQ(countOf(run.transcript, "-ERR no such message"), 9);
        EXPECT_TRUE(run.transcript.ends_with("-ERR Unknown command \r\n")) << run.transcript;
        // The log ends with the tenth failure and then the closing line that gives the reason.
        EXPECT_TRUE(setup.log().ends_with(logReceived("") + logSent("-ERR Unknown command \r\n") +
                                          "S! closing: 10 failed commands in a row\r\n"));
        EXPECT_EQ(run.status, 255);
    }
}

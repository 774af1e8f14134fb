/*
 * Runs the quernput delivery program as a child process against temporary mail setups and checks
 * what it stores, how it names it and what it prints. Each test builds a MailSetup whose
 * configuration directory holds a mailaddr user table naming mailbox directories. It runs quernput
 * with that directory and a recipient as arguments and the message on standard input. It then
 * compares the exit status, the output text and the mailbox contents. Exit status 0 means
 * delivered, 1 and 2 come from bad arguments, tables or mailboxes, and 75 from faults that may
 * pass, after which the mailbox must hold no visible or hidden file. Resource limits, private
 * mounts and SIGKILL force those faults.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

// Exit status of one quernput run together with the text Process::out returned for it.
struct Outcome {
    int status;
    std::string out;
};

// Runs quernput to completion with the given arguments, standard input and resource limits keyed
// by RLIMIT_* resource. The output is read only after wait has returned.
Outcome quernput(const std::vector<std::string>& args, const std::string& input = "",
             std::map<int, unsigned long> limits = {})
{
    Process::Options options;
    options.args = args;
    options.input = input;
    options.limits = std::move(limits);
    Process p(programPath("quernput"), options);
    int status = p.wait();
    return { status, p.out() };
}

// The visible messages of a mailbox (hidden files are not messages).
std::vector<std::string> messages(const std::string& box)
{
    std::vector<std::string> names;
    for (const std::string& name : listDirectory(box))
        if (name[0] != '.')
            names.push_back(name);
    return names;
}

// Fixture with two mailboxes, postmaster in the first table entry and bob in the second. The order
// matters because recipients the table does not name go to the first entry.
class Delivery : public testing::Test {
protected:
    void SetUp() override
    {
        postmaster = setup.makeMailbox("postmaster");
        bob = setup.makeMailbox("bob");
        // Each entry is a name, a mailbox directory and a password. The leading comment line must
        // be skipped for postmaster to count as the first entry.
        setup.writeUsers("# users\npostmaster " + postmaster + " pm\nbob " + bob + " secret\n");
    }
    // Delivers to bob and returns the bytes of the one file that appeared.
    std::string deliverToBob(const std::string& input)
    {
        Outcome run = quernput({ setup.etc(), "bob" }, input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        std::vector<std::string> files = messages(bob);
        EXPECT_EQ(files.size(), 1u);
        // Empty bytes are returned when no file appeared, so the failed size check is reported
        // instead of files[0] being read out of range.
        std::string bytes = files.empty() ? "" : readFile(bob + "/" + files[0]);
        // Every file, hidden ones included, is removed so that the next call in a loop again
        // expects exactly one file.
        for (const std::string& name : listDirectory(bob))
            ::unlink((bob + "/" + name).c_str());
        return bytes;
    }

    MailSetup setup;
    std::string postmaster;
    std::string bob;
};

} // namespace

// Each case gives raw input and the exact bytes stored: lines end in CR LF, a lone CR is dropped,
// 0x1A ends the input where it stands, a missing final LF is supplied, and NUL bytes and dot lines
// pass unchanged.
TEST_F(Delivery, InputBecomesCrLfLines)
{
    // A single line of 102400 bytes, to show that length alone does not split a line.
    const std::string longLine(100 * 1024, 'x');
    const struct {
        const char* name;
        std::string input;
        std::string stored;
    } cases[] = {
        { "LF lines", "A\nB\n", "A\r\nB\r\n" },
        { "CR LF lines", "A\r\nB\r\n", "A\r\nB\r\n" },
        { "CR inside a line", "U\rS\rER\n", "USER\r\n" },
        { "0x1A mid-line ends the input", "ab\x1a" "cd\nef\n", "ab\r\n" },
        { "no final LF", "A\nB", "A\r\nB\r\n" },
        { "empty input", "", "" },
        { "empty lines kept", "\n\nA\n", "\r\n\r\nA\r\n" },
        { "100 KiB line arrives whole", longLine + "\n", longLine + "\r\n" },
        { "dot lines unchanged", "Subject: x\n\n.\n..a\n", "Subject: x\r\n\r\n.\r\n..a\r\n" },
        { "NUL bytes kept", std::string("a\0b\n", 4), std::string("a\0b\r\n", 5) },
    };
    // All cases share the fixture's mailbox, which deliverToBob empties after each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deliverToBob(c.input), c.stored);
    }
}

// The name is the clock reading less 791000000, followed by .rcv, and the file has mode 0600.
TEST_F(Delivery, FileIsNamedByTheClockAndPrivate)
{
    // The readings before and after the run bound the number quernput may choose; the clock may
    // tick in between, so a range is checked rather than one value.
    long before = static_cast<long>(std::time(nullptr)) - 791000000;
    ASSERT_EQ(quernput({ setup.etc(), "bob" }, "x\n").status, 0);
    long after = static_cast<long>(std::time(nullptr)) - 791000000;
    std::vector<std::string> files = messages(bob);
    ASSERT_EQ(files.size(), 1u);
    long number = std::stol(files[0]);
    // Rebuilding the name from the parsed number rejects leading zeros and any suffix other than
    // .rcv.
    EXPECT_EQ(files[0], std::to_string(number) + ".rcv");
    EXPECT_GE(number, before);
    EXPECT_LE(number, after);
    struct stat st {};
    ASSERT_EQ(::stat((bob + "/" + files[0]).c_str(), &st), 0);
    // 07777 keeps only the permission bits and drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The full listing equals the visible one, so no temporary hidden file stays behind once the
    // message is published.
    EXPECT_EQ(listDirectory(bob), files); // no hidden file left
}

TEST_F(Delivery, RecipientsTheTableDoesNotNameGoToTheFirstEntry)
{
    for (const char* recipient : { "carl", "Bob", "bob@example.org" }) {
        SCOPED_TRACE(recipient);
        ASSERT_EQ(quernput({ setup.etc(), recipient }, "x\n").status, 0);
    }
    EXPECT_EQ(messages(postmaster).size(), 3u);
    EXPECT_TRUE(messages(bob).empty());
}

TEST_F(Delivery, FailuresAndTheirTexts)
{
    // No writeUsers call, so this configuration directory holds no mailaddr.
    MailSetup noTable;
    MailSetup commentsOnly;
    commentsOnly.writeUsers("# nobody\n\n# here\n");
    MailSetup missingBox;
    // The entry names a directory under the root that does not exist.
    missingBox.writeUsers("bob " + missingBox.root() + "/nowhere pw\n");
    MailSetup fileAsBox;
    // A regular file stands where a mailbox directory is expected.
    writeFile(fileAsBox.root() + "/file", "");
    fileAsBox.writeUsers("bob " + fileAsBox.root() + "/file pw\n");
    MailSetup noDirectory;
    // An entry with only a name gives an empty mailbox path, so the create attempt starts at /.
    noDirectory.writeUsers("bob\n");
    // "/tmp/" and 50 letters make 55 characters, one over the 54 that quernput accepts.
    const std::string longEtc = "/tmp/" + std::string(50, 'e');
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        { "no arguments", {}, 1, "Usage: sort <user>\n" },
        { "one argument", { setup.etc() }, 1, "Usage: sort <user>\n" },
        { "missing mailaddr", { noTable.etc(), "bob" }, 1, "Can not open " + noTable.etc() + "/mailaddr\n" },
        { "comments-only mailaddr", { commentsOnly.etc(), "bob" }, 1, "" },
        { "missing mailbox directory", { missingBox.etc(), "bob" }, 2, "Can not create " + missingBox.root() + "/nowhere/" },
        { "mailbox is a file", { fileAsBox.etc(), "bob" }, 2, "Can not create " + fileAsBox.root() + "/file/" },
        { "entry without a directory", { noDirectory.etc(), "bob" }, 2, "Can not create /" },
        { "over-long configuration directory", { longEtc, "bob" }, 1,
          "Configuration directory name too long (over 54 characters): " + longEtc + "\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = quernput(c.args, "message\n");
        EXPECT_EQ(run.status, c.status);
        // For status 2 the text names the file it tried, whose number follows the clock. Only the
        // prefix up to the directory and the .rcv ending are compared.
        if (c.status == 2) {
            EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
            EXPECT_EQ(run.out.substr(run.out.size() - 5), ".rcv\n");
        } else {
            EXPECT_EQ(run.out, c.out);
        }
    }
    // None of the failing runs may have stored anything for the fixture's bob.
    EXPECT_TRUE(messages(bob).empty());
    // The missing mailbox directory was not created: the root still holds only etc.
    EXPECT_TRUE(listDirectory(missingBox.root()).size() == 1); // only etc
    // The file standing in for a mailbox stays empty, so quernput wrote nothing into it.
    EXPECT_EQ(readFile(fileAsBox.root() + "/file"), "");
}

// A user table that cannot be opened or read for a reason that passes, or
// that does not fit in memory: the message is tried again later.
TEST_F(Delivery, UserTableFaultsThatPassExit75)
{
    MailSetup unreadable; // mailaddr is a directory: opening works, reading fails
    ASSERT_EQ(::mkdir((unreadable.etc() + "/mailaddr").c_str(), 0755), 0);
    // A limit of 3 descriptors leaves room for the standard streams only, so opening mailaddr
    // fails for a reason that may pass.
    const struct {
        const char* name;
        std::string etc;
        std::map<int, unsigned long> limits;
        std::string out;
    } cases[] = {
        { "descriptors used up", setup.etc(), { { RLIMIT_NOFILE, 3 } }, "Can not open " + setup.etc() + "/mailaddr\n" },
        { "mailaddr cannot be read", unreadable.etc(), {}, "Can not open " + unreadable.etc() + "/mailaddr\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sanitizer runtimes need descriptors of their own to start.
        if (!c.limits.empty() && quernput({}, "", c.limits).status != 1) {
            // The probe runs without arguments, so reaching the usage exit with status 1 proves
            // the program starts under these limits. Otherwise the case is passed over with a note
            // instead of failing.
            std::cout << "skipped: this build's quernput does not start under the limits of " << c.name << "\n";
            continue;
        }
        Outcome run = quernput({ c.etc, "bob" }, "message\n", c.limits);
        EXPECT_EQ(run.status, 75);
        EXPECT_EQ(run.out, c.out);
    }
    // Neither case may leave anything in bob's mailbox, hidden or visible.
    EXPECT_TRUE(listDirectory(bob).empty());
}

TEST_F(Delivery, UserTableBeyondMemoryExits75)
{
    // A limit on the address space that quernput runs in with a small table
    // but not with one of tens of megabytes. Sanitizers reserve far more.
    constexpr unsigned long addressSpace = 8 << 20;
    // This first run, with the small fixture table, proves that the limit alone does not stop
    // quernput. Its delivery is then removed so the final check sees only the second run.
    if (quernput({ setup.etc(), "bob" }, "x\n", { { RLIMIT_AS, addressSpace } }).status != 0)
        GTEST_SKIP() << "this build's quernput does not run in 8 MiB of address space";
    for (const std::string& name : listDirectory(bob))
        ::unlink((bob + "/" + name).c_str());
    std::string table = "bob " + bob + " secret\n";
    // 300000 entries of 42 to 47 bytes each make a table of about 13.9 MB, well beyond the 8 MiB
    // address space allowed.
    for (int i = 0; i < 300000; ++i)
        table += "user" + std::to_string(i) + " /var/mail/quern/user" + std::to_string(i) + " password\n";
    // The large table replaces the fixture's mailaddr. bob stays the first entry and still names
    // his mailbox.
    writeFile(setup.etc() + "/mailaddr", table);

    Outcome run = quernput({ setup.etc(), "bob" }, "message\n", { { RLIMIT_AS, addressSpace } });
    EXPECT_EQ(run.status, 75);
    // Running out of memory while reading the table exits 75 with this text, before any mailbox
    // file is created.
    EXPECT_EQ(run.out, "Can not allocate memory!\n");
    EXPECT_TRUE(listDirectory(bob).empty());
}

TEST(DeliveryFaults, PassingFaultsExit75AndLeaveNothing)
{
    if (!enterPrivateMounts())
        GTEST_SKIP() << "needs root: the test mounts file systems in a private mount namespace";
    const std::string small = "Subject: x\n\nbody\n";
    // One MiB of body, far beyond the 64 KiB tmpfs of the second case, so the write fails only
    // after the hidden file exists.
    const std::string large = "Subject: x\n\n" + std::string(1024 * 1024, 'z') + "\n";
    // The mailbox lies on a tmpfs of its own (fs/bob) when tmpfs options are
    // given; the inodes are used up in fs/fill, beside it.
    const struct {
        const char* name;
        const char* tmpfs;       // options, or none
        bool useUpInodes;
        bool readOnly;           // the mailbox bound read-only onto itself
        unsigned long fileLimit; // RLIMIT_NOFILE, or none
        // A reference to small or large, both of which outlive the loop.
        const std::string& input;
        const char* text;
    } cases[] = {
        { "no inodes left", "nr_inodes=8", true, false, 0, small, "Can not create " },
        { "space runs out in the middle of the copy", "size=64k", false, false, 0, large, "Can not write " },
        { "read-only mailbox", nullptr, false, true, 0, small, "Can not create " },
        { "descriptors used up", nullptr, false, false, 4, small, "Can not create " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailSetup setup;
        // FaultyMailbox prepares this case's fault, and ready() must hold before its path is used.
        FaultyMailbox faulty(setup.root(), c.tmpfs, c.useUpInodes, c.readOnly);
        ASSERT_TRUE(faulty.ready()) << faulty.error();
        const std::string& box = faulty.path();
        // Each case uses a fresh setup whose single entry points bob at the faulty mailbox.
        setup.writeUsers("bob " + box + " secret\n");
        std::map<int, unsigned long> limits;
        if (c.fileLimit)
            limits[RLIMIT_NOFILE] = c.fileLimit;

        Outcome run = quernput({ setup.etc(), "bob" }, c.input, limits);
        EXPECT_EQ(run.status, 75);
        // The message begins with the fault's text and the mailbox directory; the file's
        // clock-chosen number is not compared.
        EXPECT_EQ(run.out.rfind(c.text + box + "/", 0), 0u) << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - 5), ".rcv\n");
        EXPECT_EQ(listDirectory(box), std::vector<std::string>()); // nothing published, nothing hidden left
    }
}

// 24 quernput processes start before any of them is waited on, so they contend for the same
// clock-chosen names. Every run must succeed and keep its own message.
TEST_F(Delivery, ManyDeliveriesInOneSecondAllKept)
{
    constexpr int count = 24;
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < count; ++i) {
        Process::Options options;
        options.args = { setup.etc(), "bob" };
        options.input = "Subject: " + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n";
        // Process starts the child on construction; waiting comes only once all 24 are running.
        runs.push_back(std::make_unique<Process>(programPath("quernput"), options));
    }
    for (auto& run : runs)
        ASSERT_EQ(run->wait(), 0);
    std::vector<std::string> files = listDirectory(bob);
    ASSERT_EQ(files.size(), static_cast<size_t>(count)); // all visible, nothing hidden left
    std::set<std::string> bodies;
    for (const std::string& name : files)
        bodies.insert(readFile(bob + "/" + name));
    // Each of the 24 bodies is distinct, so a lost or overwritten message leaves one expected CR
    // LF body missing from the set.
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(bodies.count("Subject: " + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n"));
}

TEST_F(Delivery, TakenNameUsesNextNumber)
{
    // Names the clock gives now and in the seconds to come are taken, up to a
    // gap: a short run of them, and one as long as a burst of deliveries
    // leaves, with odd names beside it that are not taken numbers.
    const struct {
        const char* name;
        long taken;  // now .. now + taken - 1
        long gapAt;  // the first free number, counted from now
        long after;  // names taken behind the gap
    } cases[] = {
        { "a few taken names", 5, 5, 0 },
        { "a long run of taken names", 40, 40, 5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        long now = static_cast<long>(std::time(nullptr)) - 791000000;
        std::set<std::string> old;
        auto take = [&](long n) {
            std::string name = std::to_string(n) + ".rcv";
            writeFile(bob + "/" + name, "old " + name);
            old.insert(name);
        };
        // In the second case now to now+39 are taken, now+40 is the gap, now+41 stays free as a
        // spacer, and now+42 to now+46 are taken behind it.
        for (long n = now; n < now + c.taken; ++n)
            take(n);
        // One free name stands between the gap and the names behind it, so
        // that the leaps land in the gap also when the clock ticks before
        // quernput reads it.
        for (long n = c.gapAt + 2; n < c.gapAt + 2 + c.after; ++n)
            take(now + n);
        // A zero-padded name carrying the gap's number must not count as taken, so the new message
        // still lands on now + gapAt.
        writeFile(bob + "/0" + std::to_string(now + c.gapAt) + ".rcv", "not a taken number");
        ASSERT_EQ(quernput({ setup.etc(), "bob" }, "new\n").status, 0);
        const std::string expected = std::to_string(now + c.gapAt) + ".rcv";
        EXPECT_EQ(readFile(bob + "/" + expected), "new\r\n");
        for (const std::string& name : old)
            EXPECT_EQ(readFile(bob + "/" + name), "old " + name);
        // The old names, the zero-padded one and the new message: old.size() + 2.
        EXPECT_EQ(messages(bob).size(), old.size() + 2);
        // The mailbox is emptied so the next case starts from its own taken names.
        for (const std::string& name : listDirectory(bob))
            ::unlink((bob + "/" + name).c_str());
    }
}

TEST_F(Delivery, WriteFailurePublishesNothing)
{
    // RLIMIT_FSIZE of 4096 bytes stops the 64 KiB line partway. The write error must exit 75 and
    // leave no file, hidden or visible.
    Outcome run = quernput({ setup.etc(), "bob" }, std::string(64 * 1024, 'y') + "\n", { { RLIMIT_FSIZE, 4096 } });
    EXPECT_EQ(run.status, 75);
    EXPECT_EQ(run.out.rfind("Can not write " + bob + "/", 0), 0u) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - 5), ".rcv\n");
    EXPECT_TRUE(listDirectory(bob).empty()); // nothing published, nothing hidden left
}

TEST_F(Delivery, KilledHalfwayLeavesNoVisibleMessage)
{
    // Standard input is a pipe the test keeps open, so quernput waits for more input and cannot
    // finish before the kill.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    Process::Options options;
    options.args = { setup.etc(), "bob" };
    options.fds[0] = input[0];
    Process run(programPath("quernput"), options);
    ::close(input[0]);
    std::string part = "Subject: half\n\n" + std::string(200000, 'z');
    // 200000 bytes with no end of input, since the write end stays open.
    ASSERT_EQ(::write(input[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // Wait until the hidden file has taken part of the message, then kill.
    auto written = [&] {
        for (const std::string& name : listDirectory(bob))
            if (readFile(bob + "/" + name).size() > 0)
                return true;
        return false;
    };
    // Checks every millisecond until some file in the mailbox has content, giving up at
    // defaultDeadline.
    auto deadline = Clock::now() + defaultDeadline;
    while (!written() && Clock::now() < deadline)
        ::usleep(1000);
    ASSERT_TRUE(written());
    run.signal(SIGKILL);
    // A child killed by a signal is reported by Process::wait as 128 plus the signal number.
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    ::close(input[1]);
    EXPECT_TRUE(messages(bob).empty());
    // Any leftover must be a hidden file whose name begins with .quernput., which messages()
    // leaves out.
    for (const std::string& name : listDirectory(bob))
        EXPECT_EQ(name.rfind(".quernput.", 0), 0u) << name;
}

TEST_F(Delivery, DeliveredMessageIsServedExactly)
{
    // The message has no final LF and one line that starts with a dot.
    const std::string message = "Subject: hello\nFrom: a@b\n\nline one\n.dot line\nlast line";
    ASSERT_EQ(quernput({ setup.etc(), "bob" }, message).status, 0);
    const std::string stored = "Subject: hello\r\nFrom: a@b\r\n\r\nline one\r\n.dot line\r\nlast line\r\n";

    Session s = startSession("querndc", setup);
    // Reads the greeting line.
    s.client.line();
    s.client.command("USER bob");
    ASSERT_EQ(s.client.command("PASS secret"), "+OK Login in\r\n");
    EXPECT_EQ(s.client.command("STAT"), "+OK 1 message(s) \r\n");
    EXPECT_EQ(s.client.command("LIST 1"), "+OK 1 " + std::to_string(stored.size()) + " \r\n");
    s.client.send("RETR 1\r\n");
    // The reported size is that of the stored CR LF form. RETR doubles the leading dot and adds a
    // CR LF after the stored text before the closing dot line.
    EXPECT_EQ(s.client.until("\r\n.\r\n"),
              "+OK " + std::to_string(stored.size()) + " bytes\r\n"
              "Subject: hello\r\nFrom: a@b\r\n\r\nline one\r\n..dot line\r\nlast line\r\n\r\n.\r\n");
    s.client.command("QUIT");
    // querndc ends a session that was closed with QUIT with exit status 255.
    EXPECT_EQ(s.process.wait(), 255);
}

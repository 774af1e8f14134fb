// The maildrop through querndc: which files are messages, STAT, LIST,
// DELE, RSET, and which files remain in the mailbox after the session.
#include "test_support.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

using namespace testing_support;

namespace {

const std::string login = "USER bob\r\nPASS secret\r\n";
// The two replies querndc sends for the login above, in order; tests that build a whole transcript
// put them right after the greeting line.
const std::string loginReplies = "+OK bob. Enter password\r\n+OK Login in\r\n";

// Which file is message n (element n - 1), found from LIST's sizes: every
// message file in box must have a size of its own.
std::vector<std::string> filesByNumber(Client& client, const std::string& box)
{
    // LIST's multi-line answer is read up to its terminator, so the whole listing is in hand
    // before the directory is searched.
    client.send("LIST\r\n");
    std::istringstream list(client.until("\r\n.\r\n"));
    std::string line;
    std::getline(list, line); // +OK n message
    std::vector<std::string> files;
    int number = 0;
    long size = 0;
    // Each entry reads as "number size"; the final "." line fails the number extraction, which
    // ends the loop without a separate check for the terminator.
    while (list >> number >> size) {
        std::string found;
        // Every directory entry is checked for each listed size. If two files shared a size, the
        // one listed last would win, so the sizes must differ.
        for (const std::string& name : listDirectory(box)) {
            struct stat st {};
            // lstat does not follow symlinks, so only a regular file itself can match a listed
            // size.
            if (::lstat((box + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size)
                found = name;
        }
        // A size with no matching file is still pushed as an empty name, so element n - 1 keeps
        // lining up with message n.
        EXPECT_FALSE(found.empty()) << "no file of size " << size;
        files.push_back(found);
    }
    return files;
}

// bob (password secret) with these files (name and content) in his mailbox;
// returns the mailbox.
std::string bobWith(MailSetup& setup, const std::map<std::string, std::string>& files)
{
    // addUser returns the mailbox directory; the files are written into it in the map's order,
    // which is by name.
    std::string box = setup.addUser("bob", "secret");
    for (const auto& [name, content] : files)
        writeFile(box + "/" + name, content);
    return box;
}

// Each EXPECT here is non-fatal, so the session comes back even when the greeting or a login reply
// is off, and the test goes on.
Session loggedIn(const MailSetup& setup)
{
    Session s = startSession("querndc", setup);
    EXPECT_EQ(s.client.line(), greetingLine());
    EXPECT_EQ(s.client.command("USER bob"), "+OK bob. Enter password\r\n");
    EXPECT_EQ(s.client.command("PASS secret"), "+OK Login in\r\n");
    return s;
}

// The rest of a session after QUIT: the reply, then the server's close.
void quit(Session& s)
{
    s.client.send("QUIT\r\n");
    // rest() reads until the server closes, so the quit line must be the last thing sent.
    EXPECT_EQ(s.client.rest(), quitLine());
    // After QUIT the session is expected to end with exit status 255.
    EXPECT_EQ(s.process.wait(), 255);
}

// Names of files in a directory that go away (removed or moved off), in
// the order it happens.
class GoneWatcher {
public:
    // The descriptor is non-blocking, so gone() drains the queued events and stops when read finds
    // nothing left instead of waiting.
    explicit GoneWatcher(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        ::inotify_add_watch(fd_, dir.c_str(), IN_DELETE | IN_MOVED_FROM);
    }
    ~GoneWatcher() { ::close(fd_); }
    std::vector<std::string> gone()
    {
        std::vector<std::string> names;
        // Aligned for inotify_event, because events are read in place through reinterpret_cast.
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            // Events vary in length: each is a fixed header followed by len bytes of padded name,
            // and the pointer steps over both.
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                // Events without a name and names starting with '.' are left out, so only visible
                // names are reported.
                if (event->len > 0 && event->name[0] != '.')
                    names.emplace_back(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

} // namespace

// Regular files count as messages whatever their suffix. Hidden files, subdirectories and their
// contents, symlinks inside or out, FIFOs and sockets do not.
TEST(Maildrop, OnlyRegularVisibleFilesAreMessages)
{
    MailSetup setup;
    std::string box = setup.addUser("bob", "secret");
    writeFile(box + "/1.rcv", "Subject: one\r\n");
    writeFile(box + "/notes", "Subject: no suffix\r\n");
    writeFile(box + "/.hidden.rcv", "Subject: hidden\r\n");
    ::mkdir((box + "/sub").c_str(), 0755);
    writeFile(box + "/sub/2.rcv", "Subject: in a subdirectory\r\n");
    writeFile(setup.root() + "/outside", "Subject: outside the mailbox\r\n");
    // Created before the session starts, so the server's scan at login sees every kind of entry.
    ASSERT_EQ(::symlink((setup.root() + "/outside").c_str(), (box + "/3.rcv").c_str()), 0);
    ASSERT_EQ(::symlink("1.rcv", (box + "/4.rcv").c_str()), 0);
    ASSERT_EQ(::mkfifo((box + "/5.rcv").c_str(), 0644), 0);
    int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so sun_path always keeps its
    // terminating zero.
    std::strncpy(address.sun_path, (box + "/6.rcv").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Snapshot taken before login; the end of the test compares against it minus the two real
    // messages.
    const std::vector<std::string> before = listDirectory(box);

    Session s = loggedIn(setup);
    // Only 1.rcv and notes qualify, so the count is 2.
    EXPECT_EQ(s.client.command("STAT"), "+OK 2 message(s) \r\n");
    std::vector<std::string> files = filesByNumber(s.client, box);
    // Numbers follow the server's order, not the names, so the list is sorted before it is
    // compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string> { "1.rcv", "notes" }));
    s.client.send("RETR 1\r\nRETR 2\r\n");
    // Two pipelined RETRs give two answers, each ending with its own terminator, so two reads are
    // needed.
    std::string both = s.client.until("\r\n.\r\n") + s.client.until("\r\n.\r\n");
    EXPECT_NE(both.find("Subject: one\r\n"), std::string::npos);
    EXPECT_NE(both.find("Subject: no suffix\r\n"), std::string::npos);
    EXPECT_EQ(s.client.command("RETR 3"), "-ERR no such message\r\n");
    EXPECT_EQ(s.client.command("DELE 1"), "+OK message 1 deleted \r\n");
    EXPECT_EQ(s.client.command("DELE 2"), "+OK message 2 deleted \r\n");
    quit(s);
    ::close(unixSocket);

    std::vector<std::string> expected;
    std::copy_if(before.begin(), before.end(), std::back_inserter(expected),
                 [](const std::string& name) { return name != "1.rcv" && name != "notes"; });
    EXPECT_EQ(listDirectory(box), expected);
    // Removing what 3.rcv pointed at would have taken this file, so its survival shows the symlink
    // was never a message.
    EXPECT_TRUE(exists(setup.root() + "/outside"));
}

TEST(Maildrop, StatAndList)
{
    MailSetup setup;
    bobWith(setup, { { "1.rcv", "Subject: a\r\n" }, { "2.rcv", "Subject: b\r\n" } });
    struct Case {
        const char* command;
        const char* reply;
    };
    // Each file is 12 bytes ("Subject: a" plus CRLF). The reply echoes the argument as sent,
    // leading digits decide the number ("02", "2x", "+1"), and only the first argument counts.
    // 4294967297 is 2^32 + 1; it must be refused, not taken as message 1.
    const Case cases[] = {
        { "STAT", "+OK 2 message(s) \r\n" },
        { "LIST", "+OK 2 message \r\n1 12 \r\n2 12 \r\n.\r\n" },
        { "LIST 2", "+OK 2 12 \r\n" },
        { "LIST 02", "+OK 02 12 \r\n" },
        { "LIST 2x", "+OK 2x 12 \r\n" },
        { "LIST +1", "+OK +1 12 \r\n" },
        { "LIST 1 2", "+OK 1 12 \r\n" },
        { "LIST 0", "-ERR no such message \r\n" },
        { "LIST -1", "-ERR no such message \r\n" },
        { "LIST x", "-ERR no such message \r\n" },
        { "LIST 3", "-ERR no such message \r\n" },
        { "LIST 4294967297", "-ERR no such message \r\n" },
    };
    // Every command goes into one session, and the expected replies pile up in the same order, so
    // one transcript check covers them all.
    std::string input = login;
    std::string expected = greetingLine() + loginReplies;
    for (const Case& c : cases) {
        input += std::string(c.command) + "\r\n";
        expected += c.reply;
    }
    EXPECT_EQ(runSession("querndc", setup, input + "QUIT\r\n").transcript, expected + quitLine());
}

TEST(Maildrop, MissingOrEmptyMailboxIsAnEmptyMaildrop)
{
    MailSetup setup;
    std::string empty = setup.makeMailbox("empty");
    // bob gets an empty mailbox, ghost a directory that does not exist, and the nodir line has
    // neither mailbox nor password.
    setup.writeUsers("bob " + empty + " secret\nghost " + setup.root() + "/missing secret\nnodir\n");
    SessionRun run = runSession("querndc", setup,
                                login + "STAT\r\nLIST\r\nUSER ghost\r\nPASS secret\r\nSTAT\r\nLIST\r\nQUIT\r\n");
    // An empty mailbox and a missing one both give zero messages and an empty listing, and the
    // second login in the session gets the same treatment.
    EXPECT_EQ(run.transcript, greetingLine() + loginReplies + "+OK 0 message(s) \r\n" + "+OK 0 message \r\n.\r\n" +
                                  "+OK ghost. Enter password\r\n" + "+OK Login in\r\n" + "+OK 0 message(s) \r\n" +
                                  "+OK 0 message \r\n.\r\n" + quitLine());
}

TEST(Maildrop, DeleMarksStayUntilTheEnd)
{
    MailSetup setup;
    std::string box = bobWith(setup, { { "a.rcv", "Subject: a\r\n" }, { "b.rcv", "Subject: bb\r\n" } });
    Session s = loggedIn(setup);
    std::vector<std::string> files = filesByNumber(s.client, box);
    ASSERT_EQ(files.size(), 2u);
    // With no argument the reply echoes an empty number, which is why it holds two spaces.
    EXPECT_EQ(s.client.command("DELE"), "-ERR Can not delete message  \r\n");
    EXPECT_EQ(s.client.command("DELE 3"), "-ERR Can not delete message 3 \r\n");
    EXPECT_EQ(s.client.command("DELE x"), "-ERR Can not delete message x \r\n");
    EXPECT_EQ(s.client.command("DELE 1"), "+OK message 1 deleted \r\n");
    // "01" names the same message as "1"; marking it again is accepted, not refused.
    EXPECT_EQ(s.client.command("DELE 01"), "+OK message 01 deleted \r\n");
    // A marked message is still counted, listed and sent.
    EXPECT_EQ(s.client.command("STAT"), "+OK 2 message(s) \r\n");
    EXPECT_EQ(filesByNumber(s.client, box), files);
    std::string first = readFile(box + "/" + files[0]);
    s.client.send("RETR 1\r\n");
    // A marked message is still sent whole: "+OK", its byte count and " bytes", the file content,
    // then the terminator.
    EXPECT_EQ(s.client.until("\r\n.\r\n"), "+OK " + std::to_string(first.size()) + " bytes\r\n" + first + "\r\n.\r\n");
    // Nothing leaves the directory while the session runs.
    EXPECT_EQ(listDirectory(box).size(), 2u);
    quit(s);
    // Only the unmarked message remains once the session ends.
    EXPECT_EQ(listDirectory(box), std::vector<std::string> { files[1] });
}

// Whatever ends the session, the marks held at its end decide what goes.
TEST(Maildrop, WhatTheEndRemoves)
{
    struct Case {
        const char* name;
        const char* input;
        bool removed;
    };
    const Case cases[] = {
        { "QUIT", "DELE 1\r\nQUIT\r\n", true },
        { "client disconnects", "DELE 1\r\n", true },
        { "RSET clears the mark", "DELE 1\r\nRSET\r\nQUIT\r\n", false },
        { "marked again after RSET, then disconnect", "DELE 1\r\nRSET\r\nDELE 1\r\n", true },
        { "a failed PASS keeps the maildrop", "DELE 1\r\nPASS wrong\r\nQUIT\r\n", true },
        { "a later unknown USER keeps the marks", "DELE 1\r\nUSER nobody\r\nSTAT\r\nRSET\r\nDELE 1\r\nQUIT\r\n", true },
        { "nothing marked", "RETR 1\r\nTOP 1\r\n", false },
    };
    // Each case gets a fresh setup with the single message 1.rcv, so the cases do not affect one
    // another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailSetup setup;
        std::string box = bobWith(setup, { { "1.rcv", "Subject: a\r\n" } });
        // Inputs without QUIT end at EOF, which is how a client that disconnects is modelled.
        SessionRun run = runSession("querndc", setup, login + c.input);
        // Every way of ending, including a disconnect, is expected to exit with 255.
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(exists(box + "/1.rcv"), !c.removed);
        // A count of zero or one shows that no renamed copy of the file is left in the directory.
        EXPECT_EQ(listDirectory(box).size(), c.removed ? 0u : 1u); // nothing left aside
    }
}

TEST(Maildrop, RemovalGoesFromTheLastMessageToTheFirst)
{
    MailSetup setup;
    std::string box = bobWith(setup, { { "a.rcv", "Subject: a\r\n" }, { "b.rcv", "Subject: bb\r\n" },
                                       { "c.rcv", "Subject: ccc\r\n" } });
    Session s = loggedIn(setup);
    std::vector<std::string> files = filesByNumber(s.client, box);
    ASSERT_EQ(files.size(), 3u);
    // The watcher starts after the scan and the LIST, so it only sees removals made when the
    // session ends.
    GoneWatcher watcher(box);
    EXPECT_EQ(s.client.command("DELE 1"), "+OK message 1 deleted \r\n");
    EXPECT_EQ(s.client.command("DELE 3"), "+OK message 3 deleted \r\n");
    quit(s);
    // Message 3 is removed before message 1.
    EXPECT_EQ(watcher.gone(), (std::vector<std::string> { files[2], files[0] }));
    EXPECT_EQ(listDirectory(box), std::vector<std::string> { files[1] });
}

// A later USER changes who is named, never which directory the open
// maildrop reads or removes from.
TEST(Maildrop, LaterUserNeverRedirectsTheOpenMaildrop)
{
    MailSetup setup;
    std::string bob = setup.addUser("bob", "secret");
    std::string alice = setup.addUser("alice", "wonder");
    writeFile(bob + "/1.rcv", "Subject: for bob\r\n");
    writeFile(alice + "/1.rcv", "Subject: for alice, longer\r\n");
    // USER alice without PASS keeps bob's maildrop open. After the unknown USER nobody, STAT,
    // LIST, RETR and TOP answer "No user", yet DELE 1 still marks bob's message.
    SessionRun run = runSession("querndc", setup,
                                login + "USER alice\r\nLIST\r\nRETR 1\r\nTOP 1\r\nDELE 1\r\n"
                                        "USER nobody\r\nSTAT\r\nLIST\r\nRETR 1\r\nTOP 1\r\nDELE 1\r\nQUIT\r\n");
    // Bob's message is 18 bytes ("Subject: for bob" plus CRLF) and alice's is longer, so the sizes
    // in LIST and RETR show whose file was read.
    EXPECT_EQ(run.transcript, greetingLine() + loginReplies + "+OK alice. Enter password\r\n" +
                                  "+OK 1 message \r\n1 18 \r\n.\r\n" +
                                  "+OK 18 bytes\r\nSubject: for bob\r\n\r\n.\r\n" +
                                  "+OK\r\nSubject: for bob\r\n\r\n.\r\n" + "+OK message 1 deleted \r\n" +
                                  "-ERR Invalid user name nobody\r\n" + "-ERR No user \r\n" + "-ERR No user \r\n" +
                                  "-ERR No user  \r\n" + "-ERR No user \r\n" + "+OK message 1 deleted \r\n" + quitLine());
    // The mark set while alice was named removes bob's file at the end, and alice's file is left
    // as it was.
    EXPECT_FALSE(exists(bob + "/1.rcv"));
    EXPECT_EQ(readFile(alice + "/1.rcv"), "Subject: for alice, longer\r\n");
}

TEST(Maildrop, MoreThan256Messages)
{
    MailSetup setup;
    std::string box = setup.addUser("bob", "secret");
    // Each message is "Subject: 1001" to "Subject: 1300" plus CRLF, so every one is exactly 15
    // bytes.
    for (int i = 1; i <= 300; ++i)
        writeFile(box + "/" + std::to_string(i) + ".rcv", "Subject: " + std::to_string(1000 + i) + "\r\n");
    Session s = loggedIn(setup);
    EXPECT_EQ(s.client.command("STAT"), "+OK 300 message(s) \r\n");
    s.client.send("LIST\r\n");
    std::string list = s.client.until("\r\n.\r\n");
    // 302 newlines: one status line, 300 entries and the terminator.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 302);
    EXPECT_NE(list.find("\r\n300 15 \r\n.\r\n"), std::string::npos);
    s.client.send("RETR 300\r\n");
    // The 24 characters are "+OK 15 bytes", CRLF and "Subject: 1" (14 + 10). That holds for any of
    // the 300 files, since all of them start with "Subject: 1".
    EXPECT_EQ(s.client.until("\r\n.\r\n").substr(0, 24), "+OK 15 bytes\r\nSubject: 1");
    EXPECT_EQ(s.client.command("DELE 300"), "+OK message 300 deleted \r\n");
    EXPECT_EQ(s.client.command("DELE 1"), "+OK message 1 deleted \r\n");
    quit(s);
    // Of 300 files, the two marked ones are removed, leaving 298.
    EXPECT_EQ(listDirectory(box).size(), 298u);
}

// A message whose file another session removed: sized 0, not retrievable,
// and TOP's answer still ends.
TEST(Maildrop, FileRemovedBySomeoneElse)
{
    MailSetup setup;
    std::string box = bobWith(setup, { { "1.rcv", "Subject: a\r\n" }, { "2.rcv", "Subject: bb\r\n" } });
    Session s = loggedIn(setup);
    std::vector<std::string> files = filesByNumber(s.client, box);
    ASSERT_EQ(files.size(), 2u);
    std::string second = std::to_string(readFile(box + "/" + files[1]).size());
    // The file is removed behind the server's back, after the scan and the LIST that gave the
    // numbers.
    ASSERT_EQ(::unlink((box + "/" + files[0]).c_str()), 0);
    s.client.send("LIST\r\n");
    EXPECT_EQ(s.client.until("\r\n.\r\n"), "+OK 2 message \r\n1 0 \r\n2 " + second + " \r\n.\r\n");
    EXPECT_EQ(s.client.command("LIST 1"), "+OK 1 0 \r\n");
    EXPECT_EQ(s.client.command("RETR 1"), "-ERR no such message\r\n");
    s.client.send("TOP 1\r\n");
    // TOP on the missing message still sends "+OK", an empty line and the terminator, so a client
    // reading until "." does not hang.
    EXPECT_EQ(s.client.until("\r\n.\r\n"), "+OK\r\n\r\n.\r\n");
    // Marking a message whose file is gone is still accepted.
    EXPECT_EQ(s.client.command("DELE 1"), "+OK message 1 deleted \r\n");
    quit(s);
    EXPECT_EQ(listDirectory(box), std::vector<std::string> { files[1] });
}

// A large mailbox keeps the sizes it has seen while the kernel reports no
// change to their names; a removal is seen, also once the mailbox was so
// busy that the server lost track of its changes one by one.
TEST(Maildrop, LargeMailboxSizesFollowChanges)
{
    MailSetup setup;
    std::string box = bobWith(setup, { { "1.rcv", "Subject: a\r\n" }, { "2.rcv", "Subject: bb\r\n" } });
    // Hidden files (no messages) make the directory as large as one of a
    // few thousand messages, whatever the file system.
    for (int i = 0; i < 2000; ++i)
        writeFile(box + "/." + std::string(200, 'p') + std::to_string(i), "");
    // These two hidden files are only touched by the loop below, to produce change events that are
    // not messages.
    writeFile(box + "/.a", "");
    writeFile(box + "/.b", "");
    Session s = loggedIn(setup);
    std::vector<std::string> files = filesByNumber(s.client, box);
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(::unlink((box + "/" + files[0]).c_str()), 0);
    // The removal is noticed in a large directory as well: message 1 now reports size 0.
    EXPECT_EQ(s.client.command("LIST 1"), "+OK 1 0 \r\n");
    EXPECT_EQ(s.client.command("LIST 2"), "+OK 2 " + std::to_string(readFile(box + "/" + files[1]).size()) + " \r\n");
    // More changes than the kernel queues for one watcher (16384 by
    // default); alternating names, so none are merged.
    for (int i = 0; i < 20000; ++i)
        ::utimensat(AT_FDCWD, (box + (i % 2 ? "/.a" : "/.b")).c_str(), nullptr, 0);
    // This removal comes after the event overflow, so the server has to find it without a per-file
    // event.
    ASSERT_EQ(::unlink((box + "/" + files[1]).c_str()), 0);
    // Message 2 reports 0 even though its change was lost in the overflow.
    EXPECT_EQ(s.client.command("LIST 2"), "+OK 2 0 \r\n");
    quit(s);
}

// A file that took a scanned message's name after the scan is not that
// message: it is not sized, not sent and not removed.
TEST(Maildrop, NewFileUnderAScannedNameIsLeftAlone)
{
    struct Case {
        const char* name;
        void (*make)(const std::string& path, const std::string& outside);
    };
    // Three kinds of entry replace the scanned file under its name: a new regular file, a FIFO and
    // a symlink pointing out of the mailbox.
    const Case cases[] = {
        { "a new message", [](const std::string& path, const std::string&) { writeFile(path, "Subject: new one\r\n"); } },
        { "a FIFO", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0644); } },
        { "a symlink out of the mailbox",
          [](const std::string& path, const std::string& outside) { ::symlink(outside.c_str(), path.c_str()); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailSetup setup;
        std::string box = setup.addUser("bob", "secret");
        std::string outside = setup.root() + "/outside";
        writeFile(outside, "Subject: outside\r\n");
        writeFile(box + "/1.rcv", "Subject: scanned\r\n");
        // A new file must not share the scanned one's birth time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Session s = loggedIn(setup);
        // Unlinked after login, so the scan has already recorded the original 1.rcv.
        ASSERT_EQ(::unlink((box + "/1.rcv").c_str()), 0);
        c.make(box + "/1.rcv", outside);
        struct stat before {};
        // The replacement's inode is recorded, so the end of the test can show the same entry was
        // left in place.
        ASSERT_EQ(::lstat((box + "/1.rcv").c_str(), &before), 0);
        s.client.send("LIST\r\n");
        // The replacement is not sized: message 1 reports 0.
        EXPECT_EQ(s.client.until("\r\n.\r\n"), "+OK 1 message \r\n1 0 \r\n.\r\n");
        EXPECT_EQ(s.client.command("RETR 1"), "-ERR no such message\r\n");
        s.client.send("TOP 1\r\n");
        EXPECT_EQ(s.client.until("\r\n.\r\n"), "+OK\r\n\r\n.\r\n");
        EXPECT_EQ(s.client.command("DELE 1"), "+OK message 1 deleted \r\n");
        quit(s);
        struct stat after {};
        ASSERT_EQ(::lstat((box + "/1.rcv").c_str(), &after), 0);
        // The same inode after QUIT shows the marked name was not removed, because the entry under
        // it is not the scanned message.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(listDirectory(box), std::vector<std::string> { "1.rcv" });
        // The symlink case did not reach through to the file it points at.
        EXPECT_EQ(readFile(outside), "Subject: outside\r\n");
    }
}

// A second login scans afresh: new files appear, numbers are given anew and
// every earlier mark is dropped without removing anything.
TEST(Maildrop, SecondLoginRescansAndDropsMarks)
{
    MailSetup setup;
    std::string box = bobWith(setup, { { "1.rcv", "Subject: a\r\n" } });
    Session s = loggedIn(setup);
    // The mark is set before the new file arrives.
    EXPECT_EQ(s.client.command("DELE 1"), "+OK message 1 deleted \r\n");
    writeFile(box + "/2.rcv", "Subject: later\r\n");
    // No rescan yet, so the new file is not counted.
    EXPECT_EQ(s.client.command("STAT"), "+OK 1 message(s) \r\n");
    // A repeated PASS logs in again, which rescans the mailbox.
    EXPECT_EQ(s.client.command("PASS secret"), "+OK Login in\r\n");
    EXPECT_EQ(s.client.command("STAT"), "+OK 2 message(s) \r\n");
    quit(s);
    // The earlier mark was dropped by the second login, so both files remain after QUIT.
    EXPECT_EQ(listDirectory(box), (std::vector<std::string> { "1.rcv", "2.rcv" }));
}

// Hidden files of deliveries that were killed go at login once they have
// not changed for a day; files that may still be written, other hidden
// names, entries that are no regular files and the messages stay.
TEST(Maildrop, OldDeliveryLeftoversGoAtLogin)
{
    MailSetup setup;
    std::string box = bobWith(setup, { { "1.rcv", "Subject: one\r\n" }, { "2.rcv", "Subject: two\r\n" } });
    const std::string killedWriting = ".quernput.100.100.1000000000000000000.0";
    // A hard link, so removing this name must leave 2.rcv and its content in place.
    const std::string killedPublishing = ".quernput.101.101.1000000000000000000.0"; // a second name of 2.rcv
    // Aged only three hours below, so it may still be written and must stay.
    const std::string young = ".quernput.102.102.1000000000000000000.0";
    const std::string directory = ".quernput.103.103.1000000000000000000.0";
    const std::string link = ".quernput.104.104.1000000000000000000.0";
    writeFile(box + "/" + killedWriting, "Subject: half");
    ASSERT_EQ(::link((box + "/2.rcv").c_str(), (box + "/" + killedPublishing).c_str()), 0);
    writeFile(box + "/" + young, "Subject: still arriving");
    ASSERT_EQ(::mkdir((box + "/" + directory).c_str(), 0700), 0);
    writeFile(setup.root() + "/outside", "not in the mailbox");
    ASSERT_EQ(::symlink((setup.root() + "/outside").c_str(), (box + "/" + link).c_str()), 0);
    writeFile(box + "/.quernd-removing.200.200.1000000000000000000.0", "a session's");
    writeFile(box + "/.quernput", "not a delivery's name");
    writeFile(box + "/.notes", "someone's");

    // Sets access and modification times to now minus the given seconds; AT_SYMLINK_NOFOLLOW ages
    // the link itself, not the file it points at.
    auto age = [&](const std::string& name, time_t seconds) {
        timespec times[2] {};
        times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds;
        ASSERT_EQ(::utimensat(AT_FDCWD, (box + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    // 172800 seconds, older than the one-day limit; young's 10800 seconds (three hours) is below
    // it.
    const time_t twoDays = 2 * 24 * 60 * 60;
    for (const std::string& name : listDirectory(box))
        age(name, twoDays);
    age(young, 3 * 60 * 60);
    // The expected listing is everything present now, minus the two leftovers of killed
    // deliveries.
    std::vector<std::string> expected = listDirectory(box);
    std::erase(expected, killedWriting);
    std::erase(expected, killedPublishing);

    Session s = loggedIn(setup);
    // The cleanup has already happened at login, before any command is sent.
    EXPECT_EQ(listDirectory(box), expected);
    EXPECT_EQ(s.client.command("STAT"), "+OK 2 message(s) \r\n");
    quit(s);
    // The session's end removes nothing more, since nothing was marked.
    EXPECT_EQ(listDirectory(box), expected);
    EXPECT_EQ(readFile(box + "/1.rcv"), "Subject: one\r\n");
    EXPECT_EQ(readFile(box + "/2.rcv"), "Subject: two\r\n");
    EXPECT_EQ(readFile(setup.root() + "/outside"), "not in the mailbox");
}

// Client bytes of any kind through a real session (line reader, dispatcher,
// maildrop and retrieval) of each dialect over a socketpair, against a
// small fixture: two users, a few messages, and entries that are no
// messages. Checks that the dialogue stays in step (every command line gets
// one reply line or one whole multi-line answer, an answer to AUTH PLAIN's
// "+ " one reply once it is whole, and nothing follows QUIT's reply, the
// tenth failed command in a row or the standard dialect's third failed
// login), that only the right password logs in, and that the session
// removes exactly the files of the messages it marked, when its dialect
// removes them.
#include "fuzz/fuzz_support.h"
#include "platform/dir_scan.h"
#include "server/dialect.h"
#include "server/pop_server.h"
#include "server/sasl_plain.h"
#include "server/server_log.h"
#include "server/session.h"
#include "server/settings.h"
#include "store/user_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fuzz_support;

using Files = std::map<std::string, std::string>; // name -> content

struct Mailbox {
    std::string user;
    std::string password;
    std::string directory;
    Files messages;
};

struct Fixture {
    std::string root;
    std::vector<Mailbox> boxes;
};

std::set<std::string> namesIn(const std::string& directory)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

char fixtureRoot[] = "/tmp/quern-fuzz-XXXXXX";

void removeFixture()
{
    std::error_code ignored;
    std::filesystem::remove_all(fixtureRoot, ignored);
}

// Entries that are never messages and must outlive every session.
const std::set<std::string> bystanders { ".hidden", "sub", "5.rcv" };

const Fixture& fixture()
{
    static const Fixture made = [] {
        if (!::mkdtemp(fixtureRoot))
            fail("mkdtemp");
        std::atexit(removeFixture);
        Fixture f;
        f.root = fixtureRoot;
        const std::string longLine = std::string(255, 'L') + ".after the cut" + std::string(40, 'M');
        f.boxes = {
            { "bob", "secret", f.root + "/bob",
              { { "1.rcv", "Subject: one\r\n\r\nHello\r\n.dot line\r\n.\r\n" },
                { "2.rcv", "no header here\r\nsecond line\r\n" },
                { "3.rcv", "Subject: long\r\n" + longLine + "\r\n.x\r\nno line end" },
                { "4.rcv", "" },
                { "notes", std::string("Subject: a\0b\r\n\r\nnul\0body\r\n", 26) } } },
            { "ann", "pw", f.root + "/ann", { { "1.rcv", "Subject: ann\r\n\r\nfor ann\r\n" } } },
        };
        std::string users = "# fuzz fixture\r\n";
        for (const Mailbox& box : f.boxes) {
            ::mkdir(box.directory.c_str(), 0700);
            users += box.user + " " + box.directory + " " + box.password + "\r\n";
        }
        const std::string& bob = f.boxes[0].directory;
        writeFile(bob + "/.hidden", "Subject: hidden\r\n");
        ::mkdir((bob + "/sub").c_str(), 0700);
        writeFile(f.root + "/outside", "Subject: outside\r\n");
        if (::symlink((f.root + "/outside").c_str(), (bob + "/5.rcv").c_str()) != 0)
            fail("symlink");
        writeFile(f.root + "/mailaddr", users);
        if (loadUserTable((f.root + "/mailaddr").c_str()).count != static_cast<int>(f.boxes.size()))
            fail("user table");
        if (!ServerLog.open("/dev/null"))
            fail("log");
        std::strcpy(HostName, "fuzz");
        // A failed login's reply would wait seconds: too slow for fuzzing.
        Settings.loginDelayMs = Settings.loginDelayMaxMs = 0;
        return f;
    }();
    return made;
}

// Puts back what the last session removed; whatever else is there (a file
// that should not be) is left for the check to find.
void restore(const Fixture& f)
{
    for (const Mailbox& box : f.boxes)
        for (const auto& [name, content] : box.messages) {
            struct stat st {};
            if (::lstat((box.directory + "/" + name).c_str(), &st) != 0)
                writeFile(box.directory + "/" + name, content);
        }
}

// The command word (upper case; empty when it is too long to be one), the
// first argument and the second word, uncut.
void split(const std::string& line, std::string& word, std::string& argument, std::string& second)
{
    size_t at = 0;
    auto next = [&] {
        while (at < line.size() && isBlank(line[at]))
            ++at;
        size_t start = at;
        while (at < line.size() && !isBlank(line[at]))
            ++at;
        return line.substr(start, at - start);
    };
    word = next();
    argument = next().substr(0, 255);
    second = next();
    if (word.size() > 31)
        word.clear();
    for (char& c : word)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string exchange(const uint8_t* data, size_t size)
{
    return answersTo(data, size, [](int fd) { serveSession(fd); });
}

// Whether a positive reply to this command opens a multi-line answer.
bool multiLine(const std::string& word, const std::string& argument)
{
    if (word == "RETR" || word == "TOP" || (word == "LIST" && argument.empty()))
        return true;
    return ServerDialect == Dialect::standard && (word == "CAPA" || (word == "UIDL" && argument.empty()));
}

// One session in the current dialect.
void checkSession(const Fixture& f, const uint8_t* data, size_t size)
{
    restore(f);
    // The order in which the session's scan will number each mailbox.
    std::vector<std::vector<std::string>> order;
    for (const Mailbox& box : f.boxes) {
        order.emplace_back();
        UniqueFd dir(::open(box.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const ScannedFile& file : scanMessageFiles(dir.get()))
            order.back().push_back(file.name);
    }

    Transcript transcript(exchange(data, size));
    if (transcript.line() != "+OK fuzz POP server is ready\r\n")
        fail("greeting");
    bool standard = ServerDialect == Dialect::standard;
    // The mailbox of the user named by USER; unknownUser for a name that is
    // no user's, which the standard dialect takes as well.
    constexpr int noUser = -1;
    constexpr int unknownUser = -2;
    int named = noUser;
    int maildrop = -1;      // mailbox scanned by the last login
    std::set<int> marked;   // message numbers
    int failedInARow = 0;   // wrong passwords aside
    int failedLogins = 0;   // the standard dialect ends the session at the third
    bool quit = false;
    bool answering = false; // AUTH PLAIN has sent "+ "
    std::string answer;
    for (const CommandLine& commandLine : commandLines(data, size)) {
        std::string word, argument, second;
        split(commandLine.text, word, argument, second);
        bool isAnswer = answering;
        if (answering) {
            // The answer to "+ ", maybe in pieces: no reply until its end.
            answer += commandLine.text;
            if (commandLine.cut && answer.size() <= maxPlainAnswer)
                continue;
            answering = false;
            word = "AUTH";
            second = answer;
        }
        answer.clear();
        std::string reply = transcript.line();
        if (!isAnswer && standard && word == "AUTH" && reply == "+ \r\n" && second.empty()) {
            answering = true;
            failedInARow = 0;
            continue;
        }
        if (!startsWith(reply, "+OK") && !startsWith(reply, "-ERR"))
            fail("reply neither +OK nor -ERR", reply);
        if (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0)
            fail("reply without CR LF", reply);
        bool ok = startsWith(reply, "+OK");
        if (ok && multiLine(word, argument))
            transcript.answerBody();
        // A password checked and refused.
        bool wrongPassword = !ok && ((word == "PASS" && named != noUser) ||
                                     (standard && word == "AUTH" && reply == "-ERR [AUTH] Authentication failed\r\n"));
        if (word == "USER") {
            named = ok && standard ? unknownUser : noUser;
            for (size_t i = 0; ok && i < f.boxes.size(); ++i)
                if (reply == "+OK " + f.boxes[i].user + ". Enter password\r\n")
                    named = static_cast<int>(i);
            if (ok && named == noUser)
                fail("USER accepted an unknown name", reply);
        } else if (word == "PASS" && ok) {
            if (named < 0)
                fail("PASS accepted without a user");
            maildrop = named;
            marked.clear();
        } else if (standard && word == "AUTH") {
            if (ok) {
                PlainAnswer plain;
                if (!readPlainAnswer(second, plain))
                    fail("AUTH accepted a malformed answer", second);
                named = noUser;
                for (size_t i = 0; i < f.boxes.size(); ++i)
                    if (::strcasecmp(plain.user.c_str(), f.boxes[i].user.c_str()) == 0 &&
                        plain.password == f.boxes[i].password)
                        named = static_cast<int>(i);
                if (named < 0)
                    fail("AUTH accepted a wrong user or password", second);
                maildrop = named;
                marked.clear();
            } else if (wrongPassword) {
                named = noUser;
            }
        } else if (word == "DELE" && ok) {
            int n = messageNumber(argument.c_str());
            if (maildrop < 0 || n < 1 || n > static_cast<int>(order[static_cast<size_t>(maildrop)].size()))
                fail("DELE accepted a number outside the maildrop", argument);
            marked.insert(n);
        } else if (word == "RSET") {
            marked.clear();
        } else if (word == "QUIT") {
            if (reply != "+OK fuzz close connection\r\n")
                fail("QUIT reply", reply);
            quit = true;
            break;
        }
        if (!wrongPassword)
            failedInARow = ok ? 0 : failedInARow + 1;
        if (failedInARow == 10)
            break;
        if (wrongPassword && standard && ++failedLogins == 3)
            break;
    }
    if (!transcript.done())
        fail(quit ? "bytes after QUIT's reply" : "replies without a command line or after the session's end");
    // The standard dialect removes only at QUIT; the classic one whenever
    // the session ends.
    if (!quit && ServerDialect == Dialect::standard)
        marked.clear();

    // Exactly the marked messages of the last maildrop are gone; everything
    // else is there as it was.
    for (size_t i = 0; i < f.boxes.size(); ++i) {
        const Mailbox& box = f.boxes[i];
        std::set<std::string> expected;
        for (const auto& [name, content] : box.messages)
            expected.insert(name);
        if (static_cast<int>(i) == maildrop)
            for (int n : marked)
                expected.erase(order[i][static_cast<size_t>(n - 1)]);
        if (i == 0)
            expected.insert(bystanders.begin(), bystanders.end());
        if (namesIn(box.directory) != expected)
            fail("mailbox holds other files than expected", box.directory);
        for (const auto& [name, content] : box.messages)
            if (expected.count(name) && readFile(box.directory + "/" + name) != content)
                fail("message changed", name);
    }
}

} // namespace

// Every input goes through a session of each dialect.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    const Fixture& f = fixture();
    for (Dialect dialect : { Dialect::classic, Dialect::standard }) {
        ServerDialect = dialect;
        checkSession(f, data, size);
    }
    return 0;
}

#include "store/passwords.h"
#include "store/user_table.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace testing_support;

namespace {

// Each entry as "name|directory|password".
struct Loaded {
    int count;
    std::vector<std::string> entries;
};

Loaded load(const std::string& bytes)
{
    TempDir dir;
    writeFile(dir / "mailaddr", bytes);
    Loaded loaded { loadUserTable((dir / "mailaddr").c_str()).count, {} };
    EXPECT_EQ(loaded.count, userCount());
    for (int i = 0; i < userCount(); ++i) {
        UserEntry e = userEntry(i);
        loaded.entries.push_back(std::string(e.name) + "|" + e.directory + "|" + e.password);
    }
    return loaded;
}

} // namespace

TEST(UserTable, FileRules)
{
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> entries;
    };
    const std::string longLine = "a" + std::string(254, 'b') + std::string(45, 'c') + "\n";
    const Case cases[] = {
        { "crlf and lf read alike", "Bob /m/bob pw\r\n\r\nann /m/ann x\n", { "bob|/m/bob|pw", "ann|/m/ann|x" } },
        { "comments and empty lines", "# c\n\n#x y z\nbob d p\n", { "bob|d|p" } },
        { "hash behind blanks is an entry", "  #x d p\n", { "#x|d|p" } },
        { "blank line is an entry", " \t\nbob d p\n", { "||", "bob|d|p" } },
        { "fourth word ignored", "bob d p extra\n", { "bob|d|p" } },
        { "CR inside a word dropped", "b\rob d\r p\n", { "bob|d|p" } },
        { "0x1A ends the text", "bob d p\n\x1a" "ann d p\n", { "bob|d|p" } },
        { "last line without LF", "bob d p", { "bob|d|p" } },
        { "names lower-cased, others kept", "BoB D/X PaSs\n", { "bob|D/X|PaSs" } },
        { "high bytes belong to words", "b\xe9 d p\n", { "b\xe9|d|p" } },
        { "300-char line makes two pieces", longLine, { "a" + std::string(254, 'b') + "||", std::string(45, 'c') + "||" } },
        { "NUL ends a piece's text", std::string("bob d p \0zzz\n", 13), { "bob|d|p" } },
        { "NUL inside a password: no password", std::string("bob d ab\0cdefg\n", 15), { "bob|d|" } },
        { "NUL inside a directory: no mailbox", std::string("bob /m/b\0ob pw\n", 15), { "bob||" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded loaded = load(c.file);
        ASSERT_EQ(loaded.count, static_cast<int>(c.entries.size()));
        for (size_t i = 0; i < c.entries.size(); ++i)
            EXPECT_EQ(loaded.entries[i], c.entries[i]);
    }
}

TEST(UserTable, LookupsTakeTheFirstMatch)
{
    load("ann /m/ann a\nbob /m/bob1 b1\nbob /m/bob2 b2\n");
    char upper[] = "BOB";
    EXPECT_EQ(findUser(upper), 1);
    EXPECT_STREQ(upper, "bob");
    char nobody[] = "carl";
    EXPECT_EQ(findUser(nobody), -1);
    EXPECT_STREQ(directoryFor("bob"), "/m/bob1");
    EXPECT_STREQ(directoryFor("Bob"), "/m/ann");
    EXPECT_STREQ(directoryFor("bob@example.org"), "/m/ann");
}

TEST(UserTable, OverlongWordsStayInTheirField)
{
    std::string name(40, 'n'), dir(60, 'd'), password(20, 'p');
    Loaded loaded = load(name + " " + dir + " " + password + "\nnext d2 p2\n");
    ASSERT_EQ(loaded.count, 2);
    EXPECT_EQ(loaded.entries[0], name + "|" + dir + "|" + password);
    EXPECT_EQ(loaded.entries[1], "next|d2|p2");
    // A password word longer than a plain password can be never matches.
    EXPECT_FALSE(passwordMatches(0, password.c_str()));
}

TEST(UserTable, PasswordRules)
{
    load("bob d Secret\nnopass d\n");
    EXPECT_TRUE(passwordMatches(0, "Secret"));
    EXPECT_FALSE(passwordMatches(0, "secret"));
    EXPECT_FALSE(passwordMatches(0, "Secret1"));
    EXPECT_FALSE(passwordMatches(0, "Secre"));
    EXPECT_FALSE(passwordMatches(0, ""));
    // An entry without a password word can never log in.
    EXPECT_FALSE(passwordMatches(1, ""));
}

TEST(UserTable, MissingFileLeavesTableEmpty)
{
    load("bob d p\n");
    testing::internal::CaptureStdout();
    TableLoad missing = loadUserTable("/nonexistent/mailaddr");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not open /nonexistent/mailaddr\n");
    EXPECT_EQ(missing.count, 0);
    EXPECT_EQ(missing.openError, ENOENT);
    char name[] = "bob";
    EXPECT_EQ(findUser(name), -1);
}

// Lines are read in pieces of 255 characters. Wherever a piece's end falls
// in a line (pushed along by blanks in front), no word it cuts is used as a
// name, a directory or a password: neither the hash's prefix, nor the real
// password, nor a fragment of the name or directory ever logs in or
// receives mail.
TEST(UserTable, CutWordsAreNeverUsed)
{
    const std::string name = "bob";
    const std::string directory = "/var/mail/quern/bob";
    const std::string hash = "$6$salt$" + std::string(86, 'h');
    const std::string content = name + " " + directory + " " + hash;
    // The piece ends after `at` characters of the content: from the middle
    // of the blanks before it, through every word and every gap, to its end.
    for (size_t at = 0; at <= content.size(); ++at) {
        SCOPED_TRACE("piece ends after " + std::to_string(at) + " characters: \"" + content.substr(0, at) + "\"");
        const std::string line = std::string(255 - at, ' ') + content + "\n";
        load("postmaster /m/pm pm\n" + line + "alice /m/alice al\n");
        auto cutsInside = [&](size_t start, size_t length) { return at > start && at < start + length; };
        bool nameCut = cutsInside(0, name.size());
        bool directoryCut = cutsInside(name.size() + 1, directory.size());
        bool hashCut = cutsInside(name.size() + directory.size() + 2, hash.size());
        bool anyCut = nameCut || directoryCut || hashCut;

        // Entries of the long line: a field holds a whole word or nothing,
        // except a cut name, which is kept but matches no one; an entry with
        // a cut word has no password.
        ASSERT_EQ(userEntry(userCount() - 1).name, std::string("alice"));
        for (int i = 1; i < userCount() - 1; ++i) {
            UserEntry e = userEntry(i);
            auto wholeOrEmpty = [&](const std::string& field) {
                return field.empty() || field == name || field == directory || field == hash;
            };
            EXPECT_TRUE(wholeOrEmpty(e.directory)) << "entry " << i << " directory " << e.directory;
            EXPECT_TRUE(wholeOrEmpty(e.password)) << "entry " << i << " password " << e.password;
            EXPECT_EQ(e.cutLine != 0, anyCut) << "entry " << i;
            if (e.cutLine) {
                EXPECT_STREQ(e.password, "");
            }
            if (!wholeOrEmpty(e.name)) {
                std::string copy = e.name;
                EXPECT_NE(findUser(copy.data()), i) << "a cut name matched";
            }
        }
        // The password logs in nobody, neither whole nor in part.
        for (size_t prefix : { size_t { 3 }, size_t { 8 }, size_t { 11 }, hash.size() }) {
            for (int i = 0; i < userCount(); ++i) {
                EXPECT_FALSE(passwordMatches(i, hash.substr(0, prefix).c_str())) << "entry " << i;
            }
        }
        // bob is found only by his whole name, and only where it stands whole.
        char whole[] = "bob";
        int found = findUser(whole);
        EXPECT_EQ(found >= 0, !nameCut);
        // Mail for bob, or for any name bob's cut name may be part of, goes
        // to bob's whole directory, or nowhere.
        for (const char* recipient : { "bob", "b", "bo", "ob" }) {
            std::string got = directoryFor(recipient);
            EXPECT_TRUE(got.empty() || got == directory || got == "/m/pm") << recipient << " -> " << got;
            if (nameCut && std::string(recipient) == "bob") {
                EXPECT_EQ(got, "") << "bob's mail must not go to the default mailbox";
            }
            if (!nameCut && !directoryCut && at > name.size() + directory.size() + 1 && std::string(recipient) == "bob") {
                EXPECT_EQ(got, directory);
            }
        }
        // The entries around the long line are untouched.
        char alice[] = "alice";
        int a = findUser(alice);
        ASSERT_GE(a, 0);
        EXPECT_TRUE(passwordMatches(a, "al"));
        EXPECT_STREQ(directoryFor("alice"), "/m/alice");
        EXPECT_STREQ(directoryFor("nobody"), "/m/pm");
    }
}

TEST(UserTable, CutEntriesAreWarnedAboutOncePerLine)
{
    TempDir dir;
    writeFile(dir / "mailaddr", "pm /m/pm pm\n" + std::string(250, ' ') + "bob /m/bob secret\nann d " +
                                    std::string("ab\0cd\n", 6));
    std::string path = dir / "mailaddr";
    loadUserTable(path.c_str());
    static std::vector<std::string> warnings;
    warnings.clear();
    warnCutEntries(path.c_str(), [](const char* text) { warnings.emplace_back(text); });
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Warning: " + path + " line 2 has a word cut by the 255-character limit or a NUL byte: "
                           "its entries can never log in, and a cut name or directory is not used\n");
    EXPECT_NE(warnings[1].find(" line 3 "), std::string::npos);
}

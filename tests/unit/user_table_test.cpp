#include "store/passwords.h"
#include "store/user_table.h"
#include "test_support.h"

#include <gtest/gtest.h>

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
    Loaded loaded { loadUserTable((dir / "mailaddr").c_str()), {} };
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
        { "NUL ends a piece's text", std::string("bob d p\0zzz\n", 12), { "bob|d|p" } },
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
    EXPECT_EQ(loadUserTable("/nonexistent/mailaddr"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not open /nonexistent/mailaddr\n");
    char name[] = "bob";
    EXPECT_EQ(findUser(name), -1);
}

#include "store/passwords.h"

#include <gtest/gtest.h>

namespace {

// Hashes of "Tr0ub4dor&3" made with mkpasswd -m yescrypt, mkpasswd -m bcrypt,
// openssl passwd -6 and openssl passwd -5.
const char* const hashes[] = {
    "$y$j9T$rRBSaRbgvUSTIeWGWLDHP.$0KiOW/znh4zhBU/bsyIqZV5ia7/Xe0Vbb0jubWRChY3",
    "$2b$05$dlhhHoCr1L/.MSMi78mi.OnjmCTnMJANbQnJRiS3r3I43SjV8BTpC",
    "$6$/NPmd.B1uQXDGERS$YwFcb0dnHHjqjcA4yeHIh96Br.TShKwLhAyn0T5WdjgogGGVKq/s5/CD0ekvlTY23BnznC01HELHlZE5MNhJv1",
    "$5$GJJSTnruacWJbVmD$hz.mWCcaXIt6ZNu7M2uWd9VHko3.sx59a5N0kEkGQv7",
};

} // namespace

TEST(Passwords, HashesAreCheckedWithCrypt)
{
    for (const char* hash : hashes) {
        SCOPED_TRACE(hash);
        EXPECT_TRUE(checkPassword(hash, "Tr0ub4dor&3"));
        EXPECT_FALSE(checkPassword(hash, "tr0ub4dor&3"));
        EXPECT_FALSE(checkPassword(hash, ""));
        // The hash itself is not a password.
        EXPECT_FALSE(checkPassword(hash, hash));
    }
}

TEST(Passwords, PlainPasswordsAreComparedWhole)
{
    EXPECT_TRUE(checkPassword("Secret", "Secret"));
    EXPECT_TRUE(checkPassword("$short", "$short")); // 11 characters or fewer are plain
    for (const char* wrong : { "secret", "Secret1", "Secre", "" })
        EXPECT_FALSE(checkPassword("Secret", wrong)) << wrong;
    EXPECT_FALSE(checkPassword("", ""));
}

TEST(Passwords, MalformedHashesNeverMatch)
{
    const struct {
        const char* stored;
        const char* given;
    } cases[] = {
        { "averylongplainpassword", "averylongplainpassword" }, // too long for plain, not a hash
        { "$6$", "" },
        { "$6$salt$", "x" },
        { "$zz$unknownmethod$abcdef", "x" },
        { "*0averylongvalue", "x" },
        // A traditional DES hash has no "$" form.
        { "abJnggxhB/yWI", "password" },
        // A damaged hash: valid setting, wrong length of the result.
        { "$5$GJJSTnruacWJbVmD$hz.mWCcaXIt6ZNu7M2uWd9VHko3.sx59a5N0kEkGQv", "Tr0ub4dor&3" },
    };
    for (const auto& c : cases)
        EXPECT_FALSE(checkPassword(c.stored, c.given)) << c.stored;
}

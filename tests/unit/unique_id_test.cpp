/*
 * Checks that uniqueIdOf turns any file name and file identity into a printable id no longer than
 * maxUniqueIdLength, and that changing the inode, seconds, nanoseconds or name changes the id.
 */
#include "server/unique_id.h"

#include <gtest/gtest.h>

#include <set>

namespace {

bool allowed(const std::string& uid)
{
    // An id is allowed only if it is non-empty, within maxUniqueIdLength, and made only of
    // printable non-space ASCII from 0x21 to 0x7e.
    if (uid.empty() || uid.size() > maxUniqueIdLength)
        return false;
    for (unsigned char c : uid)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

} // namespace

TEST(UniqueId, AnyNameGivesAnAllowedId)
{
    // All-ones device and inode values and extreme stamps give the widest numeric prefix, so the
    // long names test the length cap.
    FileIdentity widest { ~dev_t(), ~ino_t(), -1, 999999999 };
    const std::string names[] = {
        "1006100859.rcv", "", "with space", std::string("nul\0byte", 8), "\xff\xfe", "#0123456789abcdef",
        std::string(255, 'n'), std::string(26, 'n'),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(allowed(uniqueIdOf(name, widest))) << uniqueIdOf(name, widest);
    }
    FileIdentity small { 1, 2, 3, 4 };
    // Inode, seconds and nanoseconds are joined by dots before the name, and the device value 1
    // does not appear.
    EXPECT_EQ(uniqueIdOf("5.rcv", small), "2.3.4.5.rcv");
}

TEST(UniqueId, DiffersWhenAnyPartDiffers)
{
    FileIdentity base { 1, 100, 1700000000, 5 };
    FileIdentity otherInode = base, otherSecond = base, otherTick = base;
    otherInode.ino = 101;
    otherSecond.stampSec += 1;
    otherTick.stampNsec += 4000000;
    std::set<std::string> ids { uniqueIdOf("7.rcv", base),        uniqueIdOf("7.rcv", otherInode),
                                uniqueIdOf("7.rcv", otherSecond), uniqueIdOf("7.rcv", otherTick),
                                uniqueIdOf("8.rcv", base),        uniqueIdOf("a b", base),
                                uniqueIdOf("a_b", base),          uniqueIdOf(std::string(200, 'a'), base),
                                uniqueIdOf(std::string(201, 'a'), base) };
    // All nine must be distinct, so a space and an underscore, or names of 200 and 201 characters,
    // never collide.
    EXPECT_EQ(ids.size(), 9u);
}

#include "server/unique_id.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

bool keptAsWritten(const std::string& name, size_t room)
{
    if (name.empty() || name.size() > room || name[0] == '#')
        return false;
    for (unsigned char c : name)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

// 64-bit FNV-1a: names that cannot stand in a unique-id as written.
uint64_t nameHash(const std::string& name)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

std::string uniqueIdOf(const std::string& fileName, const FileIdentity& id)
{
    // Hex inode, birth (or modification) time in seconds and nanoseconds:
    // at most 16 + 16 + 8 characters and three dots.
    char text[maxUniqueIdLength + 1];
    int length = std::snprintf(text, sizeof text, "%" PRIx64 ".%" PRIx64 ".%" PRIx32 ".", static_cast<uint64_t>(id.ino),
                               static_cast<uint64_t>(id.stampSec), id.stampNsec);
    std::string uid(text, static_cast<size_t>(length));
    // The name as written when it fits and holds only allowed bytes; any
    // other name (or one that could pass for a hash) by its hash.
    if (keptAsWritten(fileName, maxUniqueIdLength - uid.size())) {
        uid += fileName;
    } else {
        std::snprintf(text, sizeof text, "#%016" PRIx64, nameHash(fileName));
        uid += text;
    }
    return uid;
}

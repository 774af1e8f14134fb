// The unique-id that UIDL gives a message file.
#pragma once

#include "params.h"
#include "platform/dir_scan.h"

#include <string>


// Made of the file's identity and its name, so it stays the same for the
// life of the file (renames by a delivery keep inode and birth time) and is
// never given to a later file: that would need the same inode, the same
// birth time (to the file system's clock tick) and the same name.
std::string uniqueIdOf(const std::string& fileName, const FileIdentity& id);

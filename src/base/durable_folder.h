// Whether a folder can keep what the program writes there: every step that
// deletes anything relies on its writes reaching stable storage first.
#pragma once

#include <string>

// False, said on the console with the system's answer, when the file system
// of folder refuses to sync a file at all (some network and FUSE mounts):
// nothing that waits on a durable write can be done there.
bool folderKeepsWrites(const std::string& folder);

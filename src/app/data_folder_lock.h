// The turn of a run in its data directory, shared by the copies of the
// program that serve several exchanges.
#pragma once

#include <cstdint>
#include <string>

#include "platform/directory_lock.h"

// One run at a time works in a data directory; a run that finds it held waits
// its turn, up to a bound of 10 minutes (the guide names it), and the run log
// names whom it waited for: the holder's program, process and the start of
// its run. runStart: this run's start, told to the runs after it.
// False: still held at the bound. A directory that cannot be locked at all
// is no reason to stop (true, nothing held).
bool lockDataDirectory(DirectoryLock& lock, const std::string& directory,
                       const std::string& executable, int64_t runStart);

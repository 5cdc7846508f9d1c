// The lock of a data folder between runs of the program.
#pragma once

#include <cstdint>
#include <string>

// Who holds a directory's lock: the holder's program (file name without
// folder), its process and when its run began (seconds since 1970, UTC).
struct LockHolder {
  std::string program;
  int64_t process = 0;
  int64_t since = 0;
};

// An exclusive lock of the operating system on a directory, held until the
// holder ends, or its process does (a killed run never blocks the next one).
// Linux locks the directory itself; Windows a hidden lock file in it, removed
// when the last holder closes it. Those who find the lock held can ask who
// holds it: Linux tells from the system's table of locks, Windows from what
// the holder wrote into the lock file after its locked first byte. Nothing
// else is left in the directory.
class DirectoryLock {
 public:
  enum Result { locked, busy, unavailable };
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Tries for up to waitMilliseconds. busy: another holder kept it all that
  // time; unavailable: the directory cannot be locked at all (missing, or a
  // lock file cannot be made in it).
  Result acquire(const std::string& directory, uint32_t waitMilliseconds);

  // Says who holds the lock (after a locked acquire), for holderOf; failing
  // to say it does not matter. Linux needs nothing: the system knows.
  void nameHolder(const LockHolder& holder);

  // The present holder of the directory's lock; false when none can be told
  // (no holder, or one that cannot be seen).
  static bool holderOf(const std::string& directory, LockHolder& holder);

 private:
  intptr_t handle_ = -1;
};

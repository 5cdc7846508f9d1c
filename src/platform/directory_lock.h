// The lock of a data folder between runs of the program.
#pragma once

#include <cstdint>
#include <string>

// An exclusive lock of the operating system on a directory, held until the
// holder ends, or its process does (a killed run never blocks the next one).
// Linux locks the directory itself; Windows a hidden lock file in it, removed
// when the last holder closes it.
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

 private:
  intptr_t handle_ = -1;
};

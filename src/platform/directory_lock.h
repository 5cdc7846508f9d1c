// The lock of a data folder between runs of the program.
#pragma once

#include <cstdint>
#include <string>

// An exclusive lock of the operating system on a directory, held until the
// holder ends, or its process does (a killed run never blocks the next one).
// Linux locks the directory itself; Windows a hidden lock file in it, removed
// when the last holder closes it. A holder may leave a line of text saying who
// it is, for those that find the lock held (Linux: in the hidden file
// .vk4820.lock of the directory, left for the next holder to overwrite;
// Windows: in the lock file, after its locked first byte).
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

  // Leaves a line saying who holds the lock (after a locked acquire); failing
  // to write it does not matter.
  void nameHolder(const std::string& holder);

  // The text the present holder of the directory's lock left; empty when
  // none can be read (no holder, or one that left none).
  static std::string holderOf(const std::string& directory);

 private:
  intptr_t handle_ = -1;
  std::string directory_;
  bool named_ = false;  // Linux: the holder's file is this holder's to remove
};

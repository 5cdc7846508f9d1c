/*
 * Opens an input without blocking and checks the descriptor itself, and makes a directory whose
 * new entry is synced through its parent.
 */
#include "platform/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

std::FILE* openRegularInput(const std::string& path) {
  // O_NONBLOCK: opening a pipe that nobody writes to returns at once.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  // Only the open had to be non-blocking; reads through the stream get ordinary blocking mode.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr) close(fd);
  return file;
}

bool makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return syncDirectory(fileappend::parentDirectory(path));
  struct stat st {};
  // errno is still mkdir's here. lstat does not follow links, so a link to a directory gives
  // false.
  return errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

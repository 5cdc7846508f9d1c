#include "platform/files.h"
#include "platform/directory_lock.h"
#include "platform/durable_append.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/fd-posix.h"

const char kPathSeparator = '/';
const char* const kExecutableSuffix = "";
const bool kCaseInsensitiveNames = false;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool findFiles(const std::string& directory, const char* pattern, std::vector<FoundFile>& found) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.empty() ? "." : directory.c_str()));
  if (!dir) return false;
  std::string base = directory;
  if (!base.empty() && base.back() != '/') base += '/';
  while (struct dirent* entry = readdir(dir.get())) {
    if (fnmatch(pattern, entry->d_name, FNM_CASEFOLD) != 0) continue;
    // A pipe or a device is listed: whoever opens it must refuse it on the
    // opened handle anyway (openRegularFile), since it may take a file's
    // place after this look, and so tells the operator it was skipped.
    struct stat st {};
    if (stat((base + entry->d_name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    found.push_back(FoundFile{entry->d_name, static_cast<uint64_t>(st.st_size)});
  }
  return true;
}

bool pathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

PathKind localPathKind(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PathKind::missing : PathKind::other;
  return S_ISREG(st.st_mode) ? PathKind::regularFile : PathKind::other;
}

int openRegularFile(const std::string& path, bool linkTaken, ReadOpen& outcome) {
  // O_NONBLOCK: a pipe opens at once instead of waiting for a writer, and is
  // then refused by what the descriptor itself shows.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (linkTaken ? 0 : O_NOFOLLOW);
  Fd fd(open(path.c_str(), flags));
  if (fd.get() < 0) {
    outcome = !linkTaken && errno == ELOOP ? ReadOpen::notRegular : ReadOpen::failed;
    return -1;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    outcome = ReadOpen::failed;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    outcome = ReadOpen::notRegular;
    return -1;
  }
  int status = fcntl(fd.get(), F_GETFL);
  if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    outcome = ReadOpen::failed;
    return -1;
  }
  outcome = ReadOpen::opened;
  return fd.release();
}

FilePtr openRegularStream(const std::string& path, bool linkTaken, ReadOpen& outcome) {
  int fd = openRegularFile(path, linkTaken, outcome);
  if (fd < 0) return FilePtr();
  FilePtr file(fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    outcome = ReadOpen::failed;
  }
  return file;
}

void closeDescriptor(int fd) { ::close(fd); }

bool readFileEnds(int fd, uint64_t& size, uint8_t head[4], uint8_t tail[8]) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  std::memset(head, 0, 4);
  std::memset(tail, 0, 8);
  size_t first = size < 4 ? static_cast<size_t>(size) : 4;
  size_t last = size < 8 ? static_cast<size_t>(size) : 8;
  if (pread(fd, head, first, 0) != static_cast<ssize_t>(first)) return false;
  if (pread(fd, tail + 8 - last, last, st.st_size - static_cast<off_t>(last)) !=
      static_cast<ssize_t>(last)) {
    return false;
  }
  return lseek(fd, 0, SEEK_SET) == 0;
}

FilePtr openFile(const std::string& path, const char* mode) {
  return FilePtr(std::fopen(path.c_str(), mode));
}

int createNewFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
}

bool deleteFile(const std::string& path) {
  if (fileFaultNow(FileCall::remove)) return errno = EIO, false;
  return unlink(path.c_str()) == 0;
}

bool makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return syncDirectory(fileappend::parentDirectory(path));
  struct stat st {};
  return errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeDirectory(const std::string& path) {
  if (rmdir(path.c_str()) == 0) return syncDirectory(fileappend::parentDirectory(path));
  return errno == ENOENT;
}

bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat one {};
  struct stat two {};
  return stat(a.c_str(), &one) == 0 && stat(b.c_str(), &two) == 0 && S_ISDIR(one.st_mode) &&
         S_ISDIR(two.st_mode) && one.st_dev == two.st_dev && one.st_ino == two.st_ino;
}

std::string ownExecutablePath() {
  char buffer[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

bool readWholeFile(const std::string& path, std::string& content, int& error, bool linkTaken) {
  error = 0;
  content.clear();
  if (fileFaultNow(FileCall::read)) return error = EIO, false;
  ReadOpen opened = ReadOpen::failed;
  errno = 0;
  Fd in(openRegularFile(path, linkTaken, opened));
  if (in.get() < 0) {
    error = opened == ReadOpen::notRegular ? (errno == ELOOP ? ELOOP : EINVAL) : errno;
    return false;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error = errno, false;
    if (n == 0) return true;
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::string replacementPath(const std::string& executable) { return executable + ".new"; }

std::string setAsidePath(const std::string&) { return std::string(); }

void removeSetAside(const std::string&) {}

ExecutableReplace replaceExecutable(const std::string& executable, const std::string& content,
                                    int& error) {
  struct stat old {};
  if (stat(executable.c_str(), &old) != 0) {
    error = errno;
    return ExecutableReplace::notWritten;
  }
  std::string fresh = replacementPath(executable);
  // A name left by a killed configuration, or a link put there: only the name goes.
  unlink(fresh.c_str());
  // The program holds the password: readable by its owner alone from the first byte on.
  Fd out(open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) {
    error = errno;
    return error == EACCES || error == EROFS || error == EPERM
               ? ExecutableReplace::folderNotWritable
               : ExecutableReplace::notWritten;
  }
  // root configuring an operator's program leaves it the operator's. Where the account may not
  // (it owns the file anyway), the file stays its own.
  if (fchown(out.get(), old.st_uid, old.st_gid) != 0) error = 0;
  bool written = writeAll(out.get(), content.data(), content.size()) &&
                 fchmod(out.get(), 0700) == 0 && fsync(out.get()) == 0;
  if (!written) error = errno;
  if (!out.close() && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(fresh.c_str());
    return ExecutableReplace::notWritten;
  }
  if (rename(fresh.c_str(), executable.c_str()) != 0) {
    error = errno;
    unlink(fresh.c_str());
    return ExecutableReplace::notReplaced;
  }
  // Every start from now on runs the new file; the directory's sync only guards it against a
  // power loss, and on a failure a repeated /config is all it would take.
  syncDirectory(fileappend::parentDirectory(executable));
  return ExecutableReplace::done;
}

std::string systemErrorText(int error) { return std::strerror(error); }

int lastSystemError() { return errno; }

// POSIX opens never wait for another's share mode; a mandatory lock is long gone.
bool isFileHeldError(int error) { return error == EBUSY; }

std::string currentDirectory() {
  std::vector<char> buffer(PATH_MAX + 1);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return std::string();
  return buffer.data();
}

namespace fileappend {

constexpr size_t kWriteBackFrom = size_t{256} << 10;

AppendResult appendKept(const std::string& path, intptr_t& handle, const char* data, size_t size,
                        uint64_t& oldSize, bool& created) {
  if (handle == kNoHandle) {
    struct stat before {};
    created = lstat(path.c_str(), &before) != 0;
    if (!created && !S_ISREG(before.st_mode)) return AppendResult::notRegular;
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               0644));
    if (fd.get() < 0) return errno == ELOOP ? AppendResult::notRegular : AppendResult::openFailed;
    handle = fd.release();
  } else {
    created = false;
  }
  struct stat st {};
  bool regular = fstat(static_cast<int>(handle), &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) {
    closeKept(handle);
    handle = kNoHandle;
    return AppendResult::notRegular;
  }
  oldSize = static_cast<uint64_t>(st.st_size);
  if (writeAll(static_cast<int>(handle), data, size)) {
#ifdef SYNC_FILE_RANGE_WRITE
    // Write-back of a large append starts now, while the conversion goes on:
    // the sync at the end of the batch then finds little left to wait for.
    // Small appends are left to that sync, which writes them back together.
    if (size >= kWriteBackFrom) {
      sync_file_range(static_cast<int>(handle), static_cast<off_t>(oldSize),
                      static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    }
#endif
    return created ? AppendResult::created : AppendResult::appended;
  }
  // No partial line may stay behind; the write's error is what the caller reports.
  int error = errno;
  closeKept(handle);
  handle = kNoHandle;
  cutBack(path, oldSize, created);
  errno = error;
  return AppendResult::writeFailed;
}

bool syncKept(intptr_t handle) { return fdatasync(static_cast<int>(handle)) == 0; }

bool closeKept(intptr_t handle) {
  return handle == kNoHandle || close(static_cast<int>(handle)) == 0;
}

bool sync(const std::string& path) {
  Fd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The appends changed only content and size: fdatasync puts both down.
  return fd.get() >= 0 && fdatasync(fd.get()) == 0;
}

std::string syncRefusedBy(const std::string& folder) {
  std::string where = folder.empty() ? std::string(".") : folder;
  // A file without a name where the file system makes one: nothing is left
  // behind whatever stops the run or fails its removal. Elsewhere a named
  // one, removed at once.
  std::string path;
  int opened = open(where.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (opened < 0) {
    path = where + "/.vk4820.sync-trial-" + std::to_string(static_cast<long>(getpid()));
    opened = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  Fd fd(opened);
  if (fd.get() < 0) return std::string();
  // Empty: a file of the folder's that grows is never mistaken for a step's.
  int error = 0;
  if (fdatasync(fd.get()) != 0) error = errno;
  if (error == 0 && fsync(fd.get()) != 0) error = errno;
  fd.close();
  if (!path.empty()) unlink(path.c_str());
  switch (error) {
    case EINVAL:
      return "EINVAL";
    case ENOTSUP:
      return "ENOTSUP";
    case ENOSYS:
      return "ENOSYS";
    default:
      return std::string();
  }
}

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace fileappend

bool fileSize(const std::string& path, uint64_t& size) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool truncateFile(const std::string& path, uint64_t size) {
  if (fileFaultNow(FileCall::truncate)) return false;
  // Never through a link: the file it leads to is not the data directory's.
  Fd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  return fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         ftruncate(fd.get(), static_cast<off_t>(size)) == 0 && fsync(fd.get()) == 0 && fd.close();
}

bool syncDirectory(const std::string& directory) {
  Fd dir(open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.get() >= 0 && fsync(dir.get()) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 && syncDirectory(fileappend::parentDirectory(to));
}

bool moveFileNoReplace(const std::string& from, const std::string& to, bool& taken) {
  taken = false;
  bool moved = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
  if (!moved && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    // A kernel or file system without the flag: a second name fails on an
    // existing one as the flag would, and the first then goes.
    moved = link(from.c_str(), to.c_str()) == 0;
    if (moved) {
      unlink(from.c_str());
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
      // No hard links either (FAT): the name is claimed by a new empty file
      // of our own first, and only that is replaced.
      Fd claim(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (claim.get() >= 0) {
        moved = claim.close() && rename(from.c_str(), to.c_str()) == 0;
        if (!moved) {
          int why = errno;
          unlink(to.c_str());
          errno = why;
        }
      }
    }
  }
  if (!moved) {
    taken = errno == EEXIST;
    return false;
  }
  return true;
}

DurableAppendFile::~DurableAppendFile() { close(); }

bool DurableAppendFile::open(const std::string& path, bool, bool fresh) {
  close();
  struct stat st {};
  bool existed = lstat(path.c_str(), &st) == 0;
  // Never through a link, nor into a pipe or a device: only a plain file is
  // truncated or appended to.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  handle_ = fd;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fresh && ftruncate(fd, 0) != 0)) {
    close();
    return false;
  }
  if (!existed && !syncDirectory(fileappend::parentDirectory(path))) {
    close();
    return false;
  }
  return true;
}

bool DurableAppendFile::isOpen() const { return handle_ >= 0; }

bool DurableAppendFile::append(const char* data, size_t size) {
  if (handle_ < 0) return false;
  int fd = static_cast<int>(handle_);
  if (fileFaultNow(FileCall::journalWrite)) return false;
  return writeAll(fd, data, size) && fdatasync(fd) == 0;
}

void DurableAppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}


DirectoryLock::Result DirectoryLock::acquire(const std::string& directory,
                                             uint32_t waitMilliseconds) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unavailable;
  for (uint32_t waited = 0;; waited += 50) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      handle_ = fd;
      return locked;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return unavailable;
    }
    if (waited >= waitMilliseconds) {
      ::close(fd);
      return busy;
    }
    usleep(50 * 1000);
  }
}

DirectoryLock::~DirectoryLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // the lock goes with the descriptor
}

void DirectoryLock::nameHolder(const LockHolder&) {}

namespace {

// The whole of a small file of /proc; empty when it cannot be read.
std::string procText(const std::string& path) {
  std::string text;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
  if (!file) return text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
  return text;
}

// The process holding a flock on the file with this device and inode, from
// the system's table of locks; 0 when none does.
int64_t flockHolder(dev_t device, ino_t inode) {
  std::string locks = procText("/proc/locks");
  size_t at = 0;
  while (at < locks.size()) {
    size_t end = locks.find('\n', at);
    if (end == std::string::npos) end = locks.size();
    std::string line = locks.substr(at, end - at);
    at = end + 1;
    char kind[16], mode[16], access[16];
    long long pid = 0;
    unsigned int major = 0, minor = 0;
    unsigned long long ino = 0;
    // "1: FLOCK  ADVISORY  WRITE 26758 08:01:1234567 0 EOF"; a waiter's line has "->".
    if (line.find("->") != std::string::npos) continue;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %lld %x:%x:%llu", kind, mode, access, &pid,
                    &major, &minor, &ino) != 7) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") == 0 && major == major(device) &&
        minor == minor(device) && ino == static_cast<unsigned long long>(inode)) {
      return pid;
    }
  }
  return 0;
}

// When the process began, from its start in clock ticks after boot.
int64_t processStart(int64_t pid) {
  std::string stat = procText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state is field 3, the start time field 22.
  const char* p = stat.c_str() + close + 1;
  for (int field = 3; field < 22 && *p != '\0'; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  unsigned long long ticks = std::strtoull(p, nullptr, 10);
  std::string system = procText("/proc/stat");
  size_t boot = system.find("\nbtime ");
  long perSecond = sysconf(_SC_CLK_TCK);
  if (boot == std::string::npos || perSecond <= 0 || ticks == 0) return 0;
  return std::strtoll(system.c_str() + boot + 7, nullptr, 10) +
         static_cast<int64_t>(ticks / static_cast<unsigned long long>(perSecond));
}

// The program's file name; its command's first word when the file cannot be seen.
std::string processProgram(int64_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char target[PATH_MAX];
  ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  if (path.empty()) {
    std::string command = procText(proc + "/cmdline");
    path = command.substr(0, command.find('\0'));
  }
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.erase(path.size() - deleted.size());
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool DirectoryLock::holderOf(const std::string& directory, LockHolder& holder) {
  struct stat st {};
  if (stat(directory.empty() ? "." : directory.c_str(), &st) != 0) return false;
  int64_t pid = flockHolder(st.st_dev, st.st_ino);
  if (pid <= 0) return false;
  holder.process = pid;
  holder.program = processProgram(pid);
  holder.since = processStart(pid);
  return true;
}

/* Recording shim of tools/crash_explorer.py (LD_PRELOAD, Linux).
 *
 * Records every call of the program that changes the data folder
 * (VK_CRASH_DIR, absolute paths without a trailing slash, up to four, split by
 * ':' -- the data folder, and the outbox beside the program) into a text log
 * (VK_CRASH_LOG), one event a line, and the bytes written into a blob
 * (VK_CRASH_BLOB). Files are named by inode number, so that a copy written
 * under one name and renamed keeps its identity:
 *
 *   create INO PATH        a new empty file got the name PATH
 *   tmpfile INO DIR        a new file without a name (O_TMPFILE) in DIR
 *   trunc INO SIZE         its size set (O_TRUNC, ftruncate, truncate)
 *   write INO OFF LEN POS  LEN bytes at OFF, their bytes at POS of the blob
 *   fsync INO / fdatasync INO / dirsync PATH / syncfs
 *   rename FROM TO / unlink PATH / rmdir PATH / mkdir PATH / link INO PATH
 *   ftp COMMAND            a command that changes the exchange (DELE, STOR, ...)
 *
 * The calls are made and logged under one lock, so the log's order is the
 * order the kernel saw them in. Paths hold no newline (the tool refuses
 * folders that do). Built by the tool with gcc -shared -fPIC ... -ldl -lpthread.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static char folders[4][4096];
static size_t folderLengths[4];
static int folderCount;
static int logFd = -1;
static int blobFd = -1;
static long long blobPos;

static void *real(const char *name) { return dlsym(RTLD_NEXT, name); }

__attribute__((constructor)) static void start(void) {
  const char *dir = getenv("VK_CRASH_DIR");
  const char *log = getenv("VK_CRASH_LOG");
  const char *blob = getenv("VK_CRASH_BLOB");
  if (!dir || !log || !blob) return;
  while (*dir && folderCount < 4) {
    const char *end = strchr(dir, ':');
    size_t n = end ? (size_t)(end - dir) : strlen(dir);
    if (n >= sizeof folders[0]) return;
    memcpy(folders[folderCount], dir, n);
    folders[folderCount][n] = 0;
    folderLengths[folderCount++] = n;
    dir += n + (end ? 1 : 0);
  }
  logFd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  blobFd = (int)syscall(SYS_openat, AT_FDCWD, blob, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct stat st;
  if (blobFd >= 0 && fstat(blobFd, &st) == 0) blobPos = st.st_size;
}

static void emit(const char *format, ...) {
  if (logFd < 0) return;
  char line[9000];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0 || n >= (int)sizeof line - 1) return;
  line[n++] = '\n';
  syscall(SYS_write, logFd, line, (size_t)n);
}

static int inside(const char *path) {
  for (int i = 0; i < folderCount; i++) {
    size_t n = folderLengths[i];
    if (strncmp(path, folders[i], n) == 0 && (path[n] == '/' || path[n] == 0)) return 1;
  }
  return 0;
}

/* The absolute path of PATH seen from DIRFD; empty when it cannot be told. */
static void absolute(int dirfd, const char *path, char *out, size_t size) {
  out[0] = 0;
  if (!path) return;
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return;
    base[n] = 0;
  }
  snprintf(out, size, "%s/%s", base, path);
}

/* The path FD is open on, when it is inside the folder (a file without a
 * name yet counts by its folder); 0 otherwise. */
static int fdInside(int fd, char *out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return 0;
  out[n] = 0;
  return inside(out);
}

static unsigned long long inodeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

static void logWrite(int fd, off_t offset, const void *data, ssize_t written) {
  if (written <= 0) return;
  syscall(SYS_write, blobFd, data, (size_t)written);
  emit("write %llu %lld %zd %lld", inodeOf(fd), (long long)offset, written, blobPos);
  blobPos += written;
}

static int opened(int dirfd, const char *path, int flags, mode_t mode, int viaAt) {
  char full[4096];
  absolute(dirfd, path, full, sizeof full);
  int watched = inside(full) && (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC));
  struct stat before;
  int existed = watched && stat(full, &before) == 0;
  int fd;
  if (viaAt) {
    int (*f)(int, const char *, int, ...) = real("openat");
    fd = f(dirfd, path, flags, mode);
  } else {
    int (*f)(const char *, int, ...) = real("open");
    fd = f(path, flags, mode);
  }
  if (fd < 0 || !watched) return fd;
  int saved = errno;
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    emit("tmpfile %llu %s", inodeOf(fd), full);
  } else {
    if (!existed) emit("create %llu %s", inodeOf(fd), full);
    if (existed && (flags & O_TRUNC) && (flags & (O_WRONLY | O_RDWR))) emit("trunc %llu 0", inodeOf(fd));
  }
  errno = saved;
  return fd;
}

static mode_t modeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  pthread_mutex_lock(&lock);
  int fd = opened(AT_FDCWD, path, flags, mode, 0);
  int saved = errno;
  pthread_mutex_unlock(&lock);
  errno = saved;
  return fd;
}
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeOf(flags, ap);
  va_end(ap);
  pthread_mutex_lock(&lock);
  int fd = opened(dirfd, path, flags, mode, 1);
  int saved = errno;
  pthread_mutex_unlock(&lock);
  errno = saved;
  return fd;
}
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));

int creat(const char *path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char *path, mode_t mode) __attribute__((alias("creat")));

#define LOCKED(type, call, record)   \
  pthread_mutex_lock(&lock);         \
  type result = call;                \
  int saved = errno;                 \
  record;                            \
  pthread_mutex_unlock(&lock);       \
  errno = saved;                     \
  return result;

ssize_t write(int fd, const void *data, size_t size) {
  ssize_t (*f)(int, const void *, size_t) = real("write");
  char path[4096];
  if (fd <= 2 || !fdInside(fd, path, sizeof path)) return f(fd, data, size);
  pthread_mutex_lock(&lock);
  off_t offset;
  if (fcntl(fd, F_GETFL) & O_APPEND) {
    struct stat st;
    offset = fstat(fd, &st) == 0 ? st.st_size : -1;
  } else {
    offset = lseek(fd, 0, SEEK_CUR);
  }
  ssize_t result = f(fd, data, size);
  int saved = errno;
  logWrite(fd, offset, data, result);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return result;
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
  ssize_t (*f)(int, const struct iovec *, int) = real("writev");
  char path[4096];
  if (fd <= 2 || !fdInside(fd, path, sizeof path)) return f(fd, iov, count);
  emit("unrecorded writev %s", path);
  return f(fd, iov, count);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
  ssize_t (*f)(int, const void *, size_t, off_t) = real("pwrite");
  char path[4096];
  if (!fdInside(fd, path, sizeof path)) return f(fd, data, size, offset);
  LOCKED(ssize_t, f(fd, data, size, offset), logWrite(fd, offset, data, result))
}
ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset) __attribute__((alias("pwrite")));

int ftruncate(int fd, off_t size) {
  int (*f)(int, off_t) = real("ftruncate");
  char path[4096];
  if (!fdInside(fd, path, sizeof path)) return f(fd, size);
  LOCKED(int, f(fd, size), if (result == 0) emit("trunc %llu %lld", inodeOf(fd), (long long)size))
}
int ftruncate64(int fd, off_t size) __attribute__((alias("ftruncate")));

static int syncCall(int fd, const char *name) {
  int (*f)(int) = real(name);
  char path[4096];
  if (!fdInside(fd, path, sizeof path)) return f(fd);
  struct stat st;
  int directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (directory) {
    LOCKED(int, f(fd), if (result == 0) emit("dirsync %s", path))
  }
  LOCKED(int, f(fd), if (result == 0) emit("%s %llu", name, (unsigned long long)st.st_ino))
}
int fsync(int fd) { return syncCall(fd, "fsync"); }
int fdatasync(int fd) { return syncCall(fd, "fdatasync"); }

int syncfs(int fd) {
  int (*f)(int) = real("syncfs");
  LOCKED(int, f(fd), if (result == 0) emit("syncfs"))
}
void sync(void) {
  void (*f)(void) = real("sync");
  pthread_mutex_lock(&lock);
  f();
  emit("syncfs");
  pthread_mutex_unlock(&lock);
}

static int renamed(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  int (*f)(int, const char *, int, const char *, unsigned) = real("renameat2");
  char a[4096], b[4096];
  absolute(fromDir, from, a, sizeof a);
  absolute(toDir, to, b, sizeof b);
  LOCKED(int, f(fromDir, from, toDir, to, flags),
         if (result == 0 && (inside(a) || inside(b))) emit("rename %s\t%s", a, b))
}
int rename(const char *from, const char *to) { return renamed(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int fd1, const char *from, int fd2, const char *to) { return renamed(fd1, from, fd2, to, 0); }
int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
  return renamed(fd1, from, fd2, to, flags);
}

static int removed(int dirfd, const char *path, int flags) {
  int (*f)(int, const char *, int) = real("unlinkat");
  char a[4096];
  absolute(dirfd, path, a, sizeof a);
  LOCKED(int, f(dirfd, path, flags),
         if (result == 0 && inside(a)) emit("%s %s", flags & AT_REMOVEDIR ? "rmdir" : "unlink", a))
}
int unlink(const char *path) { return removed(AT_FDCWD, path, 0); }
int unlinkat(int dirfd, const char *path, int flags) { return removed(dirfd, path, flags); }
int rmdir(const char *path) { return removed(AT_FDCWD, path, AT_REMOVEDIR); }

static int madeDirectory(int dirfd, const char *path, mode_t mode) {
  int (*f)(int, const char *, mode_t) = real("mkdirat");
  char a[4096];
  absolute(dirfd, path, a, sizeof a);
  LOCKED(int, f(dirfd, path, mode), if (result == 0 && inside(a)) emit("mkdir %s", a))
}
int mkdir(const char *path, mode_t mode) { return madeDirectory(AT_FDCWD, path, mode); }
int mkdirat(int dirfd, const char *path, mode_t mode) { return madeDirectory(dirfd, path, mode); }

static int linked(int fromDir, const char *from, int toDir, const char *to, int flags) {
  int (*f)(int, const char *, int, const char *, int) = real("linkat");
  char b[4096];
  absolute(toDir, to, b, sizeof b);
  unsigned long long inode = 0;
  if ((flags & AT_EMPTY_PATH) && from && !from[0]) {
    inode = inodeOf(fromDir);
  } else {
    char a[4096];
    struct stat st;
    absolute(fromDir, from, a, sizeof a);
    if (stat(a, &st) == 0) inode = st.st_ino;
  }
  LOCKED(int, f(fromDir, from, toDir, to, flags),
         if (result == 0 && inside(b)) emit("link %llu %s", inode, b))
}
int link(const char *from, const char *to) { return linked(AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int fd1, const char *from, int fd2, const char *to, int flags) {
  return linked(fd1, from, fd2, to, flags);
}

/* The exchange's side: commands that change what it holds, as sent. */
static void ftpCommand(const void *data, size_t size) {
  static const char *const changing[] = {"DELE ", "STOR ", "RNFR ", "RNTO ", "MKD ", "RMD ", "APPE "};
  for (size_t i = 0; i < sizeof changing / sizeof changing[0]; i++) {
    size_t n = strlen(changing[i]);
    if (size > n && strncmp(data, changing[i], n) == 0) {
      char line[4096];
      size_t m = size < sizeof line - 1 ? size : sizeof line - 1;
      memcpy(line, data, m);
      while (m > 0 && (line[m - 1] == '\n' || line[m - 1] == '\r')) m--;
      line[m] = 0;
      emit("ftp %s", line);
      return;
    }
  }
}

ssize_t send(int fd, const void *data, size_t size, int flags) {
  ssize_t (*f)(int, const void *, size_t, int) = real("send");
  LOCKED(ssize_t, f(fd, data, size, flags), if (result > 0) ftpCommand(data, (size_t)result))
}

ssize_t sendto(int fd, const void *data, size_t size, int flags, const struct sockaddr *to,
               socklen_t length) {
  ssize_t (*f)(int, const void *, size_t, int, const struct sockaddr *, socklen_t) = real("sendto");
  LOCKED(ssize_t, f(fd, data, size, flags, to, length), if (result > 0) ftpCommand(data, (size_t)result))
}

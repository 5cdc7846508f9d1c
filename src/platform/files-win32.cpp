#include "platform/files.h"
#include "platform/directory_lock.h"
#include "platform/durable_append.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/handle-win32.h"
#include "platform/wide-win32.h"
#include "util/names.h"

const char kPathSeparator = '\\';
const char* const kExecutableSuffix = ".exe";
const bool kCaseInsensitiveNames = true;

namespace {

class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

bool findFiles(const std::string& directory, const char* pattern, std::vector<FoundFile>& found) {
  std::string search = directory;
  if (!search.empty() && search.back() != '\\') search += '\\';
  search += pattern;
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirstFileW(widened(search).c_str(), &data));
  if (find.get() == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    // Only files: a directory or a device is passed over (a link to a file
    // is read like the file, as on POSIX).
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) continue;
    found.push_back(FoundFile{narrowed(data.cFileName, wcslen(data.cFileName)),
                              (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow});
  } while (FindNextFileW(find.get(), &data));
  return true;
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(widened(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// A reparse point that leads elsewhere: a symbolic link, a junction, a WSL
// link. Others (cloud placeholders, deduplicated files) hold the file itself.
bool isLink(const std::string& path) {
  constexpr DWORD kLxSymlinkTag = 0xA000001D;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(widened(path).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  DWORD tag = data.dwReserved0;
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT ||
          tag == kLxSymlinkTag);
}

}  // namespace

PathKind localPathKind(const std::string& path) {
  // A device's name holds no file in any directory: nothing stands there
  // (the system would answer for the device, as if a file did).
  size_t slash = path.find_last_of("\\/");
  if (isWindowsDeviceName(slash == std::string::npos ? path : path.substr(slash + 1))) {
    return PathKind::missing;
  }
  DWORD attributes = GetFileAttributesW(widened(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? PathKind::missing
                                                                        : PathKind::other;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return PathKind::other;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLink(path)) return PathKind::other;
  return PathKind::regularFile;
}

int openRegularFile(const std::string& path, bool linkTaken, ReadOpen& outcome) {
  constexpr DWORD kLxSymlinkTag = 0xA000001D;
  outcome = ReadOpen::failed;
  // Where a link must be refused it is opened itself, not followed, so that
  // its reparse tag shows on the handle; any other reparse point (a cloud
  // placeholder, a deduplicated file) holds the file and is opened again
  // as a file.
  bool openLink = !linkTaken;
  for (;;) {
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (openLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    // Shared as fopen shares.
    Handle file(CreateFileW(widened(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, flags, nullptr));
    if (!file.valid()) return -1;
    // A pipe, a console or a printer port is no file to read to its end.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      outcome = ReadOpen::notRegular;
      return -1;
    }
    if (openLink && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
          tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT || tag.ReparseTag == kLxSymlinkTag) {
        outcome = ReadOpen::notRegular;
        return -1;
      }
      openLink = false;
      continue;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) return -1;
    file.release();  // the descriptor owns the handle now
    outcome = ReadOpen::opened;
    return fd;
  }
}

FilePtr openRegularStream(const std::string& path, bool linkTaken, ReadOpen& outcome) {
  int fd = openRegularFile(path, linkTaken, outcome);
  if (fd < 0) return FilePtr();
  FilePtr file(_fdopen(fd, "rb"));
  if (!file) {
    _close(fd);
    outcome = ReadOpen::failed;
  }
  return file;
}

void closeDescriptor(int fd) { _close(fd); }

bool readFileEnds(int fd, uint64_t& size, uint8_t head[4], uint8_t tail[8]) {
  struct _stati64 st {};
  if (_fstati64(fd, &st) != 0 || st.st_size < 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  std::memset(head, 0, 4);
  std::memset(tail, 0, 8);
  unsigned first = size < 4 ? static_cast<unsigned>(size) : 4u;
  unsigned last = size < 8 ? static_cast<unsigned>(size) : 8u;
  if (_lseeki64(fd, 0, SEEK_SET) != 0 || _read(fd, head, first) != static_cast<int>(first)) {
    return false;
  }
  if (_lseeki64(fd, st.st_size - last, SEEK_SET) < 0 ||
      _read(fd, tail + 8 - last, last) != static_cast<int>(last)) {
    return false;
  }
  return _lseeki64(fd, 0, SEEK_SET) == 0;
}

namespace {

// Opens path for writing; invalid, with notRegular set, when path is a link
// or not a plain disk file. The name is opened itself, not followed, so that
// a link shows its tag on the handle (also one put there after the look
// before); any other reparse point (a cloud placeholder, a deduplicated
// file) holds the file and is opened again as a file.
HANDLE openPlainForWriting(const std::string& path, DWORD disposition, bool& notRegular,
                           DWORD access = GENERIC_WRITE,
                           DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  constexpr DWORD kLxSymlinkTag = 0xA000001D;
  notRegular = localPathKind(path) == PathKind::other;
  if (notRegular) return INVALID_HANDLE_VALUE;
  bool openLink = true;
  for (;;) {
    DWORD flags = attributes | (openLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    Handle file(CreateFileW(widened(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                            flags, nullptr));
    if (!file.valid()) return INVALID_HANDLE_VALUE;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      notRegular = true;
      return INVALID_HANDLE_VALUE;
    }
    if (openLink && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
          tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT || tag.ReparseTag == kLxSymlinkTag) {
        notRegular = true;
        return INVALID_HANDLE_VALUE;
      }
      openLink = false;
      continue;
    }
    return file.release();
  }
}

}  // namespace

FilePtr openFile(const std::string& path, const char* mode) {
  return FilePtr(_wfopen(widened(path).c_str(), widened(mode, std::strlen(mode)).c_str()));
}

int createNewFile(const std::string& path) {
  return _wopen(widened(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TRUNC | _O_BINARY,
                _S_IREAD | _S_IWRITE);
}

bool deleteFile(const std::string& path) { return DeleteFileW(widened(path).c_str()) != 0; }

bool makeDirectory(const std::string& path) {
  std::wstring wide = widened(path);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool removeDirectory(const std::string& path) {
  if (RemoveDirectoryW(widened(path).c_str())) return true;
  DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

namespace {
// The volume and the file index: one directory has them once, whatever its name.
bool directoryIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  Handle dir(CreateFileW(widened(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return dir.get() != INVALID_HANDLE_VALUE && GetFileInformationByHandle(dir.get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
}  // namespace

bool sameDirectory(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION one{};
  BY_HANDLE_FILE_INFORMATION two{};
  return directoryIdentity(a, one) && directoryIdentity(b, two) &&
         one.dwVolumeSerialNumber == two.dwVolumeSerialNumber &&
         one.nFileIndexHigh == two.nFileIndexHigh && one.nFileIndexLow == two.nFileIndexLow;
}

std::string ownExecutablePath() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  return narrowed(buffer, n);
}

bool readWholeFile(const std::string& path, std::string& content, int& error, bool linkTaken) {
  error = 0;
  content.clear();
  ReadOpen opened = ReadOpen::failed;
  SetLastError(0);
  int fd = openRegularFile(path, linkTaken, opened);
  if (fd < 0) {
    DWORD code = GetLastError();
    error = static_cast<int>(opened == ReadOpen::notRegular || code == 0 ? ERROR_INVALID_FUNCTION
                                                                       : code);
    return false;
  }
  // The descriptor owns the handle and closes it.
  struct Descriptor {
    int fd;
    ~Descriptor() { _close(fd); }
  } owned{fd};
  HANDLE in = reinterpret_cast<HANDLE>(_get_osfhandle(owned.fd));
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &n, nullptr)) {
      return error = static_cast<int>(GetLastError()), false;
    }
    if (n == 0) return true;
    content.append(buffer, n);
  }
}

std::string replacementPath(const std::string& executable) { return executable + ".new"; }

std::string setAsidePath(const std::string& executable) { return executable + ".old"; }

void removeSetAside(const std::string& executable) {
  // Fails while a program started before the replacement still runs from it: a later start
  // tries again.
  DeleteFileW(widened(setAsidePath(executable)).c_str());
}

namespace {

bool writeWhole(const std::string& path, const std::string& content, DWORD& error) {
  // CREATE_NEW: never through a name that is already there, a link included.
  Handle out(CreateFileW(widened(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (out.get() == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  size_t at = 0;
  while (at < content.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - at, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(out.get(), content.data() + at, chunk, &n, nullptr) || n == 0) {
      error = GetLastError();
      return false;
    }
    at += n;
  }
  if (!FlushFileBuffers(out.get())) {
    error = GetLastError();
    return false;
  }
  return true;
}

}  // namespace

ExecutableReplace replaceExecutable(const std::string& executable, const std::string& content,
                                    int& error) {
  std::string fresh = replacementPath(executable);
  std::wstring wideFresh = widened(fresh);
  std::wstring wideAside = widened(setAsidePath(executable));
  std::wstring wideExecutable = widened(executable);
  DeleteFileW(wideFresh.c_str());  // left by a killed configuration
  DWORD code = 0;
  if (!writeWhole(fresh, content, code)) {
    error = static_cast<int>(code);
    DeleteFileW(wideFresh.c_str());
    return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT
               ? ExecutableReplace::folderNotWritable
               : ExecutableReplace::notWritten;
  }
  // The running program's file may be renamed but neither written nor replaced. The two renames
  // follow each other at once; between them the old file waits whole under the aside name and
  // the new one under its own.
  removeSetAside(executable);
  if (!MoveFileExW(wideExecutable.c_str(), wideAside.c_str(), MOVEFILE_WRITE_THROUGH)) {
    error = static_cast<int>(GetLastError());
    DeleteFileW(wideFresh.c_str());
    return ExecutableReplace::notReplaced;
  }
  if (!MoveFileExW(wideFresh.c_str(), wideExecutable.c_str(), MOVEFILE_WRITE_THROUGH)) {
    error = static_cast<int>(GetLastError());
    if (!MoveFileExW(wideAside.c_str(), wideExecutable.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return ExecutableReplace::nameLost;
    }
    DeleteFileW(wideFresh.c_str());
    return ExecutableReplace::notReplaced;
  }
  return ExecutableReplace::done;
}

int lastSystemError() { return static_cast<int>(GetLastError()); }

bool isFileHeldError(int error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

std::string systemErrorText(int error) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), LANG_USER_DEFAULT, reinterpret_cast<wchar_t*>(&buffer), 0,
      nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = narrowed(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text.empty() ? "Системная ошибка " + std::to_string(error) : text;
}

std::string currentDirectory() {
  DWORD length = GetCurrentDirectoryW(0, nullptr);
  if (length == 0) return std::string();
  std::wstring buffer(length, L'\0');
  DWORD n = GetCurrentDirectoryW(length, &buffer[0]);
  if (n == 0 || n >= length) return std::string();
  return narrowed(buffer.data(), n);
}

namespace fileappend {

AppendResult appendKept(const std::string& path, intptr_t& handle, const char* data, size_t size,
                        uint64_t& oldSize, bool& created) {
  if (handle == kNoHandle) {
    created = GetFileAttributesW(widened(path).c_str()) == INVALID_FILE_ATTRIBUTES;
    bool notRegular = false;
    Handle file(openPlainForWriting(path, OPEN_ALWAYS, notRegular));
    if (notRegular) return AppendResult::notRegular;
    if (!file.valid()) return AppendResult::openFailed;
    handle = reinterpret_cast<intptr_t>(file.release());
  } else {
    created = false;
  }
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  LARGE_INTEGER size0{};
  LARGE_INTEGER zero{};
  if (!GetFileSizeEx(h, &size0) || !SetFilePointerEx(h, zero, nullptr, FILE_END)) {
    closeKept(handle);
    handle = kNoHandle;
    return AppendResult::openFailed;
  }
  oldSize = static_cast<uint64_t>(size0.QuadPart);
  bool ok = true;
  const char* p = data;
  size_t left = size;
  while (ok && left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    ok = WriteFile(h, p, chunk, &written, nullptr) && written == chunk;
    p += written;
    left -= written;
  }
  if (ok) return created ? AppendResult::created : AppendResult::appended;
  // No partial line may stay behind.
  closeKept(handle);
  handle = kNoHandle;
  cutBack(path, oldSize, created);
  return AppendResult::writeFailed;
}

bool syncKept(intptr_t handle) {
  return FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) != 0;
}

bool closeKept(intptr_t handle) {
  return handle == kNoHandle || CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0;
}

bool sync(const std::string& path) {
  bool notRegular = false;
  Handle file(openPlainForWriting(path, OPEN_EXISTING, notRegular));
  return file.valid() && FlushFileBuffers(file.get());
}

std::string syncRefusedBy(const std::string& folder) {
  std::string path = (folder.empty() ? std::string(".") : folder) + "\\.vk4820.sync-trial-" +
                     std::to_string(static_cast<unsigned long>(GetCurrentProcessId()));
  Handle file(CreateFileW(widened(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.valid()) return std::string();
  // Empty: a file of the folder's that grows is never mistaken for a step's.
  DWORD error = FlushFileBuffers(file.get()) ? 0 : GetLastError();
  switch (error) {
    case ERROR_INVALID_FUNCTION:
      return "ERROR_INVALID_FUNCTION";
    case ERROR_INVALID_PARAMETER:
      return "ERROR_INVALID_PARAMETER";
    case ERROR_NOT_SUPPORTED:
      return "ERROR_NOT_SUPPORTED";
    default:
      return std::string();
  }
}

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash + 1);
}

}  // namespace fileappend

bool fileSize(const std::string& path, uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(widened(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLink(path))) {
    return false;
  }
  size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool truncateFile(const std::string& path, uint64_t size) {
  // Never through a link: the file it leads to is not the data directory's.
  bool notRegular = false;
  Handle file(openPlainForWriting(path, OPEN_EXISTING, notRegular));
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return file.valid() && SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) &&
         SetEndOfFile(file.get()) && FlushFileBuffers(file.get()) && file.close();
}

// Windows offers no flush of a directory: a new file's entry is left to the
// file system's own journal.
bool syncDirectory(const std::string&) { return true; }

bool replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExW(widened(from).c_str(), widened(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool moveFileNoReplace(const std::string& from, const std::string& to, bool& taken) {
  taken = false;
  if (MoveFileExW(widened(from).c_str(), widened(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD code = GetLastError();
  taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
  SetLastError(code);
  return false;
}

DurableAppendFile::~DurableAppendFile() { close(); }

bool DurableAppendFile::open(const std::string& path, bool hidden, bool fresh) {
  close();
  DWORD attributes = hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  // A hidden file is only opened again with its attribute given.
  DWORD present = GetFileAttributesW(widened(path).c_str());
  if (present != INVALID_FILE_ATTRIBUTES) attributes = present & ~FILE_ATTRIBUTE_DIRECTORY;
  // Never through a link: the file it leads to is not the directory's.
  bool notRegular = false;
  HANDLE h = openPlainForWriting(path, OPEN_ALWAYS, notRegular, FILE_APPEND_DATA | GENERIC_WRITE,
                                 attributes);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(h);
  LARGE_INTEGER zero{};
  if (fresh && (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))) {
    close();
    return false;
  }
  return true;
}

bool DurableAppendFile::isOpen() const { return handle_ != -1; }

bool DurableAppendFile::append(const char* data, size_t size) {
  if (handle_ == -1) return false;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) return false;
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return FlushFileBuffers(h) != 0;
}

void DurableAppendFile::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

DirectoryLock::~DirectoryLock() {
  // Closing the last handle releases the lock and removes the lock file.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

// Every holder locks the lock file's first byte; the holder's line follows it,
// where a waiting run can read it.
constexpr DWORD kLockHolderLimit = 512;

std::string lockFilePath(const std::string& directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path + ".vk4820.lock";
}

// "program\tprocess\tsince\n" after the locked first byte.
void writeLockHolder(HANDLE h, const LockHolder& holder) {
  std::string text = holder.program + "\t" + std::to_string(holder.process) + "\t" +
                     std::to_string(holder.since) + "\n";
  if (text.size() > kLockHolderLimit) return;
  LARGE_INTEGER after{};
  after.QuadPart = 1;
  DWORD written = 0;
  // A name is a courtesy: nothing more to do when it cannot be written.
  if (SetFilePointerEx(h, after, nullptr, FILE_BEGIN) &&
      WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    SetEndOfFile(h);
  }
}

}  // namespace

DirectoryLock::Result DirectoryLock::acquire(const std::string& directory,
                                             uint32_t waitMilliseconds) {
  std::string path = lockFilePath(directory);
  int missing = 0;
  for (uint32_t waited = 0;; waited += 50) {
    // While another holder has the file open (or it is being removed), the
    // open or the lock fails; both are waited for.
    HANDLE h = CreateFileW(widened(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return unavailable;
      // Refused although no lock file is there, again and again: the
      // directory takes no new file at all.
      bool absent = GetFileAttributesW(widened(path).c_str()) == INVALID_FILE_ATTRIBUTES &&
                    GetLastError() == ERROR_FILE_NOT_FOUND;
      missing = absent ? missing + 1 : 0;
      if (missing >= 3) return unavailable;
    } else {
      OVERLAPPED whole{};
      if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        handle_ = reinterpret_cast<intptr_t>(h);
        return locked;
      }
      CloseHandle(h);
    }
    if (waited >= waitMilliseconds) return busy;
    Sleep(50);
  }
}

void DirectoryLock::nameHolder(const LockHolder& holder) {
  if (handle_ != -1) writeLockHolder(reinterpret_cast<HANDLE>(handle_), holder);
}

bool DirectoryLock::holderOf(const std::string& directory, LockHolder& holder) {
  Handle file(CreateFileW(widened(lockFilePath(directory)).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  char text[kLockHolderLimit];
  OVERLAPPED after{};
  after.Offset = 1;
  DWORD n = 0;
  if (!ReadFile(file.get(), text, sizeof text, &n, &after) || n == 0) return false;
  std::string line(text, n);
  size_t tab1 = line.find('\t');
  size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
  if (tab2 == std::string::npos || line.back() != '\n') return false;  // none yet, or half written
  holder.program = line.substr(0, tab1);
  holder.process = std::strtoll(line.c_str() + tab1 + 1, nullptr, 10);
  holder.since = std::strtoll(line.c_str() + tab2 + 1, nullptr, 10);
  return true;
}

#include "platform/files.h"

#include <windows.h>

#include "platform/handle-win32.h"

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
  WIN32_FIND_DATAA data;
  FindHandle find(FindFirstFileA(search.c_str(), &data));
  if (find.get() == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    found.push_back(FoundFile{data.cFileName, data.nFileSizeLow});
  } while (FindNextFileA(find.get(), &data));
  return true;
}

bool pathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool copyFile(const std::string& from, const std::string& to) {
  return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

bool deleteFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

std::string ownExecutablePath() {
  char buffer[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  return std::string(buffer, n);
}

std::string currentDirectory() {
  DWORD length = GetCurrentDirectoryA(0, nullptr);
  if (length == 0) return std::string();
  std::string buffer(length, '\0');
  DWORD n = GetCurrentDirectoryA(length, &buffer[0]);
  if (n == 0 || n >= length) return std::string();
  buffer.resize(n);
  return buffer;
}

namespace fileappend {

AppendResult appendOnce(const std::string& path, const char* data, size_t size, uint64_t& oldSize,
                        bool& created) {
  created = GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
  Handle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return AppendResult::openFailed;
  LARGE_INTEGER size0{};
  LARGE_INTEGER zero{};
  if (!GetFileSizeEx(file.get(), &size0) ||
      !SetFilePointerEx(file.get(), zero, nullptr, FILE_END)) {
    return AppendResult::openFailed;
  }
  oldSize = static_cast<uint64_t>(size0.QuadPart);
  bool ok = true;
  const char* p = data;
  size_t left = size;
  while (ok && left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    ok = WriteFile(file.get(), p, chunk, &written, nullptr) && written == chunk;
    p += written;
    left -= written;
  }
  if (!file.close() || !ok) {
    // No partial line may stay behind.
    cutBack(path, oldSize, created);
    return AppendResult::writeFailed;
  }
  return created ? AppendResult::created : AppendResult::appended;
}

bool sync(const std::string& path) {
  Handle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.valid() && FlushFileBuffers(file.get());
}

// Windows offers no flush of a directory: a new file's entry is left to the
// file system's own journal.
bool syncDirectory(const std::string&) { return true; }

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash + 1);
}

void cutBack(const std::string& path, uint64_t oldSize, bool created) {
  if (created) {
    DeleteFileA(path.c_str());
    return;
  }
  Handle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  size.QuadPart = static_cast<LONGLONG>(oldSize);
  if (file.valid() && SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN)) {
    SetEndOfFile(file.get());
    FlushFileBuffers(file.get());
  }
}

}  // namespace fileappend

// Durable appends: several files appended to as one change (all on stable
// storage, or all cut back), and a file only ever appended to, each append
// synced. What undoes an append is in files.h (truncateFile, deleteFile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// notRegular: the path is a link or not a regular file, and is left alone.
enum class AppendResult { created, appended, openFailed, writeFailed, notRegular };

// Appends to several files as one change: every append lands on stable storage,
// or every file is cut back to what it held before. Whatever was not committed
// is rolled back when the batch ends.
class FileAppendBatch {
 public:
  FileAppendBatch() = default;
  ~FileAppendBatch();
  FileAppendBatch(const FileAppendBatch&) = delete;
  FileAppendBatch& operator=(const FileAppendBatch&) = delete;

  // Appends size bytes to the file at path, creating it when missing. A
  // failed or short write leaves that file as it was. A file may take several
  // appends; rolling back cuts it to what it held before the first.
  AppendResult append(const std::string& path, const char* data, size_t size);
  // Whether the batch made the file at path.
  bool createdFile(const std::string& path) const;
  // Puts every append of the batch on stable storage; when one cannot be,
  // rolls them all back and returns false.
  bool commit();
  // Cuts every file back to its size before the batch; removes the ones it created.
  void rollback();
  // The system's error number of the last append that failed (0: none yet).
  int lastError() const { return lastError_; }
  // Takes over the appends of other (which is left empty): this batch's
  // commit or rollback then covers them too.
  void absorb(FileAppendBatch& other);
  // From now on the files this batch appends to stay open until it ends, so
  // that many appends to one file (the lines of many call-data files for one
  // day) open it once; the commit syncs them through those handles.
  void keepFilesOpen();
  // Appends through other's open files (keepFilesOpen), as a part of it that
  // other absorbs later.
  void shareOpenFiles(const FileAppendBatch& other);

 private:
  struct Appended {
    std::string path;
    uint64_t oldSize;
    bool created;
  };
  class OpenFiles;
  bool syncAll() const;
  // Closes the file's kept handle, if any: before its cut-back, which may remove it.
  void forgetOpen(const std::string& path);

  std::vector<Appended> appended_;
  std::shared_ptr<OpenFiles> open_;
  int lastError_ = 0;
};

// What a batch asks of the system, one file at a time.
namespace fileappend {
// Appends size bytes (creating the file when missing) and starts writing them
// back where the system allows; on a failed or short write the file is left
// as it was. oldSize and created tell what it was. Never follows a link: a
// link or anything but a regular file is refused.
AppendResult appendOnce(const std::string& path, const char* data, size_t size, uint64_t& oldSize,
                        bool& created);
// As appendOnce, through a handle kept open between appends: opened at the
// first (handle kNoHandle then; the handle made is handed back), used as it
// is by later ones. A failed append leaves the file as it was and closes the
// handle (kNoHandle again).
constexpr intptr_t kNoHandle = -1;
AppendResult appendKept(const std::string& path, intptr_t& handle, const char* data, size_t size,
                        uint64_t& oldSize, bool& created);
// Puts the content of a file kept open on stable storage.
bool syncKept(intptr_t handle);
// Closes a kept handle (kNoHandle: nothing to close); false when the close failed.
bool closeKept(intptr_t handle);
// Puts the file's content on stable storage.
bool sync(const std::string& path);
// Whether the file system of folder refuses to put a file on stable storage
// at all (some network and FUSE mounts answer every sync with EINVAL): the
// error's name ("EINVAL", "ERROR_INVALID_FUNCTION", ...) when it does, empty
// when a sync of an empty trial file there works or fails for another reason.
std::string syncRefusedBy(const std::string& folder);
// The directory of a file's path, as syncDirectory takes it.
std::string parentDirectory(const std::string& path);
// Undoes appends: removes the file when they created it, else cuts it back
// to oldSize with truncateFile. Best effort: a rollback has no one to tell.
void cutBack(const std::string& path, uint64_t oldSize, bool created);
}  // namespace fileappend

// A file that is only ever appended to, each append on stable storage
// before it returns. Windows marks a hidden file hidden.
class DurableAppendFile {
 public:
  DurableAppendFile() = default;
  ~DurableAppendFile();
  DurableAppendFile(const DurableAppendFile&) = delete;
  DurableAppendFile& operator=(const DurableAppendFile&) = delete;

  // Opens (creating it, with its directory entry made durable, when missing)
  // or truncates to nothing when fresh is set.
  bool open(const std::string& path, bool hidden, bool fresh = false);
  bool isOpen() const;
  // Writes all size bytes at the end and syncs them.
  bool append(const char* data, size_t size);
  void close();

 private:
  intptr_t handle_ = -1;
};

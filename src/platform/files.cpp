#include "platform/files.h"
#include "platform/durable_append.h"

#include <algorithm>
#include <atomic>
#include <thread>

// The files a batch keeps open, by path: a group's few day files.
class FileAppendBatch::OpenFiles {
 public:
  OpenFiles() = default;
  ~OpenFiles() {
    for (File& f : files_) fileappend::closeKept(f.handle);
  }
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  // The path's handle, kNoHandle until it is opened; nullptr without memory for it.
  intptr_t* handleOf(const std::string& path) {
    for (File& f : files_) {
      if (f.path == path) return &f.handle;
    }
    try {
      files_.push_back(File{path, fileappend::kNoHandle});
    } catch (const std::exception&) {
      return nullptr;
    }
    return &files_.back().handle;
  }
  intptr_t find(const std::string& path) const {
    for (const File& f : files_) {
      if (f.path == path) return f.handle;
    }
    return fileappend::kNoHandle;
  }
  void close(const std::string& path) {
    for (File& f : files_) {
      if (f.path != path || f.handle == fileappend::kNoHandle) continue;
      fileappend::closeKept(f.handle);
      f.handle = fileappend::kNoHandle;
    }
  }

 private:
  struct File {
    std::string path;
    intptr_t handle;
  };
  std::vector<File> files_;
};

void FileAppendBatch::keepFilesOpen() {
  if (!open_) open_ = std::make_shared<OpenFiles>();
}

void FileAppendBatch::shareOpenFiles(const FileAppendBatch& other) { open_ = other.open_; }

void FileAppendBatch::forgetOpen(const std::string& path) {
  if (open_) open_->close(path);
}

bool renameWithoutReplacing(const std::string& from, const std::string& to) {
  bool taken = false;
  return moveFileNoReplace(from, to, taken) && syncDirectory(fileappend::parentDirectory(to));
}

namespace fileappend {

void cutBack(const std::string& path, uint64_t oldSize, bool created) {
  if (created) {
    deleteFile(path);
  } else {
    truncateFile(path, oldSize);
  }
}

// The single append is the kept one, closed at once.
AppendResult appendOnce(const std::string& path, const char* data, size_t size, uint64_t& oldSize,
                        bool& created) {
  intptr_t handle = kNoHandle;
  AppendResult result = appendKept(path, handle, data, size, oldSize, created);
  if (!closeKept(handle)) {
    // No partial line may stay behind.
    cutBack(path, oldSize, created);
    return AppendResult::writeFailed;
  }
  return result;
}

}  // namespace fileappend

AppendResult FileAppendBatch::append(const std::string& path, const char* data, size_t size) {
  // Room for the record first: an append the batch could not take back must not happen.
  appended_.reserve(appended_.size() + 1);
  uint64_t oldSize = 0;
  bool created = false;
  intptr_t* kept = open_ ? open_->handleOf(path) : nullptr;
  AppendResult result = kept != nullptr
                            ? fileappend::appendKept(path, *kept, data, size, oldSize, created)
                            : fileappend::appendOnce(path, data, size, oldSize, created);
  if (result == AppendResult::openFailed || result == AppendResult::writeFailed) {
    lastError_ = lastSystemError();
  }
  if (result == AppendResult::created || result == AppendResult::appended) {
    // Only the first append of a file tells what to cut it back to.
    auto known = std::find_if(appended_.rbegin(), appended_.rend(),
                              [&path](const Appended& a) { return a.path == path; });
    if (known == appended_.rend()) appended_.push_back(Appended{path, oldSize, created});
  }
  return result;
}

bool FileAppendBatch::createdFile(const std::string& path) const {
  for (const Appended& a : appended_) {
    if (a.path == path) return a.created;
  }
  return false;
}

bool FileAppendBatch::commit() {
  // Syncing after every file has been written lets the system write them all
  // back at once instead of one after the other.
  if (!syncAll()) {
    rollback();
    return false;
  }
  // A new file's directory entry must be durable too: once per directory.
  std::vector<std::string> directories;
  for (const Appended& a : appended_) {
    if (!a.created) continue;
    std::string directory = fileappend::parentDirectory(a.path);
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(std::move(directory));
    }
  }
  for (const std::string& directory : directories) {
    if (!syncDirectory(directory)) {
      rollback();
      return false;
    }
  }
  appended_.clear();
  return true;
}

bool FileAppendBatch::syncAll() const {
  // Each sync waits mostly for the disk to confirm; several at once share
  // those waits instead of queueing one behind the other. A thread costs
  // more than it saves for one or two files (much more under Wine), the
  // common case of a small call-data file: those are synced here in turn.
  constexpr size_t kSyncThreads = 4;
  constexpr size_t kSideBySideFrom = 3;
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [this, &next, &ok] {
    for (size_t i = next++; i < appended_.size(); i = next++) {
      const std::string& path = appended_[i].path;
      intptr_t kept = open_ ? open_->find(path) : fileappend::kNoHandle;
      bool synced =
          kept != fileappend::kNoHandle ? fileappend::syncKept(kept) : fileappend::sync(path);
      if (!synced) ok = false;
    }
  };
  std::vector<std::thread> helpers;
  size_t helperCount = appended_.size() >= kSideBySideFrom ? kSyncThreads - 1 : 0;
  for (size_t n = 0; n < std::min(helperCount, appended_.size() - 1); ++n) {
    try {
      helpers.emplace_back(work);
    } catch (const std::exception&) {
      break;  // fewer helpers: the rest is synced here
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return ok;
}

void FileAppendBatch::rollback() {
  for (auto a = appended_.rbegin(); a != appended_.rend(); ++a) {
    forgetOpen(a->path);
    fileappend::cutBack(a->path, a->oldSize, a->created);
  }
  appended_.clear();
}

void FileAppendBatch::absorb(FileAppendBatch& other) {
  appended_.reserve(appended_.size() + other.appended_.size());
  for (Appended& a : other.appended_) {
    // A file this batch already holds keeps its first size.
    bool known = std::any_of(appended_.begin(), appended_.end(),
                             [&a](const Appended& mine) { return mine.path == a.path; });
    if (!known) appended_.push_back(std::move(a));
  }
  other.appended_.clear();
}

FileAppendBatch::~FileAppendBatch() { rollback(); }

#if VK_TEST_HOOKS
namespace {
struct FaultCounter {
  std::atomic<int> made{0};
  std::atomic<int> failAt{0};
};
FaultCounter gFaults[static_cast<int>(FileCall::count)];
}  // namespace

void armFileFault(FileCall call, int nth) {
  FaultCounter& c = gFaults[static_cast<int>(call)];
  c.made = 0;
  c.failAt = nth;
}

int fileCallsMade(FileCall call) { return gFaults[static_cast<int>(call)].made; }

bool fileFaultNow(FileCall call) {
  FaultCounter& c = gFaults[static_cast<int>(call)];
  int n = ++c.made;
  return c.failAt > 0 && n == c.failAt;
}
#endif

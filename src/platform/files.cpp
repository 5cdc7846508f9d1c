#include "platform/files.h"

AppendResult FileAppendBatch::append(const std::string& path, const char* data, size_t size) {
  uint64_t oldSize = 0;
  bool created = false;
  AppendResult result = fileappend::appendOnce(path, data, size, oldSize, created);
  if (result == AppendResult::created || result == AppendResult::appended) {
    appended_.push_back(Appended{path, oldSize, created});
  }
  return result;
}

bool FileAppendBatch::commit() {
  // Syncing after every file has been written lets the system write them all
  // back at once instead of one after the other.
  for (const Appended& a : appended_) {
    if (!fileappend::sync(a.path, a.created)) {
      rollback();
      return false;
    }
  }
  appended_.clear();
  return true;
}

void FileAppendBatch::rollback() {
  for (auto a = appended_.rbegin(); a != appended_.rend(); ++a) {
    fileappend::cutBack(a->path, a->oldSize, a->created);
  }
  appended_.clear();
}

FileAppendBatch::~FileAppendBatch() { rollback(); }

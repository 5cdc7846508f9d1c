#include "directives/package.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "base/log.h"
#include "platform/files.h"

namespace {

constexpr size_t kEntrySize = 17;
// Names tried after the one of the current second: far more packages than
// an exchange ever keeps waiting.
constexpr int64_t kNameTries = 1000;

struct GzCloser {
  void operator()(gzFile_s* file) const { gzclose(file); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

void putLittleEndian(unsigned char* at, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace

std::string packageNameAt(int64_t seconds, const char* extension) {
  char digits[32];
  snprintf(digits, sizeof digits, "%lld", static_cast<long long>(seconds));
  std::string name = digits;
  if (name.size() > 8) name.erase(0, name.size() - 8);
  return name + "." + extension;
}

std::vector<unsigned char> packageBytes(const DirectiveList& list) {
  std::vector<unsigned char> bytes(4 + kEntrySize * list.entries.size(), 0);
  putLittleEndian(bytes.data(), list.count());
  unsigned char* at = bytes.data() + 4;
  for (const DirectiveEntry& entry : list.entries) {
    // The number field is its digits and zero bytes up to its 12 bytes.
    for (size_t i = 0; i < sizeof entry.number && entry.number[i] != '\0'; ++i) {
      at[i] = static_cast<unsigned char>(entry.number[i]);
    }
    putLittleEndian(at + 12, entry.flags);
    at[16] = static_cast<unsigned char>(entry.instruction);
    at += kEntrySize;
  }
  return bytes;
}

int32_t writePackageFile(const std::string& path, const DirectiveList& list, int32_t& size) {
  std::vector<unsigned char> bytes;
  try {
    bytes = packageBytes(list);
  } catch (const std::bad_alloc&) {
    return Z_MEM_ERROR;
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return Z_MEM_ERROR;

  // Created new or not at all, so a link or a waiting package at the name is
  // never written through nor replaced.
  errno = 0;
  int fd = createNewFile(path);
  if (fd < 0) {
    if (errno == EEXIST) return kPackageNameTaken;
    return Z_STREAM_ERROR;  // what gzerror reports for a stream that never opened
  }
  GzFile file(gzdopen(fd, "wb8"));
  if (!file) {
    closeDescriptor(fd);
    deleteFile(path);
    return Z_MEM_ERROR;
  }
  int error = Z_OK;
  int written = gzwrite(file.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
  if (written != static_cast<int>(bytes.size())) {
    gzerror(file.get(), &error);
    if (error == Z_OK) error = Z_ERRNO;
  }
  z_off_t told = gztell(file.get());
  // Most of the writing happens here: a full disk shows up at the close.
  int closed = gzclose(file.release());
  if (error == Z_OK) error = closed;
  if (error != Z_OK) {
    // A truncated package must never reach the exchange; the file is ours.
    deleteFile(path);
    return error;
  }
  size = static_cast<int32_t>(told);
  return kPackageWritten;
}

std::string packageFailureText(int32_t code) {
  switch (code) {
    case kPackageNameTaken:
    case kPackageNoFreeName:
      return "нет свободного имени файла";
    case Z_STREAM_ERROR:
      return "файл не создаётся в текущем каталоге";
    case Z_ERRNO:
      return "ошибка записи на диск";
    case Z_MEM_ERROR:
      return "недостаточно памяти";
    default:
      return "ошибка сжатия";
  }
}

std::optional<std::string> writeDirectivePackage(
    const DirectiveList& list, const std::function<bool(const std::string&)>& taken,
    const PackageWriter& write) {
  logLine("Создание файла директив (кол-во. %d) ...", list.count());
  int64_t now = static_cast<int64_t>(time(nullptr));
  int32_t error = kPackageNoFreeName;
  std::string name;
  int32_t size = 0;
  // Two runs in one second, or a package still waiting on the exchange:
  // the later package takes the next free name, it never replaces one.
  for (int64_t k = 0; k <= kNameTries && error != kPackageWritten; ++k) {
    name = packageNameAt(now + k, "tsk");
    if (taken(name)) continue;
    error = write ? write(name, list, size) : writePackageFile(name, list, size);
    if (error == kPackageNameTaken) {
      error = kPackageNoFreeName;
      continue;
    }
    if (error != kPackageWritten) break;
  }
  if (error != kPackageWritten) {
    logLine(" -> Ошибка -> '%d': %s\n", error, packageFailureText(error).c_str());
    return std::nullopt;
  }
  logLine(" -> Ок -> '%s', размер %dб\n", name.c_str(), size);
  return name;
}

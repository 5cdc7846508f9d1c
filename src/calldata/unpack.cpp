#include <cstdio>
#include <cstdlib>
#include <memory>

#include "calldata/inflate.h"
#include "calldata/unpack.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "util/helpers.h"

namespace {

constexpr uint64_t kMaxDeflateRatio = 1032;
// Header, trailer and a block's own bits: a tiny file may hold a little more
// than the ratio alone allows.
constexpr uint64_t kLengthSlack = 1024;

}  // namespace

uint64_t mostContentOf(uint64_t packedSize) { return packedSize * kMaxDeflateRatio + kLengthSlack; }

bool isPartialGzipFault(int64_t code) {
  return code == kUnpackImpossibleLength || code == kUnpackSizeMismatch || code == kUnpackDataCut ||
         code == kUnpackEndedEarly || code == kUnpackEmpty;
}

int32_t unpackCallDataFile(const char* path, CallData& into, bool linkTaken) {
  if (!into.scratch_) into.scratch_.reset(newInflateScratch());
  InflateScratch& scratch = *into.scratch_;
  uint32_t isize = 0;
  uint32_t head = 0;
  long fileSize = 0;
  // Bytes a short file lacks count as zero bytes.
  size_t packedSize = 0;
  const uint8_t* packed = readPackedFile(path, scratch, packedSize, linkTaken);
  if (packed != nullptr) {
    fileSize = static_cast<long>(packedSize);
    uint8_t first[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < packedSize; ++i) first[i] = packed[i];
    head = readU32(first);
    if (packedSize >= 4) isize = readU32(packed + packedSize - 4);
  } else {
    ReadOpen opened;
    FilePtr file = openRegularStream(path, linkTaken, opened);
    if (opened == ReadOpen::notRegular) return kUnpackNotRegular;
    if (!file) return kUnpackOpenFailed;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return kUnpackOpenFailed;
    long size = std::ftell(file.get());
    if (size == 0) return kUnpackEmpty;
    fileSize = size;
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (size >= 4 && std::fseek(file.get(), -4, SEEK_END) == 0 &&
        std::fread(bytes, 1, 4, file.get()) == 4) {
      isize = readU32(bytes);
    }
    uint8_t first[4] = {0, 0, 0, 0};
    if (std::fseek(file.get(), 0, SEEK_SET) == 0) {
      size_t got = std::fread(first, 1, 4, file.get());
      (void)got;
    }
    head = readU32(first);
  }
  // 1F 8B 08 00: deflate with no optional header fields.
  if (head != 559903) return kUnpackNotPlainGzip;

  // From here on a failure empties the holder.
  auto failed = [&into](int32_t code) {
    into.release();
    return code;
  };
  // A trailer announcing more than deflate can pack into the file is no
  // trailer (a file cut short, or still written, ends in the middle of its
  // data): believing it would claim gigabytes before the read fails.
  if (isize > mostContentOf(static_cast<uint64_t>(fileSize))) {
    return failed(kUnpackImpossibleLength);
  }
  // A success must fit a signed 32-bit result: a block this large is never
  // asked for here.
  if (isize >= 0x80000000u) return failed(kUnpackNoMemory);
  size_t needed = static_cast<size_t>(isize) + 1;
  if (needed > into.capacity_) {
    into.release();  // the old block goes before the new one is claimed
    into.content_.reset(static_cast<uint8_t*>(std::malloc(needed)));
    if (!into.content_ && packed != nullptr) {
      // Short of memory: the packed bytes go, and the file is read again as it inflates.
      releasePackedFile(scratch);
      packed = nullptr;
      packedSize = 0;
      into.content_.reset(static_cast<uint8_t*>(std::malloc(needed)));
    }
    if (!into.content_) return kUnpackNoMemory;
    into.capacity_ = needed;
    prepareForWriting(into.content_.get(), needed);
  }

  int32_t result =
      inflateGzipFile(path, isize, into.content_.get(), &scratch, packed, packedSize, linkTaken);
  return result < 0 ? failed(result) : result;
}

std::string unpackFailureText(int32_t code) {
  switch (code) {
    case kUnpackOpenFailed:
    case kUnpackGzopenFailed:
      return " -> Ошибка. Невозможно открыть файл.\n";
    case kUnpackEmpty:
    case kUnpackSizeMismatch:
      return " -> Ошибка размера незапакованных данных.\n";
    case kUnpackNoMemory:
      return " -> Ошибка выделения памяти.\n";
    case kUnpackNotPlainGzip:
      return " -> Ошибка формата.\n";
    case kUnpackNotRegular:
      return " -> Ошибка. Невозможно открыть файл: это ссылка или не обычный файл.\n";
    case kUnpackImpossibleLength:
      return " -> Ошибка размера незапакованных данных: размер в конце файла больше, чем "
             "может вместить файл такой длины.\n";
    default:
      break;
  }
  const char* what = nullptr;
  switch (code) {
    case kUnpackDataCut:
      what = "данные обрываются раньше конца";
      break;
    case kUnpackZlibNoMemory:
      what = "недостаточно памяти";
      break;
    case kUnpackDamaged:
      what = "данные повреждены";
      break;
    case kUnpackStreamError:
      what = "внутренняя ошибка распаковки";
      break;
    case kUnpackReadError:
      what = "ошибка чтения файла";
      break;
    default:
      break;
  }
  std::string number = std::to_string(code - kUnpackZlibBase);
  if (what != nullptr) return " -> Ошибка распаковки #" + number + ": " + what + ".\n";
  if (code < kUnpackZlibBase) return " -> Ошибка распаковки #" + number + ".\n";
  return " -> Ошибка распаковки " + std::to_string(code) + ".\n";
}

bool readGzipTrailer(const std::string& path, uint32_t& crc, uint32_t& length) {
  // A local copy is the run's own regular file: a pipe or a link in its
  // place is never read (nor waited on).
  // Measured on the descriptor: a copy may be larger than a long can tell.
  ReadOpen opened;
  int fd = openRegularFile(path, false, opened);
  if (fd < 0) return false;
  uint64_t size = 0;
  uint8_t head[4];
  uint8_t trailer[8];
  bool read = readFileEnds(fd, size, head, trailer);
  closeDescriptor(fd);
  if (!read || size < 8) return false;
  crc = readU32(trailer);
  length = readU32(trailer + 4);
  return true;
}

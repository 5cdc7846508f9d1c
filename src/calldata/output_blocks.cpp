#include "calldata/output_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log.h"
#include "calldata/convert.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "util/helpers.h"

ByteBlock::~ByteBlock() { std::free(data_); }

char* ByteBlock::grow(size_t n) {
  // Doubling keeps the copies rare (large blocks even grow in place); pages
  // never written stay out of memory.
  size_t wanted = std::max({capacity_ * 2, size_ + n, size_t{65536}});
  void* grown = std::realloc(data_, wanted);
  if (grown == nullptr) return nullptr;
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
  prepared_ = std::min(prepared_, size_);
  prepareMore();
  return data_ + size_;
}

void ByteBlock::prepareMore() {
  // Small steps: a block never holds much more memory than it has bytes.
  constexpr size_t kStep = 256 * 1024;
  size_t end = std::min(capacity_, std::max(prepared_, size_) + kStep);
  if (end > prepared_) prepareForWriting(data_ + prepared_, end - prepared_);
  prepared_ = end;
}

void dailyFileName(const LocalTime& local, char* out) {
  if (!local.valid) {
    std::memcpy(out, "faildata.txt", 13);
    return;
  }
  int32_t y = local.year;
  out[0] = static_cast<char>('0' + y / 1000 % 10);
  out[1] = static_cast<char>('0' + y / 100 % 10);
  out[2] = static_cast<char>('0' + y / 10 % 10);
  out[3] = static_cast<char>('0' + y % 10);
  out[4] = static_cast<char>('0' + local.month / 10);
  out[5] = static_cast<char>('0' + local.month % 10);
  out[6] = static_cast<char>('0' + local.day / 10);
  out[7] = static_cast<char>('0' + local.day % 10);
  std::memcpy(out + 8, ".txt", 5);
}

std::string dailyFileName(int32_t recordTime) {
  LocalTimeConverter clock;
  char name[16];
  dailyFileName(clock.convert(recordTime), name);
  return name;
}

OutputBlock* OutputBlocks::find(const char* fileName) {
  for (const auto& block : blocks_) {
    if (std::strcmp(block->fileName, fileName) == 0) return block.get();
  }
  return nullptr;
}

OutputBlock* OutputBlocks::create(const char* fileName) {
  try {
    auto block = std::make_unique<OutputBlock>();
    std::strncpy(block->fileName, fileName, sizeof block->fileName - 1);
    block->fileName[sizeof block->fileName - 1] = '\0';
    blocks_.push_back(std::move(block));
    return blocks_.back().get();
  } catch (const std::bad_alloc&) {
    if (blocks_.empty()) {
      logLine("Недостаточно памяти для данных ВИРС.\nПерезапустите приложение.");
    } else {
      logLine("Недостаточно для данных ВИРС.\nПерезапустите приложение.");
    }
    return nullptr;
  }
}

OutputBlock* appendToOutputBlock(OutputBlock* block, const char* bytes, size_t length) {
  if (block == nullptr) return nullptr;
  char* tail = block->bytes.reserveTail(length);
  if (tail == nullptr) return nullptr;
  std::memcpy(tail, bytes, length);
  block->bytes.commit(length);
  return block;
}

std::string pathSafeExchangeId(const std::string& id) {
  std::string safe = id;
  for (size_t i = 0; i < safe.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(safe[i]);
    bool dotRun =
        c == '.' && ((i + 1 < id.size() && id[i + 1] == '.') || (i > 0 && id[i - 1] == '.'));
    if (c < 0x20 || c == 0x7F || std::strchr("/\\:<>\"|?*", c) != nullptr || dotRun) safe[i] = '_';
  }
  return safe;
}

std::string outputPath(const DayFileNaming& naming, const std::string& exchangeId,
                       const char* fileName) {
  std::string name;
  if (naming.idPrefix) name = pathSafeExchangeId(exchangeId) + '_';
  name += fileName;
  if (!naming.postfix.empty()) {
    size_t dot = name.rfind(".txt");
    if (dot != std::string::npos) name.insert(dot, naming.postfix);
  }
  return joinPath(naming.dataDir, name, kPathSeparator);
}

namespace {

// Results of writeOutputBlock.
constexpr int32_t kBlockWritten = 1;
constexpr int32_t kBlockEmpty = 0;
constexpr int32_t kBlockOpenFailed = -1;
constexpr int32_t kBlockWriteFailed = -2;

// Appends the block's bytes to its file, all or nothing, as part of batch, and reports it.
int32_t writeOutputBlock(const OutputBlock& block, const std::string& path,
                         FileAppendBatch& batch) {
  if (block.bytes.size() == 0) return kBlockEmpty;
  std::string count = std::to_string(block.bytes.size());
  switch (batch.append(path, block.bytes.data(), block.bytes.size())) {
    case AppendResult::created:
      logLine("Создан файл '%s' размером %s байт\n", path.c_str(), count.c_str());
      return kBlockWritten;
    case AppendResult::appended:
      logLine("Дополнен файл '%s' блоком %s байт\n", path.c_str(), count.c_str());
      return kBlockWritten;
    case AppendResult::openFailed:
      logLine("Ошибка создания/открытия файла '%s'.\n", path.c_str());
      return kBlockOpenFailed;
    case AppendResult::writeFailed:
      break;
  }
  logLine("Ошибка записи в файл '%s'.\n", path.c_str());
  return kBlockWriteFailed;
}

}  // namespace

bool flushOutputBlocks(OutputBlocks& blocks, const DayFileNaming& naming,
                       const std::string& exchangeId) {
  FileAppendBatch batch;
  bool allWritten = true;
  bool anyWritten = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const OutputBlock& block = blocks[i];
    int32_t written =
        writeOutputBlock(block, outputPath(naming, exchangeId, block.fileName), batch);
    if (written < 0) allWritten = false;
    if (written == kBlockWritten) anyWritten = true;
  }
  blocks.clear();
  if (allWritten) {
    if (batch.commit()) return true;
    logLine("Ошибка записи на диск: строки этого файла удалены из дневных файлов.\n");
    return false;
  }
  batch.rollback();
  if (anyWritten) logLine("Дописанные строки этого файла удалены из дневных файлов.\n");
  return false;
}

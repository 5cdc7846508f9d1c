#include "calldata/output_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/run_options.h"
#include "platform/files.h"
#include "platform/memory.h"

std::vector<std::unique_ptr<OutputBlock>> outputBlocks;
std::string currentExchangeId = "XXXXX";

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

OutputBlock* findOutputBlock(const char* fileName) {
  for (const auto& block : outputBlocks) {
    if (std::strcmp(block->fileName, fileName) == 0) return block.get();
  }
  return nullptr;
}

OutputBlock* createOutputBlock(const char* fileName) {
  try {
    auto block = std::make_unique<OutputBlock>();
    std::strncpy(block->fileName, fileName, sizeof block->fileName - 1);
    block->fileName[sizeof block->fileName - 1] = '\0';
    outputBlocks.push_back(std::move(block));
    return outputBlocks.back().get();
  } catch (const std::bad_alloc&) {
    if (outputBlocks.empty()) {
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

std::string outputPath(const char* fileName) {
  std::string path = runOptions.dataDir ? *runOptions.dataDir : std::string();
  // An empty directory means the current one: a separator would make it the root.
  if (!path.empty() && path.back() != kPathSeparator) path += kPathSeparator;
  if (runOptions.idPrefix) {
    path += pathSafeExchangeId(currentExchangeId);
    path += '_';
  }
  std::string name = fileName;
  if (runOptions.uniquePostfix) {
    size_t dot = name.rfind(".txt");
    if (dot != std::string::npos) name.insert(dot, runOptions.runPostfix);
  }
  return path + name;
}

int32_t writeOutputBlock(const OutputBlock* block, FileAppendBatch& batch) {
  if (block == nullptr || block->bytes.size() == 0) return kBlockEmpty;
  std::string path = outputPath(block->fileName);
  std::string count = std::to_string(block->bytes.size());
  switch (batch.append(path, block->bytes.data(), block->bytes.size())) {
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

void removeOutputBlock(OutputBlock* block) {
  auto at =
      std::find_if(outputBlocks.begin(), outputBlocks.end(),
                   [block](const std::unique_ptr<OutputBlock>& b) { return b.get() == block; });
  if (at != outputBlocks.end()) outputBlocks.erase(at);
}

bool flushOutputBlocks() {
  FileAppendBatch batch;
  bool allWritten = true;
  bool anyWritten = false;
  while (!outputBlocks.empty()) {
    OutputBlock* first = outputBlocks.front().get();
    int32_t written = writeOutputBlock(first, batch);
    if (written < 0) allWritten = false;
    if (written == kBlockWritten) anyWritten = true;
    removeOutputBlock(first);
  }
  if (allWritten) {
    if (batch.commit()) return true;
    logLine("Ошибка записи на диск: строки этого файла удалены из дневных файлов.\n");
    return false;
  }
  batch.rollback();
  if (anyWritten) logLine("Дописанные строки этого файла удалены из дневных файлов.\n");
  return false;
}

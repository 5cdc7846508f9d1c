#include "calldata/output_blocks.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "base/log.h"
#include "base/test_stop.h"
#include "platform/durable_append.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "util/helpers.h"
#include "util/names.h"

ByteBlock::~ByteBlock() { std::free(data_); }

void ByteBlock::swap(ByteBlock& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(prepared_, other.prepared_);
}

char* ByteBlock::grow(size_t n) {
  // Doubling keeps the copies rare (large blocks even grow in place); pages
  // never written stay out of memory.
  size_t wanted = std::max({capacity_ * 2, size_ + n, size_t{16384}});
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

namespace {

// Appends one piece of a block to its file and notes the outcome on the block;
// a block that failed once takes nothing more (the batch rolls it back).
void appendPiece(FileAppendBatch& batch, OutputBlock& block, const std::string& path,
                 const char* data, size_t size) {
  if (size == 0 || block.state < 0) return;
  switch (batch.append(path, data, size)) {
    case AppendResult::created:
    case AppendResult::appended:
      // The first append tells whether the file is new; later ones find it.
      if (block.state == kBlockEmpty) block.created = batch.createdFile(path);
      block.state = kBlockWritten;
      return;
    case AppendResult::openFailed:
      block.state = kBlockOpenFailed;
      block.error = batch.lastError();
      return;
    case AppendResult::writeFailed:
      block.state = kBlockWriteFailed;
      block.error = batch.lastError();
      return;
    case AppendResult::notRegular:
      block.state = kBlockNotRegular;
      return;
  }
}

}  // namespace

// The batch of one conversion, and the second thread that appends the
// pieces handed over while the conversion goes on. Pieces wait
// in a short queue; their memory comes back as spare blocks, so the
// conversion touches the same few megabytes again and again.
class PieceWriter {
 public:
  ~PieceWriter() { finish(); }

  FileAppendBatch& batch() { return batch_; }

  void handOver(OutputBlock* block, std::string path) {
    block->handedOver += block->bytes.size();
    Piece piece{block, std::move(path), ByteBlock()};
    std::unique_lock<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
      piece.bytes.swap(spare_.back());
      spare_.pop_back();
    }
    piece.bytes.swap(block->bytes);
    if (!startThread()) {
      lock.unlock();
      write(piece);
      lock.lock();
      recycle(piece.bytes);
      return;
    }
    // A full queue waits: memory stays bounded when the disk is slower.
    changed_.wait(lock, [this] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(piece));
    changed_.notify_all();
  }

  // Waits until every piece handed over is in its file.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable()) return;
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    stop_ = false;
  }

 private:
  struct Piece {
    OutputBlock* block;
    std::string path;
    ByteBlock bytes;
  };
  static constexpr size_t kQueued = 3;
  static constexpr size_t kSpare = 4;

  bool startThread() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::exception&) {
      return false;  // no second thread: the pieces are written right away
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      write(piece);
      lock.lock();
      recycle(piece.bytes);
      changed_.notify_all();
    }
  }

  void write(Piece& piece) {
    try {
      appendPiece(batch_, *piece.block, piece.path, piece.bytes.data(), piece.bytes.size());
      if (piece.block->state == kBlockWritten) testStopPoint("piece");
    } catch (const std::bad_alloc&) {
      // Out of memory on the way: the piece is not in its file, so the
      // batch must fail and take the others back.
      if (piece.block->state >= 0) piece.block->state = kBlockWriteFailed;
    }
  }

  // Under the lock.
  void recycle(ByteBlock& bytes) {
    if (spare_.size() >= kSpare || bytes.capacity() < kOutputPieceSize) return;
    bytes.clear();
    try {
      spare_.emplace_back();
    } catch (const std::bad_alloc&) {
      return;  // no spare then
    }
    spare_.back().swap(bytes);
  }

  FileAppendBatch batch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::vector<ByteBlock> spare_;
  bool stop_ = false;
  std::thread thread_;
};

OutputBlocks::OutputBlocks() : writer_(std::make_unique<PieceWriter>()) {}
OutputBlocks::~OutputBlocks() = default;

void OutputBlocks::handOver(OutputBlock* block, const std::string& path) {
  if (block != nullptr && block->bytes.size() > 0) writer_->handOver(block, path);
}

FileAppendBatch& OutputBlocks::finishPieces() {
  writer_->finish();
  return writer_->batch();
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

std::string pathSafeExchangeId(const std::string& id) {
  std::string safe = id;
  for (size_t i = 0; i < safe.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(safe[i]);
    bool dotRun =
        c == '.' && ((i + 1 < id.size() && id[i + 1] == '.') || (i > 0 && id[i - 1] == '.'));
    if (c < 0x20 || c == 0x7F || std::strchr("/\\:<>\"|?*", c) != nullptr || dotRun) safe[i] = '_';
  }
  // The day file's name goes on after the identifier ("CON_20240115.txt" is
  // a file), unless a dot in it makes what stands before a name of its own:
  // "CON.1_20240115.txt" would be the console on Windows.
  size_t dot = safe.find('.');
  if (dot != std::string::npos && isWindowsDeviceStem(safe.substr(0, dot))) safe[dot] = '_';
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

// The system's reason for a failed append, in the run log only: the console
// line above it keeps its fixed text.
void noteReason(int error) {
  if (error != 0) logNote("Причина: %s\n", systemErrorText(error).c_str());
}

// Appends the block's remaining bytes to its file, all or nothing, as part
// of batch, and reports the whole block (with the pieces handed over before).
int32_t writeOutputBlock(OutputBlock& block, const std::string& path, FileAppendBatch& batch) {
  appendPiece(batch, block, path, block.bytes.data(), block.bytes.size());
  switch (block.state) {
    case kBlockEmpty:
      return kBlockEmpty;
    case kBlockWritten: {
      std::string count = std::to_string(block.handedOver + block.bytes.size());
      if (block.created) {
        logLine("Создан файл '%s' размером %s байт\n", path.c_str(), count.c_str());
      } else {
        logLine("Дополнен файл '%s' блоком %s байт\n", path.c_str(), count.c_str());
      }
      return kBlockWritten;
    }
    case kBlockOpenFailed:
      logLine("Ошибка создания/открытия файла '%s'.\n", path.c_str());
      noteReason(block.error);
      return kBlockOpenFailed;
    case kBlockNotRegular:
      // A link could carry call lines out of the directory; a device or a pipe is no day file.
      logLine("Файл '%s' не записан: это ссылка или не обычный файл.\n", path.c_str());
      return kBlockOpenFailed;
    default:
      break;
  }
  logLine("Ошибка записи в файл '%s'.\n", path.c_str());
  noteReason(block.error);
  return kBlockWriteFailed;
}

}  // namespace

namespace {

// Writes every block to its file as part of batch and empties blocks; true
// when all reached their files (not yet stable storage). When one cannot,
// the batch is rolled back: none of the blocks' lines stays.
bool writeOutputBlocks(OutputBlocks& blocks, const std::vector<std::string>& paths,
                       FileAppendBatch& batch) {
  bool allWritten = true;
  bool anyWritten = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    int32_t written = writeOutputBlock(blocks[i], paths[i], batch);
    if (written < 0) allWritten = false;
    if (written == kBlockWritten) {
      anyWritten = true;
      testStopPoint("appended");
    }
  }
  blocks.clear();
  if (allWritten) return true;
  batch.rollback();
  if (anyWritten) logLine("Дописанные строки этого файла удалены из дневных файлов.\n");
  return false;
}

std::vector<std::string> blockPaths(const OutputBlocks& blocks, const DayFileNaming& naming,
                                    const std::string& exchangeId) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < blocks.size(); ++i) {
    paths.push_back(outputPath(naming, exchangeId, blocks[i].fileName));
  }
  return paths;
}

}  // namespace

bool flushOutputBlocks(
    OutputBlocks& blocks, const DayFileNaming& naming, const std::string& exchangeId,
    const std::function<bool(const std::vector<DayAppend>& appends)>& beforeAppend) {
  // The pieces handed over during the conversion are part of the same batch.
  FileAppendBatch& batch = blocks.finishPieces();
  std::vector<std::string> paths = blockPaths(blocks, naming, exchangeId);
  if (beforeAppend) {
    std::vector<DayAppend> touched;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].bytes.size() > 0) touched.push_back(DayAppend{paths[i], blocks[i].bytes.size()});
    }
    if (!touched.empty() && !beforeAppend(touched)) {
      batch.rollback();
      blocks.clear();
      return false;
    }
  }
  if (!writeOutputBlocks(blocks, paths, batch)) return false;
  if (batch.commit()) {
    testStopPoint("synced");
    return true;
  }
  logLine("Ошибка записи на диск: строки этого файла удалены из дневных файлов.\n");
  return false;
}

bool appendOutputBlocks(OutputBlocks& blocks, const DayFileNaming& naming,
                        const std::string& exchangeId, FileAppendBatch& group) {
  FileAppendBatch batch;
  batch.shareOpenFiles(group);  // the group's day files, opened once for all its files
  if (!writeOutputBlocks(blocks, blockPaths(blocks, naming, exchangeId), batch)) return false;
  group.absorb(batch);
  return true;
}

// Day files: the lines of one call-data file gathered per day, then appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calldata/local_time.h"

// A growable heap block of bytes; realloc lets large blocks grow in place.
class ByteBlock {
 public:
  ByteBlock() = default;
  ~ByteBlock();
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ByteBlock(ByteBlock&& other) noexcept { swap(other); }
  ByteBlock& operator=(ByteBlock&& other) noexcept {
    swap(other);
    return *this;
  }

  // Room for n more bytes behind the content; nullptr when memory runs out
  // (the content is kept).
  char* reserveTail(size_t n) {
    if (capacity_ - size_ < n) return grow(n);
    if (size_ + n > prepared_) prepareMore();
    return data_ + size_;
  }
  void commit(size_t n) { size_ += n; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Forgets the content and keeps the memory for the next.
  void clear() { size_ = 0; }
  void swap(ByteBlock& other) noexcept;

 private:
  char* grow(size_t n);
  void prepareMore();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t prepared_ = 0;  // bytes already backed by memory, in small steps
};

// What reached a block's day file so far.
constexpr int32_t kBlockWritten = 1;
constexpr int32_t kBlockEmpty = 0;
constexpr int32_t kBlockOpenFailed = -1;
constexpr int32_t kBlockWriteFailed = -2;
constexpr int32_t kBlockNotRegular = -3;  // a link or no regular file: never written through

// Lines about to go to a day file: its path and their bytes.
struct DayAppend {
  std::string path;
  uint64_t bytes = 0;
};

struct OutputBlock {
  char fileName[16];  // "20240115.txt" or "faildata.txt"
  ByteBlock bytes;    // lines not yet handed to the file, each ending in CR LF
  // The pieces handed over (OutputBlocks::handOver): their bytes, and
  // kBlockEmpty, kBlockWritten or the first failure; created tells whether
  // the first append made the file.
  uint64_t handedOver = 0;
  int32_t state = kBlockEmpty;
  bool created = false;
  int error = 0;  // the system's error number of a failed append
};

// A block goes to its file in pieces of about this size as it fills; the
// pieces' memory is used again, so memory stays bounded however large the
// call-data file is.
constexpr size_t kOutputPieceSize = size_t{1} << 20;

// "%04d%02d%02d.txt" of the local date, or "faildata.txt" without one; out
// takes 16 bytes.
void dailyFileName(const LocalTime& local, char* out);
std::string dailyFileName(int32_t recordTime);

// The identifier as it may stand in a file name: whatever could lead out of
// the directory or that Windows refuses in a name becomes '_'.
std::string pathSafeExchangeId(const std::string& id);

// Where day files go and how they are named: data directory, [identifier_],
// "YYYYMMDD" or "faildata", [postfix], ".txt".
struct DayFileNaming {
  std::string dataDir;  // empty: the current directory
  bool idPrefix = false;
  std::string postfix;  // put in front of ".txt"; empty without /j
};

// The path of a day file: data directory, [identifier_], name[postfix].txt.
std::string outputPath(const DayFileNaming& naming, const std::string& exchangeId,
                       const char* fileName);

class FileAppendBatch;
class PieceWriter;

// The day blocks of the call-data file being converted, in creation order.
class OutputBlocks {
 public:
  OutputBlocks();
  ~OutputBlocks();
  OutputBlocks(const OutputBlocks&) = delete;
  OutputBlocks& operator=(const OutputBlocks&) = delete;

  OutputBlock* find(const char* fileName);
  // nullptr, after its message, when there is no memory for the block.
  OutputBlock* create(const char* fileName);
  bool empty() const { return blocks_.empty(); }
  size_t size() const { return blocks_.size(); }
  const OutputBlock& operator[](size_t i) const { return *blocks_[i]; }
  OutputBlock& operator[](size_t i) { return *blocks_[i]; }
  void clear() { blocks_.clear(); }

  // Appends the block's lines so far to its file at path (on a second thread
  // when one can be had) and empties the block. The file keeps them only if
  // the whole batch commits in flushOutputBlocks.
  void handOver(OutputBlock* block, const std::string& path);
  // Waits until every piece handed over is in its file: the batch they are in.
  FileAppendBatch& finishPieces();

 private:
  std::vector<std::unique_ptr<OutputBlock>> blocks_;
  std::unique_ptr<PieceWriter> writer_;  // declared last: ends before the blocks
};

// Appends every block to its day file, first to last, as one change, and
// empties blocks: true when every block reached its file on stable storage.
// When one cannot, the blocks already written are taken back out of their
// files as well, so that the call-data file can be converted again later
// without doubling any line.
// beforeAppend (when given) learns every day file first and may stop it all.
bool flushOutputBlocks(
    OutputBlocks& blocks, const DayFileNaming& naming, const std::string& exchangeId,
    const std::function<bool(const std::vector<DayAppend>& appends)>& beforeAppend = nullptr);

// Appends every block to its day file like flushOutputBlocks, all or nothing,
// but leaves the appends to group: its commit puts them on stable storage
// together with those of other call-data files, its rollback takes them back.
bool appendOutputBlocks(OutputBlocks& blocks, const DayFileNaming& naming,
                        const std::string& exchangeId, FileAppendBatch& group);

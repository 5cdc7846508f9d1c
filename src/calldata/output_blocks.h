// Day files: the lines of one call-data file gathered per day, then appended.
#pragma once

#include <cstddef>
#include <cstdint>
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

 private:
  char* grow(size_t n);
  void prepareMore();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t prepared_ = 0;  // bytes already backed by memory, in small steps
};

struct OutputBlock {
  char fileName[16];  // "20240115.txt" or "faildata.txt"
  ByteBlock bytes;    // lines, each ending in CR LF
};

// The blocks of the call-data file being converted, in creation order.
extern std::vector<std::unique_ptr<OutputBlock>> outputBlocks;

// The exchange identifier of the file being converted ("XXXXX" when it has none).
extern std::string currentExchangeId;

// "%04d%02d%02d.txt" of the local date, or "faildata.txt" without one; out
// takes 16 bytes.
void dailyFileName(const LocalTime& local, char* out);
std::string dailyFileName(int32_t recordTime);

OutputBlock* findOutputBlock(const char* fileName);
// nullptr, after its message, when there is no memory for the block.
OutputBlock* createOutputBlock(const char* fileName);
// Adds the bytes to the block; nullptr (block unchanged) for a null block or
// when memory runs out.
OutputBlock* appendToOutputBlock(OutputBlock* block, const char* bytes, size_t length);

// The identifier as it may stand in a file name: whatever could lead out of
// the directory or that Windows refuses in a name becomes '_'.
std::string pathSafeExchangeId(const std::string& id);
// The path of a block's file: data directory, [identifier_], name[postfix].txt.
std::string outputPath(const char* fileName);

// Results of writeOutputBlock.
constexpr int32_t kBlockWritten = 1;
constexpr int32_t kBlockEmpty = 0;
constexpr int32_t kBlockOpenFailed = -1;
constexpr int32_t kBlockWriteFailed = -2;

class FileAppendBatch;

// Appends the block's bytes to its file, all or nothing, as part of batch, and reports it.
int32_t writeOutputBlock(const OutputBlock* block, FileAppendBatch& batch);
void removeOutputBlock(OutputBlock* block);
// Writes and removes every block, first to last, as one change: true when
// every block reached its file on stable storage. When one cannot, the blocks
// already written are taken back out of their files as well, so that the
// call-data file can be converted again later without doubling any line.
bool flushOutputBlocks();

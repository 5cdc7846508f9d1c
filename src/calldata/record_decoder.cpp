#include "calldata/record_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "base/log.h"
#include "calldata/line_format.h"
#include "platform/durable_append.h"
#include "platform/files.h"
#include "util/helpers.h"

namespace {

// T, the size of the header's string table, or -1 when the table is not
// well formed: a length byte of 128 or more, or strings running past limit
// (4 + H). Reads no further than 4 + 128 bytes per string.
int64_t stringTableSize(const uint8_t* data, uint64_t limit) {
  uint64_t p = 4;
  for (int i = 0; i < kHeaderStringCount; ++i) {
    if (p >= limit) return -1;
    uint32_t n = data[p];
    if (n >= 128) return -1;
    p += 1 + n;
    if (p > limit) return -1;
  }
  return static_cast<int64_t>(p - 4);
}

}  // namespace

RecordDecoder::RecordDecoder(const ConversionSettings& settings, OutputBlocks& blocks,
                             ConversionResult& result, const BeforeAppend* announce,
                             const ConvertedBefore& before)
    : settings_(settings), blocks_(blocks), result_(result), announce_(announce), before_(before) {}

bool RecordDecoder::feed(const uint8_t* data, size_t size) {
  length_ += size;
  if (refused_) return false;
  if (!headerRead_) {
    size_t take = std::min(size, kHeadBytes - head_.size());
    head_.insert(head_.end(), data, data + take);
    data += take;
    size -= take;
    if (head_.size() < kHeadBytes) return true;
    readHeader(false);
  }
  if (!decoding_) return true;  // counted only: the end judges the file
  return decodeRecords(data, size);
}

// Reads the header from head_: the whole content when ended, else its first
// kHeadBytes, which hold every byte the header may be read from. Whether the
// header's length fits the content waits for the end.
void RecordDecoder::readHeader(bool ended) {
  headerRead_ = true;
  if (head_.size() <= 4) return;
  uint32_t headerLength = readU32(head_.data());
  headerLength_ = headerLength;
  uint64_t limit = uint64_t{4} + headerLength;
  // Ended short of its header: damaged, or too short to matter.
  if (headerLength == 0 || (ended && limit > head_.size())) return;
  int64_t table = stringTableSize(head_.data(), limit);
  if (table < 0) {
    tableBad_ = true;
    return;
  }
  size_t p = 4 + static_cast<size_t>(table);
  if (headerLength > table && head_.size() - p >= kExchangeIdSize) {
    const uint8_t* id = head_.data() + p;
    result_.exchangeId.assign(reinterpret_cast<const char*>(id),
                              std::find(id, id + kExchangeIdSize, 0) - id);
    p += kExchangeIdSize;
  }
  decoding_ = true;
  headCrc_ = static_cast<uint32_t>(crc32(0, head_.data(), static_cast<uInt>(p)));
  std::vector<uint8_t> head;
  head.swap(head_);
  decodeRecords(head.data() + p, head.size() - p);
}

bool RecordDecoder::decodeRecords(const uint8_t* data, size_t size) {
  if (carried_ > 0) {
    size_t take = std::min(size, kRecordSize - carried_);
    std::memcpy(carry_ + carried_, data, take);
    carried_ += take;
    data += take;
    size -= take;
    if (carried_ < kRecordSize) return true;
    carried_ = 0;
    if (!decodeOne(carry_)) return false;
  }
  for (; size >= kRecordSize; data += kRecordSize, size -= kRecordSize) {
    if (!decodeOne(data)) return false;
  }
  std::memcpy(carry_, data, size);
  carried_ = size;
  if (announce_ != nullptr) {
    // The blocks of days gone by keep their last lines (and memory) until
    // the end: past the budget they go to their files and give it back.
    size_t held = 0;
    for (size_t i = 0; i < blocks_.size(); ++i) held += blocks_[i].bytes.capacity();
    if (held > kHeldBytes && !handOverAll()) return false;
  }
  return true;
}

bool RecordDecoder::handOverAll() {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    OutputBlock& block = blocks_[i];
    if (block.bytes.size() == 0) {
      if (&block != block_) ByteBlock().swap(block.bytes);
      continue;
    }
    std::string path = outputPath(settings_.naming, result_.exchangeId, block.fileName);
    if (!(*announce_)({DayAppend{path, block.bytes.size()}})) {
      refused_ = true;  // no append may begin: the end takes back the rest
      return false;
    }
    blocks_.handOver(&block, path);
    if (&block != block_) ByteBlock().swap(block.bytes);
  }
  return true;
}

bool RecordDecoder::decodeOne(const uint8_t* record) {
  if (records_ < before_.records) {
    // Converted before: only checked. Another record where one of them
    // stood makes the file another: nothing more is decoded. (The CRC of
    // every record, for the journal, comes from the content's own CRC at
    // the end: no pass over the records for it.)
    checkedCrc_ = static_cast<uint32_t>(crc32(checkedCrc_, record, kRecordSize));
    if (++records_ == before_.records && checkedCrc_ != before_.crc) {
      otherRecords_ = true;
      refused_ = true;
      return false;
    }
    return true;
  }
  ++records_;
  decodeRecord(record, settings_.lengthA, settings_.lengthB, clock_, call_);
  try {
    int32_t day = call_.localTime.dayNumber;
    if (block_ == nullptr || day != blockDay_) {
      char name[16];
      dailyFileName(call_.localTime, name);
      block_ = blocks_.find(name);
      if (block_ == nullptr) block_ = blocks_.create(name);
      blockDay_ = day;
    }
    // A line that cannot be kept is an error, not a conversion: the
    // summary must not claim records that never reach a file.
    char* tail = block_ != nullptr ? block_->bytes.reserveTail(kMaxLineLength) : nullptr;
    if (tail == nullptr) {
      ++errors_;
      return true;
    }
    block_->bytes.commit(formatCallLine(settings_.format, call_, tail));
    // A block grown to a piece goes to its file while the decoding goes on.
    if (announce_ != nullptr && block_->bytes.size() + kMaxLineLength > kOutputPieceSize) {
      std::string path = outputPath(settings_.naming, result_.exchangeId, block_->fileName);
      if (!(*announce_)({DayAppend{path, block_->bytes.size()}})) {
        refused_ = true;  // no append may begin: the flush takes back the rest
        return false;
      }
      blocks_.handOver(block_, path);
    }
    ++converted_;
  } catch (const std::exception&) {
    ++errors_;
  }
  return true;
}

bool RecordDecoder::beginsWithBefore() {
  if (!headerRead_) readHeader(true);
  return before_.records == 0 || (!otherRecords_ && records_ >= before_.records);
}

bool RecordDecoder::finish() {
  if (!headerRead_) readHeader(true);
  const uint64_t length = length_;
  if (length <= 4) {
    result_.durable = true;  // no room for a single record: nothing to lose
    return true;
  }
  auto takeBack = [this] {
    // The pieces already handed to their files are taken back out.
    blocks_.finishPieces().rollback();
    blocks_.clear();
  };
  if (headerLength_ == 0 || headerLength_ > length - 4) {
    takeBack();
    if (length - 4 < kRecordSize) {
      // Not even one record would fit behind the header: nothing to lose,
      // done with like a file of no records.
      result_.durable = true;
      return true;
    }
    // Record bytes that such a header does not let be read: the calls in
    // them would be lost with the file, so it is damaged, never empty.
    logLine(" -> Файл повреждён: длина заголовка %u, данных %s байт\n", headerLength_,
            std::to_string(length).c_str());
    result_.damaged = true;
    return false;
  }
  if (tableBad_) {
    logLine(" -> Неверный формат заголовка файла\n");
    result_.damaged = true;
    return false;
  }
  logLine(" -> заг./зап./ошиб. %d/%s/%s%s", static_cast<int32_t>(headerLength_),
          std::to_string(converted_).c_str(), std::to_string(errors_).c_str(),
          converted_ > 0 ? "\n" : "");
  result_.converted = converted_;
  result_.errors = errors_;
  result_.records = records_;
  result_.headCrc = headCrc_;
  result_.tail.assign(reinterpret_cast<const char*>(carry_), carried_);
  result_.skipped = std::min<uint64_t>(before_.records, records_);
  if (errors_ > 0) {
    // A line missing from its day file would be lost for good once the file
    // is deleted, and converting the file again would double the others: none
    // of its lines is written, so that a later run converts it whole.
    takeBack();
    if (converted_ > 0) logLine("Строки файла не записаны в дневные файлы: не хватило памяти.\n");
    return false;
  }
  return true;
}

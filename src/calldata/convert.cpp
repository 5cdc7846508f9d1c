#include "calldata/convert.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/decode.h"
#include "calldata/line_format.h"
#include "calldata/output_blocks.h"
#include "calldata/record_decoder.h"
#include "calldata/unpack_stream.h"
#include "platform/durable_append.h"
#include "platform/files.h"

namespace {

// The CRC-32 of bytes whose last ones were tail, from the CRC-32 with them:
// each byte taken off undoes one step of the table-driven CRC. A table
// entry's top byte names the entry, so the step's index can be found again.
uint32_t withoutTail(uint32_t crc, const std::string& tail) {
  const z_crc_t* table = get_crc_table();
  uint8_t indexOfTop[256] = {};
  for (unsigned i = 0; i < 256; ++i) indexOfTop[table[i] >> 24] = static_cast<uint8_t>(i);
  uint32_t state = ~crc;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    uint8_t index = indexOfTop[state >> 24];
    uint32_t shifted = state ^ static_cast<uint32_t>(table[index]);
    state = (shifted << 8) | ((index ^ static_cast<uint8_t>(*it)) & 0xFFu);
  }
  return ~state;
}

}  // namespace

ConvertedBefore convertedOf(const ConversionResult& result, uint32_t contentCrc) {
  ConvertedBefore converted;
  converted.records = result.records;
  if (result.records == 0) return converted;
  // content = head, records, tail: CRC(head + records) = shifted CRC(head)
  // ^ CRC(records), the shift being the records' length.
  // (Shifted in steps of at most 1 GiB: z_off_t has 32 bits on Windows.)
  uint32_t shiftedHead = result.headCrc;
  for (uint64_t left = result.records * kRecordSize; left > 0;) {
    uint64_t step = std::min<uint64_t>(left, uint64_t{1} << 30);
    shiftedHead = static_cast<uint32_t>(crc32_combine(shiftedHead, 0, static_cast<z_off_t>(step)));
    left -= step;
  }
  converted.crc = withoutTail(contentCrc, result.tail) ^ shiftedHead;
  return converted;
}

ConversionSettings conversionSettings(const RunOptions& options) {
  ConversionSettings settings;
  settings.naming.dataDir = options.dataDir.value_or(std::string());
  settings.naming.idPrefix = options.idPrefix;
  if (options.uniquePostfix) settings.naming.postfix = options.runPostfix;
  settings.format =
      buildLineFormat(options.delimiter, options.lengthA, options.lengthB, options.encoding);
  settings.lengthA = options.lengthA;
  settings.lengthB = options.lengthB;
  return settings;
}

namespace {

// Decodes a whole content at once; one that does not begin with the records
// converted before is decoded whole.
bool decodeWhole(const uint8_t* data, uint64_t length, const ConversionSettings& settings,
                 OutputBlocks& blocks, ConversionResult& result, const ConvertedBefore& before) {
  if (data == nullptr) return false;
  {
    RecordDecoder decoder(settings, blocks, result, nullptr, before);
    decoder.feed(data, static_cast<size_t>(length));
    if (decoder.beginsWithBefore()) return decoder.finish();
  }
  blocks.clear();
  result = ConversionResult();
  result.otherFile = true;
  RecordDecoder decoder(settings, blocks, result, nullptr);
  decoder.feed(data, static_cast<size_t>(length));
  return decoder.finish();
}

// Names in the run log the day files a call-data file's lines go to.
void noteDayFiles(const std::vector<std::string>& dayPaths) {
  if (dayPaths.empty()) return;
  std::string names;
  for (const std::string& path : dayPaths) names += (names.empty() ? "'" : ", '") + path + "'";
  logNote("Файлы суток этого файла: %s\n", names.c_str());
}

}  // namespace

namespace {

// Every append is announced (to the journal) before it is made, which may
// be while the conversion goes on; the day files are noted for the run log.
class Announcer {
 public:
  explicit Announcer(const BeforeAppend& beforeAppend) : beforeAppend_(beforeAppend) {
    announce_ = [this](const std::vector<DayAppend>& appends) { return announce(appends); };
  }
  const BeforeAppend& callback() const { return announce_; }
  const std::vector<std::string>& announced() const { return announced_; }

 private:
  bool announce(const std::vector<DayAppend>& appends) {
    if (refused_ || (beforeAppend_ && !beforeAppend_(appends))) {
      refused_ = true;
      return false;
    }
    for (const DayAppend& append : appends) {
      if (std::find(announced_.begin(), announced_.end(), append.path) == announced_.end()) {
        announced_.push_back(append.path);
      }
    }
    return true;
  }

  const BeforeAppend& beforeAppend_;
  BeforeAppend announce_;
  std::vector<std::string> announced_;
  bool refused_ = false;
};

}  // namespace

ConversionResult convertCallDataFile(const std::string& path, bool linkTaken,
                                     const ConversionSettings& settings,
                                     const BeforeAppend& beforeAppend, const UnpackedHook& unpacked,
                                     const ConvertedBefore& before) {
  ConversionResult result;
  // A content that does not begin with the records converted before is
  // unpacked once more and converted whole; nothing of it was decoded.
  for (bool skipping = before.records > 0;; skipping = false) {
    result = ConversionResult();
    result.otherFile = before.records > 0 && !skipping;
    UnpackStream stream;
    int32_t opened = stream.open(path.c_str(), linkTaken);
    if (opened < 0) {
      result.unpacked = opened;
      if (unpacked) unpacked(opened);
      return result;
    }
    Announcer announcer(beforeAppend);
    OutputBlocks blocks;
    RecordDecoder decoder(settings, blocks, result, &announcer.callback(),
                          skipping ? before : ConvertedBefore());
    bool noMemory = false;
    {
      // Lines go to their day files while the file unpacks; whatever the
      // end shows wrong takes them all back out.
      UnpackedChunks chunks(stream);
      const uint8_t* data = nullptr;
      size_t size = 0;
      while (chunks.next(data, size)) decoder.feed(data, size);
      noMemory = chunks.noMemory();
    }
    result.unpacked = noMemory ? kUnpackNoMemory : stream.outcome();
    if (skipping && result.unpacked >= 0 && !decoder.beginsWithBefore()) continue;
    bool goOn = unpacked ? unpacked(result.unpacked) : true;
    goOn = goOn && result.unpacked >= 0;
    if (!goOn) {
      blocks.finishPieces().rollback();
      blocks.clear();
      return result;
    }
    if (!decoder.finish() || result.durable) return result;
    result.durable =
        flushOutputBlocks(blocks, settings.naming, result.exchangeId, announcer.callback());
    noteDayFiles(announcer.announced());
    return result;
  }
}

bool stageCallData(const uint8_t* data, uint32_t length, const ConversionSettings& settings,
                   StagedConversion& staged, const ConvertedBefore& before) {
  staged.result = ConversionResult();
  staged.blocks.clear();
  staged.appends.clear();
  if (!decodeWhole(data, length, settings, staged.blocks, staged.result, before)) {
    return false;
  }
  if (staged.result.durable) return true;  // nothing to append
  std::vector<std::string> paths;
  for (size_t i = 0; i < staged.blocks.size(); ++i) {
    if (staged.blocks[i].bytes.size() > 0) {
      paths.push_back(
          outputPath(settings.naming, staged.result.exchangeId, staged.blocks[i].fileName));
      staged.appends.push_back(DayAppend{paths.back(), staged.blocks[i].bytes.size()});
    }
  }
  noteDayFiles(paths);
  return true;
}

size_t StagedConversion::heldBytes() const {
  size_t held = 0;
  for (size_t i = 0; i < blocks.size(); ++i) held += blocks[i].bytes.capacity();
  return held;
}

bool appendStaged(StagedConversion& staged, const DayFileNaming& naming, FileAppendBatch& group) {
  return appendOutputBlocks(staged.blocks, naming, staged.result.exchangeId, group);
}

#include "calldata/convert.h"

#include <algorithm>
#include <climits>
#include <new>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/decode.h"
#include "calldata/line_format.h"
#include "calldata/output_blocks.h"
#include "platform/files.h"

namespace {

// T, the size of the header's string table, or -1 when the table is not
// well formed: a length byte of 128 or more, or strings running past 4 + H.
int64_t stringTableSize(const uint8_t* data, uint32_t limit) {
  uint32_t p = 4;
  for (int i = 0; i < kHeaderStringCount; ++i) {
    if (p >= limit) return -1;
    uint32_t n = data[p];
    if (n >= 128) return -1;
    p += 1 + n;
    if (p > limit) return -1;
  }
  return p - 4;
}

}  // namespace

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

// Decodes the records into blocks. With announce, blocks grown to a piece go
// to their files while the conversion goes on (announced first); without,
// every line stays in its block. False when the header cannot be read.
bool decodeIntoBlocks(const uint8_t* data, uint32_t length, const ConversionSettings& settings,
                      OutputBlocks& blocks, ConversionResult& result,
                      const BeforeAppend* announce) {
  if (data == nullptr) return false;
  if (length <= 4) {
    result.durable = true;  // no room for a single record: nothing to lose
    return true;
  }
  uint32_t headerLength = readU32(data);
  if (headerLength == 0 || headerLength > length - 4) {
    if (length - 4 < kRecordSize) {
      // Not even one record would fit behind the header: nothing to lose,
      // done with like a file of no records.
      result.durable = true;
      return true;
    }
    // Record bytes that such a header does not let be read: the calls in
    // them would be lost with the file, so it is damaged, never empty.
    logLine(" -> Файл повреждён: длина заголовка %u, данных %u байт\n", headerLength, length);
    result.damaged = true;
    return false;
  }
  int64_t table = stringTableSize(data, 4 + headerLength);
  if (table < 0) {
    logLine(" -> Неверный формат заголовка файла\n");
    result.damaged = true;
    return false;
  }
  uint32_t p = 4 + static_cast<uint32_t>(table);
  std::string& exchangeId = result.exchangeId;
  if (headerLength > table && length - p >= kExchangeIdSize) {
    const uint8_t* id = data + p;
    exchangeId.assign(reinterpret_cast<const char*>(id),
                      std::find(id, id + kExchangeIdSize, 0) - id);
    p += kExchangeIdSize;
  }

  const int32_t lengthA = settings.lengthA;
  const int32_t lengthB = settings.lengthB;
  const LineFormat& format = settings.format;
  LocalTimeConverter clock;
  int32_t converted = 0;
  int32_t errors = 0;
  int32_t blockDay = INT32_MIN;  // the local day of block; records come mostly in time order
  OutputBlock* block = nullptr;
  DecodedCall call;
  for (; length - p >= kRecordSize; p += kRecordSize) {
    decodeRecord(data + p, lengthA, lengthB, clock, call);
    try {
      int32_t day = call.localTime.dayNumber;
      if (block == nullptr || day != blockDay) {
        char name[16];
        dailyFileName(call.localTime, name);
        block = blocks.find(name);
        if (block == nullptr) block = blocks.create(name);
        blockDay = day;
      }
      // A line that cannot be kept is an error, not a conversion: the
      // summary must not claim records that never reach a file.
      char* tail = block != nullptr ? block->bytes.reserveTail(kMaxLineLength) : nullptr;
      if (tail == nullptr) {
        ++errors;
        continue;
      }
      block->bytes.commit(formatCallLine(format, call, tail));
      // A block grown to a piece goes to its file while the conversion goes on.
      if (announce != nullptr && block->bytes.size() + kMaxLineLength > kOutputPieceSize) {
        std::string path = outputPath(settings.naming, exchangeId, block->fileName);
        if (!(*announce)({path})) break;  // no append may begin: the flush takes back the rest
        blocks.handOver(block, path);
      }
      ++converted;
    } catch (const std::exception&) {
      ++errors;
    }
  }

  logLine(" -> заг./зап./ошиб. %d/%d/%d%s", static_cast<int32_t>(headerLength), converted, errors,
          converted > 0 ? "\n" : "");
  result.converted = converted;
  result.errors = errors;
  if (errors > 0) {
    // A line missing from its day file would be lost for good once the file
    // is deleted, and converting the file again would double the others: none
    // of its lines is written, so that a later run converts it whole.
    // The pieces already handed to their files are taken back out.
    blocks.finishPieces().rollback();
    blocks.clear();
    if (converted > 0) logLine("Строки файла не записаны в дневные файлы: не хватило памяти.\n");
    return false;
  }
  return true;
}

// Names in the run log the day files a call-data file's lines go to.
void noteDayFiles(const std::vector<std::string>& dayPaths) {
  if (dayPaths.empty()) return;
  std::string names;
  for (const std::string& path : dayPaths) names += (names.empty() ? "'" : ", '") + path + "'";
  logNote("Файлы суток этого файла: %s\n", names.c_str());
}

}  // namespace

ConversionResult convertCallData(const uint8_t* data, uint32_t length,
                                 const ConversionSettings& settings,
                                 const BeforeAppend& beforeAppend) {
  ConversionResult result;
  // Every day file is announced (to the journal) once, before its first
  // append, which may come while the conversion goes on.
  std::vector<std::string> announced;
  bool refused = false;
  BeforeAppend announce = [&](const std::vector<std::string>& dayPaths) {
    std::vector<std::string> fresh;
    for (const std::string& path : dayPaths) {
      if (std::find(announced.begin(), announced.end(), path) == announced.end()) {
        fresh.push_back(path);
      }
    }
    if (fresh.empty() || !beforeAppend) return true;
    if (refused || !beforeAppend(fresh)) {
      refused = true;
      return false;
    }
    announced.insert(announced.end(), fresh.begin(), fresh.end());
    return true;
  };
  OutputBlocks blocks;
  if (!decodeIntoBlocks(data, length, settings, blocks, result, &announce) || result.durable) {
    return result;
  }
  result.durable = flushOutputBlocks(blocks, settings.naming, result.exchangeId, announce);
  noteDayFiles(announced);
  return result;
}

bool stageCallData(const uint8_t* data, uint32_t length, const ConversionSettings& settings,
                   StagedConversion& staged) {
  staged.result = ConversionResult();
  staged.blocks.clear();
  staged.dayPaths.clear();
  if (!decodeIntoBlocks(data, length, settings, staged.blocks, staged.result, nullptr)) {
    return false;
  }
  if (staged.result.durable) return true;  // nothing to append
  for (size_t i = 0; i < staged.blocks.size(); ++i) {
    if (staged.blocks[i].bytes.size() > 0) {
      staged.dayPaths.push_back(
          outputPath(settings.naming, staged.result.exchangeId, staged.blocks[i].fileName));
    }
  }
  noteDayFiles(staged.dayPaths);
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

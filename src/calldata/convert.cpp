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

ConversionResult convertCallData(const uint8_t* data, uint32_t length,
                                 const ConversionSettings& settings,
                                 const BeforeAppend& beforeAppend) {
  ConversionResult result;
  if (data == nullptr) return result;
  if (length <= 4) {
    result.durable = true;  // no room for a single record: nothing to lose
    return result;
  }
  uint32_t headerLength = readU32(data);
  if (headerLength == 0 || headerLength > length - 4) {
    // No record can be read from such a file, now or ever: it is done with,
    // like a file of no records, and must not stay to block later runs.
    result.durable = true;
    return result;
  }
  int64_t table = stringTableSize(data, 4 + headerLength);
  if (table < 0) {
    logLine(" -> Неверный формат заголовка файла");
    return result;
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
      if (block->bytes.size() + kMaxLineLength > kOutputPieceSize) {
        std::string path = outputPath(settings.naming, exchangeId, block->fileName);
        if (!announce({path})) break;  // no append may begin: the flush takes back the rest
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
    return result;
  }
  result.durable = flushOutputBlocks(blocks, settings.naming, exchangeId, announce);
  return result;
}

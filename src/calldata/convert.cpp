#include "calldata/convert.h"

#include <algorithm>
#include <climits>
#include <new>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/decode.h"
#include "calldata/line_format.h"
#include "calldata/output_blocks.h"

namespace {

bool durable = false;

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

bool lastConversionDurable() { return durable; }

int32_t convertCallData(uint32_t length) {
  durable = false;
  const uint8_t* data = callDataBuffer();
  if (data == nullptr) return 0;
  if (length <= 4) {
    durable = true;  // no room for a single record: nothing to lose
    return 0;
  }
  uint32_t headerLength = readU32(data);
  if (headerLength == 0 || headerLength > length - 4) return 0;
  int64_t table = stringTableSize(data, 4 + headerLength);
  if (table < 0) {
    logLine(" -> Неверный формат заголовка файла");
    return 0;
  }
  uint32_t p = 4 + static_cast<uint32_t>(table);
  if (headerLength > table && length - p >= kExchangeIdSize) {
    const uint8_t* id = data + p;
    currentExchangeId.assign(reinterpret_cast<const char*>(id),
                             std::find(id, id + kExchangeIdSize, 0) - id);
    p += kExchangeIdSize;
  } else {
    currentExchangeId = "XXXXX";
  }

  const int32_t lengthA = runOptions.lengthA;
  const int32_t lengthB = runOptions.lengthB;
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
        block = findOutputBlock(name);
        if (block == nullptr) block = createOutputBlock(name);
        blockDay = day;
      }
      // A line that cannot be kept is an error, not a conversion: the
      // summary must not claim records that never reach a file.
      char* tail = block != nullptr ? block->bytes.reserveTail(kMaxLineLength) : nullptr;
      if (tail == nullptr) {
        ++errors;
        continue;
      }
      block->bytes.commit(formatCallLine(call, tail));
      ++converted;
    } catch (const std::exception&) {
      ++errors;
    }
  }

  logLine(" -> заг./зап./ошиб. %d/%d/%d%s", static_cast<int32_t>(headerLength), converted, errors,
          converted > 0 ? "\n" : "");
  bool written = flushOutputBlocks();
  durable = written && errors == 0;
  return converted;
}

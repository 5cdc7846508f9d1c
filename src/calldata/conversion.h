// What the conversion of a call-data file takes and gives: its settings, the
// records converted before under the file's name, its result, and the hook
// told of every append before it is made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "calldata/line_format.h"
#include "calldata/output_blocks.h"

// Everything the conversion of this run needs, read from the run options once.
struct ConversionSettings {
  DayFileNaming naming;
  LineFormat format;
  int32_t lengthA = 0;  // keep the last lengthA digits of number A (0: all)
  int32_t lengthB = 0;
};

// What an earlier conversion of a file of this name converted: its first
// records, by count and the CRC-32 of their bytes. A file rewritten on the
// exchange with those records and more gets only the rest converted.
struct ConvertedBefore {
  uint64_t records = 0;
  uint32_t crc = 0;
};

struct ConversionResult {
  int64_t converted = 0;  // records whose lines went to their day files
  int64_t errors = 0;     // records that could not be converted or kept
  // convertCallDataFile: the unpacked content's length, or the negative
  // code of unpack.h its unpacking failed with.
  int64_t unpacked = 0;
  // Every line of the file is in its day file and on stable storage: only
  // then may the source be deleted.
  bool durable = false;
  // The file holds record bytes its header does not let be read (or a header
  // that cannot be read): damaged, not empty. Its outcome is printed and
  // ends the console line; the file must be kept.
  bool damaged = false;
  std::string exchangeId = "XXXXX";  // the file's identifier, "XXXXX" when it has none
  // Every record of the file (those converted before included): what a
  // later conversion of a longer file may skip. The CRC-32 of the content
  // before them and the bytes after them (less than a record) let
  // convertedOf tell the CRC-32 of their bytes from the content's.
  uint64_t records = 0;
  uint32_t headCrc = 0;
  std::string tail;
  // The records skipped as converted before; whether the file held other
  // records where the earlier ones stood (it was then converted whole).
  uint64_t skipped = 0;
  bool otherFile = false;
};

// Called before every append with each day file's path and the bytes about
// to go to it; false stops the appends before any begins.
using BeforeAppend = std::function<bool(const std::vector<DayAppend>& appends)>;

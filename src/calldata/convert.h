// Decoding of one call-data file's records into its day files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "calldata/line_format.h"
#include "calldata/output_blocks.h"
#include "calldata/unpack.h"

struct RunOptions;

// Where day files go and how they are named: data directory, [identifier_],
// "YYYYMMDD" or "faildata", [postfix], ".txt".
struct DayFileNaming {
  std::string dataDir;  // empty: the current directory
  bool idPrefix = false;
  std::string postfix;  // put in front of ".txt"; empty without /j
};

// Everything the conversion of this run needs, read from the run options once.
struct ConversionSettings {
  DayFileNaming naming;
  LineFormat format;
  int32_t lengthA = 0;  // keep the last lengthA digits of number A (0: all)
  int32_t lengthB = 0;
};

ConversionSettings conversionSettings(const RunOptions& options);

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

// What a conversion converted, for the journal: its records and the CRC-32
// of their bytes, told from contentCrc, the CRC-32 of the whole content (the
// gzip trailer's, which the unpacking checked), without a pass over them.
ConvertedBefore convertedOf(const ConversionResult& result, uint32_t contentCrc);

// Called before every append with each day file's path and the bytes about
// to go to it; false stops the appends before any begins.
using BeforeAppend = std::function<bool(const std::vector<DayAppend>& appends)>;

// Told how the unpacking of a file ended (its length, or a negative code of
// unpack.h), before the conversion prints anything; false stops the
// conversion there. Nothing of the file stays in its day files then.
using UnpackedHook = std::function<bool(int64_t outcome)>;

// Unpacks the gzip call-data file at path and converts it as it unpacks,
// with memory that does not grow with the file: lines go to their day files
// (beforeAppend first) while the unpacking goes on, and whatever the end
// shows wrong (a damaged or cut stream, a wrong trailer, a second member, a
// damaged header) takes them all back out. unpacked learns the unpacking's
// outcome once the content has ended (at once when the file cannot be
// opened); a symbolic link is read through only with linkTaken.
ConversionResult convertCallDataFile(const std::string& path, bool linkTaken,
                                     const ConversionSettings& settings,
                                     const BeforeAppend& beforeAppend, const UnpackedHook& unpacked,
                                     const ConvertedBefore& before = ConvertedBefore());

// The lines of one call-data file, converted and held until they are
// appended together with other files' lines.
struct StagedConversion {
  ConversionResult result;
  OutputBlocks blocks;
  std::vector<DayAppend> appends;  // the day files the lines go to, and their bytes
  size_t heldBytes() const;
};

// Decodes the unpacked content's records into day blocks but appends nothing:
// the lines wait in staged. Prints the file's summary (or that it is
// damaged). before: the records converted earlier from a file of this name,
// skipped when the content begins with them (else it is converted whole).
// False (and nothing held) when the file's lines cannot all be had; a file
// without records is staged durable at once, a damaged one is not.
bool stageCallData(const uint8_t* data, uint32_t length, const ConversionSettings& settings,
                   StagedConversion& staged, const ConvertedBefore& before = ConvertedBefore());
// Appends the staged lines to their day files, all or nothing; the appends
// join group, whose commit makes them durable.
bool appendStaged(StagedConversion& staged, const DayFileNaming& naming, FileAppendBatch& group);

// What one mode's pass over its call-data files did.
struct FilesTally {
  int32_t files = 0;      // files found or received (-1: the remote data directory is missing)
  int32_t failures = 0;   // steps that failed: a transfer, unpacking, conversion, deletion, ...
  int32_t found = 0;      // call-data files listed or found, whether or not they were taken
  int32_t converted = 0;  // files whose lines are all in their day files, on stable storage
  int64_t calls = 0;      // records those files gave to their day files
};

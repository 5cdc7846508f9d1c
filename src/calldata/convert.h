// Decoding of one call-data file's records into its day files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "calldata/conversion.h"
#include "calldata/output_blocks.h"
#include "calldata/unpack.h"

struct RunOptions;

// This run's conversion settings, read from its options.
ConversionSettings conversionSettings(const RunOptions& options);

// What a conversion converted, for the journal: its records and the CRC-32
// of their bytes, told from contentCrc, the CRC-32 of the whole content (the
// gzip trailer's, which the unpacking checked), without a pass over them.
ConvertedBefore convertedOf(const ConversionResult& result, uint32_t contentCrc);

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

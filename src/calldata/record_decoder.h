// The decoding of one call-data file's content as it comes, in pieces of any
// size: the header first, then every whole record into its day block; a
// record split between two pieces is carried over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "calldata/conversion.h"
#include "calldata/decode.h"
#include "calldata/local_time.h"

class RecordDecoder {
 public:
  // With announce, blocks grown to a piece go to their files while the
  // decoding goes on (each day file announced first), and so do all blocks
  // once they hold more than kHeldBytes together; without, every line stays
  // in its block. Blocks of days gone by give their memory back then.
  // before: the records an earlier conversion of the file's name converted;
  // they are checked, not decoded, and the records after them are.
  RecordDecoder(const ConversionSettings& settings, OutputBlocks& blocks, ConversionResult& result,
                const BeforeAppend* announce, const ConvertedBefore& before = ConvertedBefore());

  // Decodes the records that the next size bytes of content complete. False
  // once announce refused an append: the rest is only counted.
  bool feed(const uint8_t* data, size_t size);
  // The content has ended: judges the header against the whole length,
  // prints the file's summary (or that it is damaged) and tells result.
  // False when the lines cannot all be had (damaged, or lines lost for lack
  // of memory): the pieces handed to their files are taken back out then.
  bool finish();
  // The content has ended: whether it begins with the records converted
  // before (always, when none were). When it does not, nothing of it was
  // decoded, and it must be converted again whole.
  bool beginsWithBefore();

  // Memory the blocks hold together before their lines all go to their files
  // (each day gone by keeps a piece's room): with the chunks unpacked ahead
  // and the pieces on their way, a conversion stays within 32 MiB.
  static constexpr size_t kHeldBytes = size_t{8} << 20;

 private:
  // Bytes enough for any header the records can follow: the length, the
  // longest string table and the identifier.
  static constexpr size_t kHeadBytes = 4 + kHeaderStringCount * 128 + kExchangeIdSize;

  void readHeader(bool ended);
  bool decodeRecords(const uint8_t* data, size_t size);
  bool decodeOne(const uint8_t* record);
  bool handOverAll();

  const ConversionSettings& settings_;
  OutputBlocks& blocks_;
  ConversionResult& result_;
  const BeforeAppend* announce_;
  LocalTimeConverter clock_;
  DecodedCall call_;
  std::vector<uint8_t> head_;  // the content's first bytes, until the header is read
  bool headerRead_ = false;
  uint32_t headerLength_ = 0;  // H, once read
  bool tableBad_ = false;      // the string table is not well formed
  bool decoding_ = false;      // the header lets records be read
  bool refused_ = false;
  uint64_t length_ = 0;        // content bytes so far
  uint8_t carry_[kRecordSize];
  size_t carried_ = 0;
  int64_t converted_ = 0;
  int64_t errors_ = 0;
  ConvertedBefore before_;
  uint64_t records_ = 0;       // records met so far
  uint32_t checkedCrc_ = 0;    // the CRC-32 of those converted before, as met here
  uint32_t headCrc_ = 0;       // the CRC-32 of the content before the records
  bool otherRecords_ = false;  // the records converted before are not where they stood
  int32_t blockDay_ = 0;
  OutputBlock* block_ = nullptr;
};

/*
 * Turns the 60 raw bytes of a call record into numbers and text. decodeRecord reads the fields at
 * fixed offsets, passes both number fields to decodeNumber and the address words to addressText,
 * and gives the time to the caller's clock. Texts are not terminated, so only their lengths tell
 * which characters count.
 */
#include "calldata/decode.h"

#include <cstring>

namespace {

struct DigitTable {
  char map[256];
};

constexpr DigitTable makeDigitTable() {
  DigitTable table{};
  const char digits[] = "D1234567890*#ABC";
  for (int c = 0; c < 256; ++c) table.map[c] = c < 16 ? digits[c] : '?';
  return table;
}

constexpr DigitTable digitTable = makeDigitTable();

void addressText(uint16_t word, char* text, uint32_t& length) {
  // Word 7 gives "0007"; 4096 leaves text untouched and only sets length to 0.
  if (word >= 4096) {
    length = 0;
    return;
  }
  text[0] = static_cast<char>('0' + word / 1000);
  text[1] = static_cast<char>('0' + word / 100 % 10);
  text[2] = static_cast<char>('0' + word / 10 % 10);
  text[3] = static_cast<char>('0' + word % 10);
  length = 4;
}

}  // namespace

void decodeNumber(const uint8_t* field, int32_t truncateTo, bool hasCategory, NumberText& text,
                  uint8_t* category) {
  // All 24 bytes are read even behind a zero; number B starts at offset 36, so its window ends
  // exactly with the record.
  const void* zero = std::memchr(field, 0, 24);
  uint32_t n =
      zero != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - field) : 24;
  // All 24 bytes at once, without a branch per code: the digits 1 to 10 are
  // arithmetic; the rare other codes take the table afterwards.
  uint8_t above = 0;
  for (uint32_t i = 0; i < 24; ++i) {
    uint8_t c = field[i];
    text.text[i] = static_cast<char>(c == 10 ? '0' : '0' + c);
    above |= static_cast<uint8_t>(c > 10);
  }
  // Bytes behind the zero may set above too; that is harmless, as the table gives codes 1 to 10
  // the same digits.
  if (above != 0) {
    for (uint32_t i = 0; i < n; ++i) text.text[i] = digitTable.map[field[i]];
  }
  uint32_t k = n;
  if (hasCategory) {
    // An empty number A has no category code; 0 says so.
    *category = n > 0 ? field[n - 1] : 0;
    if (n > 0) k = n - 1;
  }
  if (truncateTo > 0 && k > static_cast<uint32_t>(truncateTo)) {
    uint32_t keep = static_cast<uint32_t>(truncateTo);
    // With 12 codes, a category and truncateTo 10, k is 11 and text[1] to text[10] move to the
    // front; copying forward never overwrites a character still to be read.
    for (uint32_t i = 0; i < keep; ++i) text.text[i] = text.text[k - keep + i];
    k = keep;
  }
  text.length = k;
}

void decodeRecord(const uint8_t* record, int32_t lengthA, int32_t lengthB,
                  LocalTimeConverter& clock, DecodedCall& call) {
  call.recordTime = readU32(record + CallRecord::recordTime);
  clock.convert(static_cast<int32_t>(call.recordTime), call.localTime);
  call.duration1Seconds = roundedSeconds(readU32(record + CallRecord::duration1Ms));
  call.duration2Seconds = roundedSeconds(readU32(record + CallRecord::duration2Ms));
  uint16_t w = readU16(record + CallRecord::addressWord1);
  // Word 1234 splits into 9, 2 and 18, while its text below is "1234".
  call.addressHigh = static_cast<uint16_t>(w >> 7);
  call.addressMid = static_cast<uint16_t>((w >> 5) & 3);
  call.addressLow = static_cast<uint16_t>(w & 31);
  decodeNumber(record + CallRecord::numberA, lengthA, true, call.numberAText, &call.category);
  decodeNumber(record + CallRecord::numberB, lengthB, false, call.numberBText, nullptr);
  addressText(w, call.address1Text, call.address1Length);
  addressText(readU16(record + CallRecord::addressWord2), call.address2Text, call.address2Length);
  call.hexWord1 = readU16(record + CallRecord::hexWord1);
  call.hexWord2 = readU16(record + CallRecord::hexWord2);
}

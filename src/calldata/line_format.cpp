#include "calldata/line_format.h"

#include <cstring>

#include "app/run_options.h"
#include "calldata/decode.h"
#include "platform/console.h"

LineFormat lineFormat;

void buildLineFormat() {
  lineFormat.csv = runOptions.delimiter != 's';
  lineFormat.widthA = runOptions.lengthA > 0 ? runOptions.lengthA : 12;
  lineFormat.widthB = runOptions.lengthB > 0 ? runOptions.lengthB : 24;
  lineFormat.oem = runOptions.encoding != 'a';
}

namespace {

struct PairTable {
  char digits[200];
};

constexpr PairTable makePairTable() {
  PairTable table{};
  for (int i = 0; i < 100; ++i) {
    table.digits[2 * i] = static_cast<char>('0' + i / 10);
    table.digits[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}

constexpr PairTable pairs = makePairTable();
constexpr char kHex[] = "0123456789ABCDEF";

// %0Nd of a non-negative value: at least minDigits digits, more when needed.
inline char* putDecimal(char* p, uint32_t value, int minDigits) {
  if (minDigits == 2 && value < 100) {
    std::memcpy(p, pairs.digits + 2 * value, 2);
    return p + 2;
  }
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < minDigits) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

inline char* putHex(char* p, uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) *p++ = kHex[(value >> (4 * i)) & 15];
  return p;
}

// %-Ns (N 0: %s): the text whole, then spaces up to the width.
inline char* putText(char* p, const char* text, uint32_t length, uint32_t width) {
  std::memcpy(p, text, length);
  p += length;
  if (length < width) {
    std::memset(p, ' ', width - length);
    p += width - length;
  }
  return p;
}

// %4s of an address text (four digits or empty).
inline char* putAddress(char* p, const char* text, uint32_t length) {
  if (length == 0) {
    std::memcpy(p, "    ", 4);
  } else {
    std::memcpy(p, text, 4);
  }
  return p + 4;
}

inline char* putDuration(char* p, uint32_t seconds, char colon) {
  uint32_t hours = seconds / 3600;
  if (hours > 99) hours = 99;
  p = putDecimal(p, hours, 2);
  *p++ = colon;
  p = putDecimal(p, seconds % 3600 / 60, 2);
  *p++ = colon;
  return putDecimal(p, seconds % 60, 2);
}

// Column separators: one blank, or closing quote, comma, blank, opening quote.
struct Separator {
  const char* text;
  size_t length;
};

inline char* putSeparator(char* p, const Separator& s) {
  std::memcpy(p, s.text, s.length);
  return p + s.length;
}

}  // namespace

size_t formatCallLine(const DecodedCall& call, char* out) {
  const bool csv = lineFormat.csv;
  const Separator sep = csv ? Separator{"\", \"", 4} : Separator{" ", 1};
  const uint32_t widthA = csv ? 0 : static_cast<uint32_t>(lineFormat.widthA);
  const uint32_t widthB = csv ? 0 : static_cast<uint32_t>(lineFormat.widthB);
  const LocalTime& t = call.localTime;  // all zeros when there is no local time

  char* p = out;
  if (csv) *p++ = '"';
  p = putHex(p, call.recordTime, 8);
  p = putSeparator(p, sep);
  p = putText(p, call.numberAText.text, call.numberAText.length, widthA);
  p = putSeparator(p, sep);
  p = putDecimal(p, static_cast<uint32_t>(t.day), 2);
  *p++ = '.';
  p = putDecimal(p, static_cast<uint32_t>(t.month), 2);
  *p++ = '.';
  p = putDecimal(p, static_cast<uint32_t>(t.year), 4);
  p = putSeparator(p, sep);
  p = putDecimal(p, static_cast<uint32_t>(t.hour), 2);
  *p++ = ':';
  p = putDecimal(p, static_cast<uint32_t>(t.minute), 2);
  *p++ = ':';
  p = putDecimal(p, static_cast<uint32_t>(t.second), 2);
  p = putSeparator(p, sep);
  p = putDuration(p, call.duration1Seconds, ':');
  p = putSeparator(p, sep);
  p = putDuration(p, call.duration2Seconds, ':');
  p = putSeparator(p, sep);
  p = putText(p, call.numberBText.text, call.numberBText.length, widthB);
  p = putSeparator(p, sep);
  p = putDecimal(p, call.addressHigh, 2);
  p = putSeparator(p, sep);
  p = putDecimal(p, call.addressMid, 2);
  p = putSeparator(p, sep);
  p = putDecimal(p, call.addressLow, 2);
  p = putSeparator(p, sep);
  p = putAddress(p, call.address1Text, call.address1Length);
  p = putSeparator(p, sep);
  p = putAddress(p, call.address2Text, call.address2Length);
  p = putSeparator(p, sep);
  p = putDecimal(p, call.category, 2);
  p = putSeparator(p, sep);
  p = putHex(p, call.hexWord1, 4);
  p = putSeparator(p, sep);
  p = putHex(p, call.hexWord2, 4);
  if (csv) *p++ = '"';
  *p++ = '\r';
  *p++ = '\n';
  size_t length = static_cast<size_t>(p - out);
  if (lineFormat.oem) ansiToOem(out, length);
  return length;
}

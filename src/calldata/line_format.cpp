#include "calldata/line_format.h"

#include <cstring>

#include "calldata/decode.h"
#include "platform/console.h"

LineFormat buildLineFormat(char delimiter, int32_t lengthA, int32_t lengthB, char encoding) {
  LineFormat format;
  format.csv = delimiter != 's';
  format.widthA = lengthA > 0 ? lengthA : 12;
  format.widthB = lengthB > 0 ? lengthB : 24;
  format.oem = encoding != 'a';
  return format;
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

struct HexTable {
  char digits[512];
};

constexpr HexTable makeHexTable() {
  HexTable table{};
  const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 256; ++i) {
    table.digits[2 * i] = hex[i >> 4];
    table.digits[2 * i + 1] = hex[i & 15];
  }
  return table;
}

constexpr HexTable hexPairs = makeHexTable();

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

inline char* putYear(char* p, uint32_t year) {
  if (year > 9999) return putDecimal(p, year, 4);
  std::memcpy(p, pairs.digits + 2 * (year / 100), 2);
  std::memcpy(p + 2, pairs.digits + 2 * (year % 100), 2);
  return p + 4;
}

// %0NX with N 4 or 8.
inline char* putHex(char* p, uint32_t value, int digits) {
  for (int shift = (digits - 2) * 4; shift >= 0; shift -= 8) {
    std::memcpy(p, hexPairs.digits + 2 * ((value >> shift) & 0xFF), 2);
    p += 2;
  }
  return p;
}

// %-Ns (N 0: %s): the text whole, then spaces up to the width. Copies of the
// whole 24-byte field keep the copies fixed in size; what lands beyond the
// column is overwritten by the next one (the line buffer has the room).
inline char* putText(char* p, const NumberText& text, uint32_t width) {
  std::memcpy(p, text.text, sizeof text.text);
  if (text.length < width) std::memset(p + text.length, ' ', sizeof text.text);
  return p + (text.length > width ? text.length : width);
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

inline char* putDuration(char* p, uint32_t seconds) {
  uint32_t hours = seconds / 3600;
  if (hours > 99) hours = 99;
  p = putDecimal(p, hours, 2);
  *p++ = ':';
  p = putDecimal(p, seconds % 3600 / 60, 2);
  *p++ = ':';
  return putDecimal(p, seconds % 60, 2);
}

// Between two columns: one blank, or in CSV the closing quote, a comma, a
// blank and the opening quote.
template <bool csv>
inline char* putSeparator(char* p) {
  if (csv) {
    std::memcpy(p, "\", \"", 4);
    return p + 4;
  }
  *p = ' ';
  return p + 1;
}

template <bool csv>
size_t formatLine(const DecodedCall& call, char* out, uint32_t widthA, uint32_t widthB) {
  const LocalTime& t = call.localTime;  // all zeros when there is no local time
  char* p = out;
  if (csv) *p++ = '"';
  p = putHex(p, call.recordTime, 8);
  p = putSeparator<csv>(p);
  p = putText(p, call.numberAText, widthA);
  p = putSeparator<csv>(p);
  p = putDecimal(p, static_cast<uint32_t>(t.day), 2);
  *p++ = '.';
  p = putDecimal(p, static_cast<uint32_t>(t.month), 2);
  *p++ = '.';
  p = putYear(p, static_cast<uint32_t>(t.year));
  p = putSeparator<csv>(p);
  p = putDecimal(p, static_cast<uint32_t>(t.hour), 2);
  *p++ = ':';
  p = putDecimal(p, static_cast<uint32_t>(t.minute), 2);
  *p++ = ':';
  p = putDecimal(p, static_cast<uint32_t>(t.second), 2);
  p = putSeparator<csv>(p);
  p = putDuration(p, call.duration1Seconds);
  p = putSeparator<csv>(p);
  p = putDuration(p, call.duration2Seconds);
  p = putSeparator<csv>(p);
  p = putText(p, call.numberBText, widthB);
  p = putSeparator<csv>(p);
  p = putDecimal(p, call.addressHigh, 2);
  p = putSeparator<csv>(p);
  p = putDecimal(p, call.addressMid, 2);
  p = putSeparator<csv>(p);
  p = putDecimal(p, call.addressLow, 2);
  p = putSeparator<csv>(p);
  p = putAddress(p, call.address1Text, call.address1Length);
  p = putSeparator<csv>(p);
  p = putAddress(p, call.address2Text, call.address2Length);
  p = putSeparator<csv>(p);
  p = putDecimal(p, call.category, 2);
  p = putSeparator<csv>(p);
  p = putHex(p, call.hexWord1, 4);
  p = putSeparator<csv>(p);
  p = putHex(p, call.hexWord2, 4);
  if (csv) *p++ = '"';
  *p++ = '\r';
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}

}  // namespace

size_t formatCallLine(const LineFormat& format, const DecodedCall& call, char* out) {
  // CSV prints the numbers at their own length.
  size_t length = format.csv ? formatLine<true>(call, out, 0, 0)
                             : formatLine<false>(call, out, static_cast<uint32_t>(format.widthA),
                                                 static_cast<uint32_t>(format.widthB));
  if (format.oem) ansiToOem(out, length);
  return length;
}

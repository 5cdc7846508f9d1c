/*
 * Checks the printed call line in two ways: against literal lines for chosen records, and against
 * a printf rendering for thousands of random ones. Both ways decode a record first and format the
 * resulting DecodedCall. The random test hands the same DecodedCall to both formatters, so it can
 * find formatting differences but not decoding errors; the literal lines cover the two steps
 * together.
 */
#include "calldata/line_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "calldata/decode.h"
#include "calldata/test_support.h"

using namespace testsupport;

namespace {

struct FormatOptions {
  char delimiter = 's';
  int32_t lengthA = 0;
  int32_t lengthB = 0;
  char encoding = 'a';
};

LineFormat formatOf(const FormatOptions& o) {
  return buildLineFormat(o.delimiter, o.lengthA, o.lengthB, o.encoding);
}

// The lengths act twice: decodeRecord cuts the numbers to them and buildLineFormat makes them
// column widths. Both must get the same options, or the columns no longer fit the texts.
std::string line(const Bytes& rec, const FormatOptions& o = {}) {
  LineFormat format = formatOf(o);
  LocalTimeConverter clock;
  DecodedCall call;
  decodeRecord(rec.data(), o.lengthA, o.lengthB, clock, call);
  char out[kMaxLineLength];
  // formatCallLine writes no ending zero, so the string is built from the returned length.
  return std::string(out, formatCallLine(format, call, out));
}

// The plain printf rendering of the two templates, kept as the reference.
std::string referenceLine(const DecodedCall& c, bool csv, int widthA, int widthB) {
  std::string a(c.numberAText.text, c.numberAText.length);
  std::string b(c.numberBText.text, c.numberBText.length);
  std::string a1(c.address1Text, c.address1Length);
  std::string a2(c.address2Text, c.address2Length);
  const LocalTime& t = c.localTime;
  // Zeros are chosen here from valid, while the fast formatter prints the fields as they are; the
  // two agree only as long as an invalid LocalTime holds zeros.
  int y = t.valid ? t.year : 0, mo = t.valid ? t.month : 0, d = t.valid ? t.day : 0;
  int h = t.valid ? t.hour : 0, mi = t.valid ? t.minute : 0, s = t.valid ? t.second : 0;
  // Only the hours are capped; minutes and seconds keep their true values, so 361983 seconds
  // (100:33:03) print as 99:33:03.
  auto hours = [](uint32_t v) { return static_cast<int>(v / 3600 > 99 ? 99 : v / 3600); };
  int d1m = static_cast<int>(c.duration1Seconds % 3600 / 60),
      d1s = static_cast<int>(c.duration1Seconds % 60);
  int d2m = static_cast<int>(c.duration2Seconds % 3600 / 60),
      d2s = static_cast<int>(c.duration2Seconds % 60);
  char out[512];
  if (csv) {
    // The numbers have no width here, but %4s still turns an empty address into four blanks inside
    // its quotes.
    snprintf(
        out, sizeof out,
        "\"%08X\", \"%s\", \"%02d.%02d.%04d\", \"%02d:%02d:%02d\", \"%02d:%02d:%02d\", "
        "\"%02d:%02d:%02d\", \"%s\", \"%02d\", \"%02d\", \"%02d\", \"%4s\", \"%4s\", \"%02d\", "
        "\"%04X\", \"%04X\"\r\n",
        c.recordTime, a.c_str(), d, mo, y, h, mi, s, hours(c.duration1Seconds), d1m, d1s,
        hours(c.duration2Seconds), d2m, d2s, b.c_str(), c.addressHigh, c.addressMid, c.addressLow,
        a1.c_str(), a2.c_str(), c.category, c.hexWord1, c.hexWord2);
  } else {
    snprintf(out, sizeof out,
             "%08X %-*s %02d.%02d.%04d %02d:%02d:%02d %02d:%02d:%02d %02d:%02d:%02d %-*s %02d %02d "
             "%02d %4s %4s %02d %04X %04X\r\n",
             c.recordTime, widthA, a.c_str(), d, mo, y, h, mi, s, hours(c.duration1Seconds), d1m,
             d1s, hours(c.duration2Seconds), d2m, d2s, widthB, b.c_str(), c.addressHigh,
             c.addressMid, c.addressLow, a1.c_str(), a2.c_str(), c.category, c.hexWord1,
             c.hexWord2);
  }
  return out;
}

}  // namespace

TEST(CallLine, WorkedExampleInBothLayouts) {
  // POSIX zone strings count west of Greenwich as positive, so MSK-3 is UTC+3: 65A4F2C0 is
  // 08:54:24 UTC and prints as 11:54:24.
  ZoneScope zone("MSK-3");
  EXPECT_EQ(line(record({})),
            "65A4F2C0 4951234567   15.01.2024 11:54:24 00:02:05 00:02:17 84957654320              "
            "25 00 05 3205 0123 01 0012 0034\r\n");
  EXPECT_EQ(
      line(record({}), {'c'}),
      "\"65A4F2C0\", \"4951234567\", \"15.01.2024\", \"11:54:24\", \"00:02:05\", \"00:02:17\", "
      "\"84957654320\", \"25\", \"00\", \"05\", \"3205\", \"0123\", \"01\", \"0012\", "
      "\"0034\"\r\n");
  // OEM output of ASCII columns is the same bytes.
  EXPECT_EQ(line(record({}), {'s', 0, 0, 'o'}), line(record({})));
}

TEST(CallLine, ColumnEdgeCases) {
  ZoneScope zone("MSK-3");
  RecordFields fields;
  fields.time = static_cast<uint32_t>(-3 * 3600 - 1);  // a second before the local epoch
  fields.address1 = 65535;
  fields.address2 = 4096;
  fields.duration1Ms = 360000000;  // 100 hours
  fields.duration2Ms = 361983000;  // 100:33:03
  // The time is -10801; with the offset of 10800 it becomes -1, so date and time print as zeros
  // while the hex column keeps the raw value. 511 widens its two-digit column, and both addresses,
  // being above 4095, leave four blanks each.
  EXPECT_EQ(line(record(fields)),
            "FFFFD5CF 4951234567   00.00.0000 00:00:00 99:00:00 99:33:03 84957654320              "
            "511 03 31           01 0012 0034\r\n");
  // /m=5: the column is five wide and holds the last five digits; CSV ignores the widths.
  EXPECT_EQ(line(record({}), {'s', 5, 0}).substr(0, 16), "65A4F2C0 34567 1");
  EXPECT_EQ(line(record({}), {'c', 5, 3}).substr(0, 22), "\"65A4F2C0\", \"34567\", \"");
  // A number longer than its column widens it (15 digits run on into number B's field).
  RecordFields longA;
  longA.numberA = codes("123456789012345");
  // 2 is the category and 0 ends the number: 17 bytes in all, five more than number A's own 12.
  longA.numberA.push_back(2);
  longA.numberA.push_back(0);
  EXPECT_EQ(line(record(longA)).substr(0, 35), "65A4F2C0 123456789012345 15.01.2024");
}

TEST(CallLine, FastFormatterMatchesPrintfOnRandomRecords) {
  ZoneScope zone("MSK-3");
  // The fixed seed repeats the same records on every run, so the layout and record number in a
  // failure message are enough to find it again.
  std::mt19937 rng(20240115);
  // The reference never converts to OEM, so the 'o' layout also shows that the conversion leaves
  // these ASCII lines unchanged.
  const FormatOptions layouts[] = {{'s', 0, 0},  {'c', 0, 0},  {'s', 7, 9},      {'c', 3, 24},
                                   {'s', 24, 1}, {'s', 1, 24}, {'s', 12, 0, 'o'}};
  for (const FormatOptions& o : layouts) {
    LineFormat format = formatOf(o);
    LocalTimeConverter clock;
    for (int i = 0; i < 3000; ++i) {
      Bytes r(60);
      for (auto& b : r) b = static_cast<uint8_t>(rng());
      // Numbers of random length, sometimes empty, sometimes without an end.
      for (size_t at = 24; at < 60; ++at) r[at] = static_cast<uint8_t>(rng() % 16);
      // Number A fills bytes 24 to 35 and number B 36 to 59. This zero falls on 24 to 36: on 24 it
      // makes number A empty, on 36 it ends a number A that fills its whole field.
      if (rng() % 4 != 0) r[24 + rng() % 13] = 0;
      if (rng() % 4 != 0) r[36 + rng() % 24] = 0;
      // Values 16 to 255 have no character of their own and decode to "?".
      if (rng() % 8 == 0) r[24 + rng() % 36] = static_cast<uint8_t>(16 + rng() % 240);
      DecodedCall call;
      decodeRecord(r.data(), o.lengthA, o.lengthB, clock, call);
      char out[kMaxLineLength];
      std::string fast(out, formatCallLine(format, call, out));
      // The widths come from format, where a length of 0 has already become 12 or 24.
      ASSERT_EQ(fast, referenceLine(call, o.delimiter == 'c', format.widthA, format.widthB))
          << "layout " << o.delimiter << " /m=" << o.lengthA << " /b=" << o.lengthB << " record "
          << i;
    }
  }
}

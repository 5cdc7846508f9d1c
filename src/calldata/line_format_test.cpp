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

std::string line(const Bytes& rec, const FormatOptions& o = {}) {
  LineFormat format = formatOf(o);
  LocalTimeConverter clock;
  DecodedCall call;
  decodeRecord(rec.data(), o.lengthA, o.lengthB, clock, call);
  char out[kMaxLineLength];
  return std::string(out, formatCallLine(format, call, out));
}

// The plain printf rendering of the two templates, kept as the reference.
std::string referenceLine(const DecodedCall& c, bool csv, int widthA, int widthB) {
  std::string a(c.numberAText.text, c.numberAText.length);
  std::string b(c.numberBText.text, c.numberBText.length);
  std::string a1(c.address1Text, c.address1Length);
  std::string a2(c.address2Text, c.address2Length);
  const LocalTime& t = c.localTime;
  int y = t.valid ? t.year : 0, mo = t.valid ? t.month : 0, d = t.valid ? t.day : 0;
  int h = t.valid ? t.hour : 0, mi = t.valid ? t.minute : 0, s = t.valid ? t.second : 0;
  auto hours = [](uint32_t v) { return static_cast<int>(v / 3600 > 99 ? 99 : v / 3600); };
  int d1m = static_cast<int>(c.duration1Seconds % 3600 / 60),
      d1s = static_cast<int>(c.duration1Seconds % 60);
  int d2m = static_cast<int>(c.duration2Seconds % 3600 / 60),
      d2s = static_cast<int>(c.duration2Seconds % 60);
  char out[512];
  if (csv) {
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
  EXPECT_EQ(line(record(fields)),
            "FFFFD5CF 4951234567   00.00.0000 00:00:00 99:00:00 99:33:03 84957654320              "
            "511 03 31           01 0012 0034\r\n");
  // /m=5: the column is five wide and holds the last five digits; CSV ignores the widths.
  EXPECT_EQ(line(record({}), {'s', 5, 0}).substr(0, 16), "65A4F2C0 34567 1");
  EXPECT_EQ(line(record({}), {'c', 5, 3}).substr(0, 22), "\"65A4F2C0\", \"34567\", \"");
  // A number longer than its column widens it (15 digits run on into number B's field).
  RecordFields longA;
  longA.numberA = codes("123456789012345");
  longA.numberA.push_back(2);
  longA.numberA.push_back(0);
  EXPECT_EQ(line(record(longA)).substr(0, 35), "65A4F2C0 123456789012345 15.01.2024");
}

TEST(CallLine, FastFormatterMatchesPrintfOnRandomRecords) {
  ZoneScope zone("MSK-3");
  std::mt19937 rng(20240115);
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
      if (rng() % 4 != 0) r[24 + rng() % 13] = 0;
      if (rng() % 4 != 0) r[36 + rng() % 24] = 0;
      if (rng() % 8 == 0) r[24 + rng() % 36] = static_cast<uint8_t>(16 + rng() % 240);
      DecodedCall call;
      decodeRecord(r.data(), o.lengthA, o.lengthB, clock, call);
      char out[kMaxLineLength];
      std::string fast(out, formatCallLine(format, call, out));
      ASSERT_EQ(fast, referenceLine(call, o.delimiter == 'c', format.widthA, format.widthB))
          << "layout " << o.delimiter << " /m=" << o.lengthA << " /b=" << o.lengthB << " record "
          << i;
    }
  }
}

TEST(Decoder, FieldEdgeCases) {
  ZoneScope zone("MSK-3");
  struct Case {
    const char* what;
    RecordFields fields;
    int32_t lengthA, lengthB;
    std::string numberA, numberB;
    int category;
  };
  auto a = [](const std::string& digits, int category) {
    Bytes b = codes(digits);
    b.push_back(static_cast<uint8_t>(category));
    return b;
  };
  auto fields = [](Bytes numberA, Bytes numberB) {
    RecordFields s;
    s.numberA = std::move(numberA);
    s.numberB = std::move(numberB);
    return s;
  };
  Bytes twelveCodes = codes("123456789012");  // number A without a zero byte
  Bytes b24 = codes("123456789012345678901234");
  Case cases[] = {
      {"worked example, no truncation", {}, 0, 0, "4951234567", "84957654320", 1},
      {"truncation /m=7 /b=7", {}, 7, 7, "1234567", "7654320", 1},
      {"text exactly at the limit stays whole", {}, 10, 11, "4951234567", "84957654320", 1},
      {"limit one below cuts one", {}, 9, 10, "951234567", "4957654320", 1},
      {"single code: empty text, that code the category", fields(Bytes{12}, codes("1")), 0, 0, "",
       "1", 12},
      {"empty number A: category 0", fields(Bytes{}, codes("1")), 0, 0, "", "1", 0},
      {"number A runs on into number B", fields(twelveCodes, codes("34")), 0, 0, "1234567890123",
       "34", 4},
      {"number A without end, B full: 24 codes", fields(twelveCodes, b24), 0, 0,
       "12345678901212345678901", "123456789012345678901234", 2},
      {"24-code number B read whole", fields(a("5", 3), b24), 0, 0, "5", "123456789012345678901234",
       3},
      {"24-code number B cut by /b=4", fields(a("5", 3), b24), 0, 4, "5", "1234", 3},
      {"codes above 15 show as ?", fields(Bytes{1, 16, 255, 2}, Bytes{13, 14, 15, 11, 12, 200}), 0,
       0, "1??", "ABC*#?", 2},
  };
  for (const Case& c : cases) {
    LocalTimeConverter clock;
    DecodedCall call;
    decodeRecord(record(c.fields).data(), c.lengthA, c.lengthB, clock, call);
    EXPECT_EQ(std::string(call.numberAText.text, call.numberAText.length), c.numberA) << c.what;
    EXPECT_EQ(std::string(call.numberBText.text, call.numberBText.length), c.numberB) << c.what;
    EXPECT_EQ(call.category, c.category) << c.what;
  }
}

TEST(Decoder, DurationsAndAddresses) {
  struct Case {
    uint32_t ms, seconds;
  } durations[] = {{0, 0},
                   {499, 0},
                   {500, 1},
                   {999, 1},
                   {1499, 1},
                   {1500, 2},
                   {360000000, 360000},
                   {359999499, 359999},
                   {0xFFFFFFFFu, 4294967}};
  for (const Case& c : durations) EXPECT_EQ(roundedSeconds(c.ms), c.seconds) << c.ms;

  struct Address {
    uint16_t word, high, mid, low;
    const char* text;
  } addresses[] = {{3205, 25, 0, 5, "3205"},
                   {4095, 31, 3, 31, "4095"},
                   {4096, 32, 0, 0, ""},
                   {65535, 511, 3, 31, ""},
                   {7, 0, 0, 7, "0007"}};
  for (const Address& c : addresses) {
    RecordFields s;
    s.address1 = c.word;
    s.address2 = c.word;
    LocalTimeConverter clock;
    DecodedCall call;
    decodeRecord(record(s).data(), 0, 0, clock, call);
    EXPECT_EQ(call.addressHigh, c.high) << c.word;
    EXPECT_EQ(call.addressMid, c.mid) << c.word;
    EXPECT_EQ(call.addressLow, c.low) << c.word;
    EXPECT_EQ(std::string(call.address1Text, call.address1Length), c.text) << c.word;
    EXPECT_EQ(std::string(call.address2Text, call.address2Length), c.text) << c.word;
  }
}

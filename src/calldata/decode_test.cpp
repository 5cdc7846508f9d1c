/*
 * Decodes hand-built call records with decodeRecord and compares the number texts, category and
 * address parts with values written out in tables. A row starts from RecordFields, whose defaults
 * make the worked example, and overrides the fields under test; record() turns it into the bytes
 * to decode. Duration rounding is checked on roundedSeconds directly, without a record.
 */
#include "calldata/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "calldata/test_support.h"

using namespace testsupport;

TEST(Decoder, FieldEdgeCases) {
  ZoneScope zone("MSK-3");
  struct Case {
    const char* what;
    RecordFields fields;
    int32_t lengthA, lengthB;
    std::string numberA, numberB;
    int category;
  };
  // The last code of number A is its category and not part of the text, so "5" with 3 appended
  // must decode to text "5", category 3.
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
  // Without a zero, reading goes on into number B and stops after 24 codes: these 12 and the first
  // 12 of b24 give 23 characters of text, and the 24th code, 2, is the category.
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
    // The length is passed because a 24-digit number fills the text array and leaves no room for
    // an ending zero.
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
  // Halves round up. The largest value guards against overflow: adding 500 to it in 32 bits would
  // wrap to 499 and give 0.
  for (const Case& c : durations) EXPECT_EQ(roundedSeconds(c.ms), c.seconds) << c.ms;

  struct Address {
    uint16_t word, high, mid, low;
    const char* text;
  } addresses[] = {{3205, 25, 0, 5, "3205"},
                   {4095, 31, 3, 31, "4095"},
                   {4096, 32, 0, 0, ""},
                   {65535, 511, 3, 31, ""},
                   {7, 0, 0, 7, "0007"}};
  // A word splits into 9, 2 and 5 bits: 3205 = 25 * 128 + 0 * 32 + 5. The text stops at 4095;
  // above it the text is empty but the three parts are still filled.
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

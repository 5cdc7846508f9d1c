// One 60-byte call record and its decoded values.
#pragma once

#include <cstdint>

#include "calldata/local_time.h"
#include "util/helpers.h"

constexpr uint32_t kRecordSize = 60;
constexpr uint32_t kExchangeIdSize = 60;
constexpr int kHeaderStringCount = 95;  // 19 entries of five strings

// Field offsets inside a CallRecord.
namespace CallRecord {
constexpr uint32_t hexWord1 = 0;
constexpr uint32_t hexWord2 = 4;
constexpr uint32_t addressWord1 = 8;
constexpr uint32_t addressWord2 = 10;
constexpr uint32_t recordTime = 12;
constexpr uint32_t duration2Ms = 16;
constexpr uint32_t duration1Ms = 20;
constexpr uint32_t numberA = 24;
constexpr uint32_t numberB = 36;
}  // namespace CallRecord

// A decoded number: up to 24 characters, not terminated.
struct NumberText {
  char text[24] = {};
  uint32_t length = 0;
};

struct DecodedCall {
  uint32_t recordTime = 0;  // the raw value
  LocalTime localTime;
  uint32_t duration1Seconds = 0;
  uint32_t duration2Seconds = 0;
  uint16_t addressHigh = 0;
  uint16_t addressMid = 0;
  uint16_t addressLow = 0;
  char address1Text[4];  // four digits, or length 0
  uint32_t address1Length = 0;
  char address2Text[4];
  uint32_t address2Length = 0;
  NumberText numberAText;
  uint8_t category = 0;
  NumberText numberBText;
  uint16_t hexWord1 = 0;
  uint16_t hexWord2 = 0;
};

// Decodes a number field (code c is "D1234567890*#ABC"[c], codes above 15
// show as '?'): codes up to the first zero byte or 24 codes (number A
// may run on into number B). With hasCategory the last code is the category
// (0 when there is no code at all) and not part of the text. A text longer than
// truncateTo (1 to 24; 0: no limit) keeps its last truncateTo characters.
void decodeNumber(const uint8_t* field, int32_t truncateTo, bool hasCategory, NumberText& text,
                  uint8_t* category);

// Milliseconds to whole seconds, half a second and more rounding up.
inline uint32_t roundedSeconds(uint32_t ms) { return ms / 1000 + (ms % 1000 >= 500 ? 1 : 0); }

// Decodes the 60 bytes of one record; local times come from clock.
void decodeRecord(const uint8_t* record, int32_t lengthA, int32_t lengthB,
                  LocalTimeConverter& clock, DecodedCall& call);

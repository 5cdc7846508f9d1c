// Record times to the machine's local calendar time, cached per hour.
#pragma once

#include <cstdint>

struct LocalTime {
  bool valid = false;  // false: the time lies before 1970-01-01 00:00:00 local time
  int32_t year = 0;
  int32_t month = 0;  // 1 to 12
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t dayNumber = -1;  // local days since 1970-01-01; -1 when not valid
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int32_t year, int32_t month, int32_t day);
void civilFromDays(int64_t days, int32_t& year, int32_t& month, int32_t& day);

// The machine's time zone and daylight rules come from the C library; the
// rule that nothing before the local epoch has a local time is applied here,
// so both builds agree (the Windows runtime refuses every negative time).
// One converter serves one call-data file: it keeps the offset of the last
// hour it saw, so the C library is asked about twice per hour of records.
class LocalTimeConverter {
 public:
  LocalTime convert(int32_t recordTime);

 private:
  int64_t windowStart_ = INT64_MIN;
  bool windowUniform_ = false;  // one offset for the whole hour
  int32_t windowOffset_ = 0;
};

// The local offset from UTC in seconds at time t, as the C library sees it;
// false when the library cannot convert it.
bool utcOffsetAt(int64_t t, int32_t& offset);

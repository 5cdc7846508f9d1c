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
  LocalTime convert(int32_t recordTime) {
    LocalTime result;
    convert(recordTime, result);
    return result;
  }

  // Fills out in place: once per record, so no copy of the result.
  void convert(int32_t recordTime, LocalTime& out) {
    int64_t t = recordTime;
    int64_t start = (t >= 0 ? t : t - 3599) / 3600 * 3600;
    if (start != windowStart_ || !windowUniform_) {
      convertSlowly(recordTime, out);
      return;
    }
    fromLocalSeconds(t + windowOffset_, out);
  }

 private:
  void convertSlowly(int32_t recordTime, LocalTime& out);
  void fromLocalSeconds(int64_t local, LocalTime& out) {
    if (local < 0) {
      out = LocalTime();
      return;
    }
    int64_t days = local / 86400;
    int32_t secondOfDay = static_cast<int32_t>(local - days * 86400);
    if (days != cachedDay_) {
      cachedDay_ = days;
      civilFromDays(days, cachedYear_, cachedMonth_, cachedDayOfMonth_);
    }
    out.valid = true;
    out.year = cachedYear_;
    out.month = cachedMonth_;
    out.day = cachedDayOfMonth_;
    out.hour = secondOfDay / 3600;
    out.minute = secondOfDay / 60 % 60;
    out.second = secondOfDay % 60;
    out.dayNumber = static_cast<int32_t>(days);
  }

  int64_t windowStart_ = INT64_MIN;
  bool windowUniform_ = false;  // one offset for the whole hour
  int32_t windowOffset_ = 0;
  int64_t cachedDay_ = INT64_MIN;  // the last local day and its date
  int32_t cachedYear_ = 0;
  int32_t cachedMonth_ = 0;
  int32_t cachedDayOfMonth_ = 0;
};

// The local offset from UTC in seconds at time t, as the C library sees it;
// false when the library cannot convert it.
bool utcOffsetAt(int64_t t, int32_t& offset);

#include "calldata/local_time.h"

#include <ctime>

#include "platform/clock.h"

int64_t daysFromCivil(int32_t year, int32_t month, int32_t day) {
  int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (month + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t days, int32_t& year, int32_t& month, int32_t& day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int32_t>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

bool utcOffsetAt(int64_t t, int32_t& offset) {
  // The first two days of 1970 take the offset of 1970-01-03: every runtime
  // converts that, and no zone changed its rules in between.
  constexpr int64_t kEarliestAsked = 2 * 86400;
  if (t < kEarliestAsked) t = kEarliestAsked;
  std::tm converted{};
  if (!localTimeOf(t, converted)) return false;
  const std::tm* local = &converted;
  int64_t localSeconds =
      daysFromCivil(local->tm_year + 1900, local->tm_mon + 1, local->tm_mday) * 86400 +
      local->tm_hour * 3600 + local->tm_min * 60 + local->tm_sec;
  offset = static_cast<int32_t>(localSeconds - t);
  return true;
}

void LocalTimeConverter::convertSlowly(int32_t recordTime, LocalTime& out) {
  int64_t t = recordTime;
  int64_t start = (t >= 0 ? t : t - 3599) / 3600 * 3600;
  if (start != windowStart_) {
    // An hour whose two ends share an offset has no change inside it: zones
    // change their offset at most once in an hour.
    windowStart_ = start;
    int32_t first = 0;
    int32_t last = 0;
    bool firstKnown = utcOffsetAt(start, first);
    bool lastKnown = utcOffsetAt(start + 3599, last);
    windowUniform_ = firstKnown && lastKnown && first == last;
    windowOffset_ = first;
  }
  int32_t offset = windowOffset_;
  if (!windowUniform_ && !utcOffsetAt(t, offset)) {
    out = LocalTime();
    return;
  }
  fromLocalSeconds(t + offset, out);
}

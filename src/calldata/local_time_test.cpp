/*
 * Checks LocalTimeConverter in two ways: against std::localtime over long runs of rising times,
 * and against fixed cases around local midnight of 1970-01-01. Both set a time zone through
 * ZoneScope first. The first keeps one converter for a whole run, so whatever it carries from one
 * call to the next is tested too. The second also checks the day file name that follows from each
 * time.
 */
#include "calldata/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <random>

#include "calldata/output_blocks.h"
#include "calldata/test_support.h"

using namespace testsupport;

namespace {

// Walks times in order, as a call-data file does, and compares every one with
// the C library's own conversion.
void expectSameAsCLibrary(const char* zone, int64_t from, int64_t to, int64_t maxStep) {
  ZoneScope scope(zone);
  std::mt19937_64 rng(7);
  LocalTimeConverter clock;
  // Steps run from 1 to maxStep seconds, and the fixed seed repeats the same times on every run.
  for (int64_t t = from; t < to;
       t += 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(maxStep))) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm expected = *std::localtime(&tt);
    LocalTime got = clock.convert(static_cast<int32_t>(t));
    ASSERT_TRUE(got.valid) << zone << " " << t;
    ASSERT_EQ(got.year, expected.tm_year + 1900) << zone << " " << t;
    ASSERT_EQ(got.month, expected.tm_mon + 1) << zone << " " << t;
    ASSERT_EQ(got.day, expected.tm_mday) << zone << " " << t;
    ASSERT_EQ(got.hour, expected.tm_hour) << zone << " " << t;
    ASSERT_EQ(got.minute, expected.tm_min) << zone << " " << t;
    ASSERT_EQ(got.second, expected.tm_sec) << zone << " " << t;
  }
}

}  // namespace

TEST(LocalTime, MatchesTheCLibraryAcrossDaylightChanges) {
  const char* zones[] = {"Europe/Berlin", "Australia/Lord_Howe", "Africa/Monrovia",
                         "America/St_Johns"};
  for (const char* zone : zones) {
    if (!std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / zone)) {
      // Skipping returns from the whole test, so one missing zone also drops the zones after it
      // and the rule-string check at the end.
      GTEST_SKIP() << "no zone data for " << zone;
    }
    // Around every change of 2024 and 1972 second by second stretches, and
    // 1970 to 2038 in random strides.
    expectSameAsCLibrary(zone, 1711846800 - 7200, 1711846800 + 7200, 7);     // Berlin spring 2024
    expectSameAsCLibrary(zone, 1729990800 - 7200, 1729990800 + 7200, 7);     // Berlin autumn 2024
    expectSameAsCLibrary(zone, 1712415600 - 7200, 1712415600 + 7200, 7);     // Lord Howe April 2024
    expectSameAsCLibrary(zone, 63072000 - 86400, 63072000 + 86400 * 8, 61);  // Monrovia Jan 1972
    // Starting three days in keeps zones west of UTC past their local epoch, before which convert
    // gives no valid time.
    expectSameAsCLibrary(zone, 3 * 86400, 0x7FFFFFFF - 86400, 86400 * 3);
  }
  // A POSIX rule string carries its own change dates and needs no zone data.
  expectSameAsCLibrary("CET-1CEST,M3.5.0,M10.5.0/3", 1711846800 - 7200, 1729990800 + 7200, 1800);
}

TEST(LocalTime, NothingBeforeTheLocalEpoch) {
  struct Case {
    const char* zone;
    int32_t time;
    bool valid;
    int hour;
  } cases[] = {
      {"MSK-3", -3 * 3600, true, 0},  // 1970-01-01 00:00:00 local
      {"MSK-3", -3 * 3600 - 1, false, 0},   {"MSK-3", -3600, true, 2},
      {"MSK-3", -2147483647 - 1, false, 0}, {"EST5", 0, false, 0},  // 1969-12-31 19:00 local
      {"EST5", 5 * 3600 - 1, false, 0},     {"EST5", 5 * 3600, true, 0},
  };
  for (const Case& c : cases) {
    ZoneScope scope(c.zone);
    LocalTimeConverter clock;
    LocalTime t = clock.convert(c.time);
    EXPECT_EQ(t.valid, c.valid) << c.zone << " " << c.time;
    if (c.valid) {
      EXPECT_EQ(t.year, 1970);
      EXPECT_EQ(t.hour, c.hour);
      // This overload makes its own converter, so it must run while scope lives.
      EXPECT_EQ(dailyFileName(c.time), "19700101.txt");
    } else {
      EXPECT_EQ(dailyFileName(c.time), "faildata.txt") << c.zone << " " << c.time;
    }
  }
}

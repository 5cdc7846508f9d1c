/*
 * Checks two pure steps of a run's summary, the elapsed-time text and the settling of the exit
 * code, without a connection or files. Both tests walk a table of cases with EXPECT checks, so one
 * failing row does not hide the rows after it.
 */
#include <gtest/gtest.h>

#include "app/run.h"
#include "base/log.h"

TEST(FormatElapsed, DropsWholeDaysAndPadsEachPart) {
  struct Case {
    // Unsigned to the top of its range: 4294967295 s is 49710 whole days, which are dropped, and
    // 23295 s, giving 06:28:15.
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},     {120, "00:02:00"},   {3599, "00:59:59"},      {3600, "01:00:00"},
      {86399, "23:59:59"}, {86400, "00:00:00"}, {25 * 3600, "01:00:00"}, {0xFFFFFFFFu, "06:28:15"},
  };
  for (const Case& c : cases) EXPECT_STREQ(formatElapsed(c.seconds), c.text) << c.seconds;
}

// The exit code a scheduler sees and the outcome the status file names, for
// every way a run reaches its summary. A refused connection and a missing
// remote directory each count as one failed step.
TEST(SettleEnd, ExitCodeTable) {
  struct Case {
    const char* what;
    bool connected, missingDirectory, fetching;
    int32_t found, failures;
    int32_t code;
    RunOutcome outcome;
    // The tally after settling: a missing directory after one earlier failure gives 1 + 1 = 2, and
    // its -1 wins over the 1 of a failed step.
    int32_t failuresAfter;
  } cases[] = {
      {"files taken, nothing failed", true, false, true, 3, 0, 0, RunOutcome::done, 0},
      {"a step failed", true, false, true, 3, 2, 1, RunOutcome::failedSteps, 2},
      {"no call-data file at all", true, false, true, 0, 0, -1, RunOutcome::nothingToFetch, 0},
      {"no file, but a step failed", true, false, true, 0, 1, 1, RunOutcome::failedSteps, 1},
      {"directives only, no mode", true, false, false, 0, 0, 0, RunOutcome::done, 0},
      {"connection refused", false, false, true, 0, 0, 1, RunOutcome::failedSteps, 1},
      {"connection refused, directives only", false, false, false, 0, 0, 1,
       RunOutcome::failedSteps, 1},
      {"remote directory missing", true, true, true, 0, 0, -1, RunOutcome::failedSteps, 1},
      {"remote directory missing after a failure", true, true, true, 0, 1, -1,
       RunOutcome::failedSteps, 2},
  };
  for (const Case& c : cases) {
    // Fresh for each row, because settleEnd adds to the failures in place.
    RunEnd end;
    end.tally.found = c.found;
    end.tally.failures = c.failures;
    settleEnd(end, c.connected, c.missingDirectory, c.fetching);
    EXPECT_EQ(end.code, c.code) << c.what;
    EXPECT_EQ(end.outcome, c.outcome) << c.what;
    EXPECT_EQ(end.tally.failures, c.failuresAfter) << c.what;
  }
}

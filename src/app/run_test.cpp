#include "app/run.h"

#include <gtest/gtest.h>

TEST(FormatElapsed, DropsWholeDaysAndPadsEachPart) {
  struct Case {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},     {120, "00:02:00"},   {3599, "00:59:59"},      {3600, "01:00:00"},
      {86399, "23:59:59"}, {86400, "00:00:00"}, {25 * 3600, "01:00:00"}, {0xFFFFFFFFu, "06:28:15"},
  };
  for (const Case& c : cases) EXPECT_STREQ(formatElapsed(c.seconds), c.text) << c.seconds;
}

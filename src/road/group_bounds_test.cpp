#include "road/group_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

struct Backlog {
  size_t groups = 0;
  uint64_t listed = 0;  // entries listed around the groups' deletions, in all
  size_t largest = 0;
};

// Cuts files of one size into groups with the download's own cutter,
// counting what the listings before and after each group's deletions cost:
// the files still on the exchange.
Backlog cut(size_t files, uint64_t fileSize) {
  Backlog backlog;
  GroupCutter cutter(files, files * fileSize);
  size_t left = files;  // on the exchange before the current group's deletions
  size_t taken = 0;
  auto groupGoes = [&] {
    backlog.listed += left + (left - taken);
    backlog.largest = std::max(backlog.largest, taken);
    ++backlog.groups;
    left -= taken;
    taken = 0;
  };
  for (size_t i = 0; i < files; ++i) {
    cutter.pass(fileSize);
    if (cutter.join(fileSize)) groupGoes();
    ++taken;
  }
  if (taken > 0) groupGoes();
  return backlog;
}

// The listings of a backlog cost a few times its size, not its square; a
// usual day keeps groups of the usual size.
TEST(GroupBounds, ListingsOfABacklogCostLinearlyInItsFiles) {
  struct Case {
    size_t files;
    uint64_t fileSize;
  };
  const Case cases[] = {{1, 8000},       {255, 8000},   {600, 8000},  {6000, 8000},
                        {100000, 8000}, {6000, 65536}, {12000, 65536}};
  for (const Case& c : cases) {
    Backlog b = cut(c.files, c.fileSize);
    SCOPED_TRACE(testing::Message() << c.files << " files of " << c.fileSize << " bytes");
    EXPECT_LE(b.listed, 4 * c.files);
    EXPECT_LE(b.groups, 20u);
  }
  EXPECT_EQ(cut(200, 8000).groups, 1u);
  EXPECT_LE(cut(600, 8000).largest, 300u);
  // No group holds more than 256 MiB of local copies at once: large files
  // cost far more to transfer than the listings they share.
  EXPECT_LE(cut(2000, 1 << 20).largest, 256u);
}

// Files the cutter never saw join (skipped ones) still leave the backlog;
// a file larger than any group goes alone, and the one after it starts anew.
TEST(GroupCutter, SkippedFilesLeaveTheBacklogAndAHugeFileGoesAlone) {
  GroupCutter cutter(4, (uint64_t{1} << 40) + 3000);
  cutter.pass(1000);
  EXPECT_FALSE(cutter.join(1000));
  cutter.pass(1000);  // skipped: passes, never joins
  cutter.pass(uint64_t{1} << 40);
  EXPECT_TRUE(cutter.join(uint64_t{1} << 40));
  cutter.pass(1000);
  EXPECT_TRUE(cutter.join(1000));
}

}  // namespace

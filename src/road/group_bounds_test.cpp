#include "road/group_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Backlog {
  size_t groups = 0;
  uint64_t listed = 0;  // entries listed around the groups' deletions, in all
  size_t largest = 0;
};

// Cuts files of one size into groups as the download does, counting what the
// listings before and after each group's deletions cost: the files still on
// the exchange.
Backlog cut(size_t files, uint64_t fileSize) {
  Backlog backlog;
  size_t left = files;
  while (left > 0) {
    GroupBounds bounds = groupBounds(left, left * fileSize);
    size_t taken = 0;
    uint64_t bytes = 0;
    while (taken < left && taken < bounds.files &&
           (taken == 0 || bytes + fileSize <= bounds.bytes)) {
      ++taken;
      bytes += fileSize;
    }
    backlog.listed += left + (left - taken);
    backlog.largest = std::max(backlog.largest, taken);
    ++backlog.groups;
    left -= taken;
  }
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

}  // namespace

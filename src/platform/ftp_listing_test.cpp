/*
 * Checks the listing parser on single lines and on a whole text, and the flattening of server
 * replies. The line cases run through one table, where each row pairs a raw line with the entry
 * expected from it or with a refusal. The whole-text test mixes in a line that carries no entry
 * and leaves the last line unterminated.
 */
#include "platform/ftp_listing.h"

#include <gtest/gtest.h>

namespace {

// With `parsed` false the remaining fields are placeholders and are not compared.
struct ListingCase {
  const char* line;
  bool parsed;
  const char* name;
  uint32_t size;
  bool directory;
};

TEST(FtpListing, ReadsUnixAndDosLines) {
  const ListingCase cases[] = {
      {"-rw-r--r--   1 root     root         7556 Dec 17 00:53 20240115.d01\r", true,
       "20240115.d01", 7556, false},
      // no group column, year instead of time, a name with blanks kept whole
      {"-rw-------  1 ftp  123 Jan  5  2023 calls  of  day.d02", true, "calls  of  day.d02", 123,
       false},
      {"drwxr-xr-x   2 root     root         4096 Dec 17 00:53 sub.d03", true, "sub.d03", 4096,
       true},
      {"lrwxrwxrwx   1 root     root           12 Dec 17 00:53 link.d04 -> 20240115.d01", true,
       "link.d04", 12, false},
      // only the low 32 bits of a size beyond 4 GiB
      {"-rw-r--r--   1 u g 4294967306 Feb 29 12:00 big.d05", true, "big.d05", 10, false},
      {"01-15-24  10:00AM                 7556 20240115.d01", true, "20240115.d01", 7556, false},
      {"01-15-2024  10:00PM       <DIR>          old files", true, "old files", 0, true},
      {"total 24", false, "", 0, false},
      {"", false, "", 0, false},
      {"-rw-r--r--   1 root root 7556 Dec 17 00:53", false, "", 0, false},
  };
  for (const ListingCase& c : cases) {
    // Adds the raw line to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.line);
    FtpEntry entry;
    // A wrong verdict ends the test here, before fields that may never have been filled are
    // compared.
    ASSERT_EQ(parseListingLine(c.line, entry), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.sizeLow, c.size);
    EXPECT_EQ(entry.isDirectory, c.directory);
  }
}

TEST(FtpListing, KeepsTheServersOrder) {
  std::vector<FtpEntry> entries = parseListing(
      "total 8\r\n"
      "-rw-r--r-- 1 a b 3 Jan 15 10:00 c.d01\r\n"
      "-rw-r--r-- 1 a b 1 Jan 15 10:00 a.d01\r\n"
      "-rw-r--r-- 1 a b 2 Jan 15 10:00 b.d01");
  // Must hold before the indexing below, hence ASSERT; "total 8" adds no entry.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "c.d01");
  EXPECT_EQ(entries[1].name, "a.d01");
  EXPECT_EQ(entries[2].name, "b.d01");
  EXPECT_EQ(entries[2].sizeLow, 2u);
}

TEST(FtpListing, FlattensReplies) {
  EXPECT_EQ(flattenReply("530 Login incorrect.\r\n"), "530 Login incorrect. ;");
  EXPECT_EQ(flattenReply("550-No such\r\n550 file.\r\n"), "550-No such ;550 file. ;");
}

}  // namespace

#include "ftp/listing_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

namespace {

struct ListingCase {
  const char* line;
  bool parsed;
  const char* name;
  uint64_t size;
  bool directory;
  bool sizeKnown = true;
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
      // sizes beyond 4 GiB whole, in every style; beyond 64 bits no size at all
      {"-rw-r--r--   1 u g 4294967306 Feb 29 12:00 big.d05", true, "big.d05", 4294967306u, false},
      {"-rw-r--r--   1 u g 1099511627776 2024-01-15 08:54 tera.d05", true, "tera.d05",
       uint64_t{1} << 40, false},
      {"-rw-r--r-- 1 1000 18446744073709551615 15 янв 2023 max.d05", true, "max.d05", UINT64_MAX,
       false},
      {"01-15-24  10:00AM        1099511627776 tera.d06", true, "tera.d06", uint64_t{1} << 40,
       false},
      {"2024-01-15  08:54       4294967296 iis.d07", true, "iis.d07", uint64_t{1} << 32, false},
      {"-rw-r--r--   1 u g 18446744073709551616 Feb 29 12:00 over.d05", false, "", 0, false},
      {"01-15-24  10:00AM   99999999999999999999 over.d06", false, "", 0, false},
      {"01-15-24  10:00AM                 7556 20240115.d01", true, "20240115.d01", 7556, false},
      {"01-15-2024  10:00PM       <DIR>          old files", true, "old files", 0, true},
      // month names of a Russian locale, in UTF-8 and in CP1251, before and after the day
      {"-rw-r--r--   1 root root 7556 янв 15 08:54 20240115.d01", true, "20240115.d01", 7556,
       false},
      {"-rw-r--r--   1 root root 1447 \xEC\xE0\xFF  5  2023 a.d02", true, "a.d02", 1447, false},
      {"-rw-r--r--   1 root root 1447 15 фев. 08:54 b.d03", true, "b.d03", 1447, false},
      {"-rw-r--r--   1 root root 99 01 15 08:54 numeric.d04", true, "numeric.d04", 99, false},
      // long ISO dates, with and without seconds and zone
      {"-rw-r--r--   1 root root 7556 2024-01-15 08:54 iso.d05", true, "iso.d05", 7556, false},
      {"-rw-r--r-- 1 a b 12 2024-01-15 08:54:12.000000000 +0300 full iso.d06", true, "full iso.d06",
       12, false},
      // owner and group numbers that look like a day or a month
      {"-rw-r--r-- 1 1000 12 30 Jan 15 2023 n.d07", true, "n.d07", 30, false},
      {"2024-01-15  08:54       7556 iis.d08", true, "iis.d08", 7556, false},
      {"15.01.2024  08:54 PM    7556 am pm.d09", true, "am pm.d09", 7556, false},
      // a bare list of names: the size is asked for later
      {"20240115.d10", true, "20240115.d10", 0, false, false},
      {"total 24", false, "", 0, false},
      {"итого 24", false, "", 0, false},
      {"", false, "", 0, false},
      {"-rw-r--r--   1 root root 7556 Dec 17 00:53", false, "", 0, false},
      {"-rw-r--r--   1 root root 7556 2024/01/15 08:54 slash.d01", false, "", 0, false},
      // a link whose name is nothing but its target
      {"lrwxrwxrwx   1 root root   12 Jan 15 10:00  -> 20240115.d01", false, "", 0, false},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.line);
    FtpEntry entry;
    ListingLine read = readListingLine(c.line, entry);
    ASSERT_EQ(read == ListingLine::entry, c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.size, c.size);
    EXPECT_EQ(entry.isDirectory, c.directory);
    EXPECT_EQ(entry.sizeKnown, c.sizeKnown);
  }
}

// The date and time as the server wrote them: compared between two listings
// of one run to tell a file rewritten with the same size.
TEST(FtpListing, KeepsTheStampAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"-rw-r--r--   1 root     root         7556 Dec 17 00:53 20240115.d01", "Dec 17 00:53"},
      {"-rw-------  1 ftp  123 Jan  5  2023 calls  of  day.d02", "Jan  5  2023"},
      {"-rw-r--r-- 1 a b 12 2024-01-15 08:54:12.000000000 +0300 full iso.d06",
       "2024-01-15 08:54:12.000000000 +0300"},
      {"01-15-24  10:00AM                 7556 20240115.d01", "01-15-24  10:00AM"},
      {"15.01.2024  08:54 PM    7556 am pm.d09", "15.01.2024  08:54 PM"},
      {"20240115.d10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    FtpEntry entry;
    ASSERT_EQ(readListingLine(c.first, entry), ListingLine::entry);
    EXPECT_EQ(entry.stamp, c.second);
  }
}

TEST(FtpListing, TellsUnreadLinesAndTakesANameOnce) {
  FtpListing listing = parseListing(
      "total 3\r\n"
      "-rw-r--r-- 1 a b 3 Jan 15 10:00 a.d01\r\n"
      "-rw-r--r-- 1 a b 3 2024/01/15 10:00 odd.d02\r\n"
      "-rw-r--r-- 1 a b 3 Jan 15 10:00 a.d01\r\n"
      "what is this\r\n");
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "a.d01");
  ASSERT_EQ(listing.unreadLines.size(), 2u);
  EXPECT_EQ(listing.unreadLines[0], "-rw-r--r-- 1 a b 3 2024/01/15 10:00 odd.d02");

  // The name-only listing names the odd line's file; the other line stays unread.
  addNameList(listing, "a.d01\r\nodd.d02\r\n/var/virsdata/c.d03\r\n");
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.entries[1].name, "odd.d02");
  EXPECT_FALSE(listing.entries[1].sizeKnown);
  EXPECT_TRUE(listing.entries[0].sizeKnown);
  EXPECT_EQ(listing.entries[2].name, "c.d03");
  ASSERT_EQ(listing.unreadLines.size(), 1u);
  EXPECT_EQ(listing.unreadLines[0], "what is this");
}

TEST(FtpListing, ReadsSizeReplies) {
  uint64_t size = 0;
  EXPECT_TRUE(parseSizeReply("213 1447\r\n", size));
  EXPECT_EQ(size, 1447u);
  EXPECT_FALSE(parseSizeReply("550 SIZE not allowed in ASCII mode.\r\n", size));
  EXPECT_FALSE(parseSizeReply("213 \r\n", size));
  EXPECT_TRUE(parseSizeReply("213 1099511627776\r\n", size));
  EXPECT_EQ(size, uint64_t{1} << 40);
  EXPECT_FALSE(parseSizeReply("213 18446744073709551616\r\n", size));
}

// A busy folder: a listing of many lines, many of them a style not read
// here, completed by its name list, in time linear in its lines.
TEST(FtpListing, ReadsALongListingInLinearTime) {
  const size_t lines = 100000;
  std::string text;
  std::string names;
  for (size_t i = 0; i < lines; ++i) {
    std::string name = "f" + std::to_string(i) + (i % 2 == 0 ? ".txt" : ".d01");
    if (i % 4 == 3) {
      text += "-rw-r--r-- 1 a b 3 2024/01/15 10:00 " + name + "\r\n";  // unread
    } else {
      text += "-rw-r--r-- 1 a b " + std::to_string(i) + " Jan 15 10:00 " + name + "\r\n";
    }
    names += name + "\r\n";
  }
  text += "-rw-r--r-- 1 a b 1 Jan 15 10:00 f0.txt\r\n";  // listed twice
  text += "-rw-r--r-- 1 a b 3 2024/01/15 10:00 nobody.d01\r\n";

  auto started = std::chrono::steady_clock::now();
  FtpListing listing = parseListing(text);
  ASSERT_EQ(listing.entries.size(), lines - lines / 4);
  ASSERT_EQ(listing.unreadLines.size(), lines / 4 + 1);
  addNameList(listing, names);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  ASSERT_EQ(listing.entries.size(), lines);
  EXPECT_EQ(listing.entries[0].name, "f0.txt");
  EXPECT_EQ(listing.entries[0].size, 0u);
  EXPECT_EQ(listing.entries[lines - lines / 4].name, "f3.d01");
  EXPECT_FALSE(listing.entries[lines - lines / 4].sizeKnown);
  ASSERT_EQ(listing.unreadLines.size(), 1u);
  EXPECT_EQ(listing.unreadLines[0], "-rw-r--r-- 1 a b 3 2024/01/15 10:00 nobody.d01");
  // Quadratic, it takes minutes.
  EXPECT_LT(seconds, 5.0);
}

TEST(FtpListing, KeepsTheServersOrder) {
  FtpListing listing = parseListing(
      "total 8\r\n"
      "-rw-r--r-- 1 a b 3 Jan 15 10:00 c.d01\r\n"
      "-rw-r--r-- 1 a b 1 Jan 15 10:00 a.d01\r\n"
      "-rw-r--r-- 1 a b 2 Jan 15 10:00 b.d01");
  const std::vector<FtpEntry>& entries = listing.entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "c.d01");
  EXPECT_EQ(entries[1].name, "a.d01");
  EXPECT_EQ(entries[2].name, "b.d01");
  EXPECT_EQ(entries[2].size, 2u);
}

}  // namespace

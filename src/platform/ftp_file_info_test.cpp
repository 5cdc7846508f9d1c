#include <gtest/gtest.h>

#include "platform/ftp_client.h"

TEST(FileInfoReplies, SizeAndTimeAsServersAnswer) {
  RemoteFileInfo info;
  readFileInfoReplies(213, "213 4736\r\n", 213, "213 20240115085400\r\n", info);
  EXPECT_EQ(info.presence, RemoteFileInfo::present);
  EXPECT_EQ(info.size, 4736u);
  EXPECT_EQ(info.modified, "20240115085400");

  // Fractions of a second are dropped; a file of 4 GiB and more keeps its size.
  readFileInfoReplies(213, "213 5000000000\r\n", 213, "213 20240115085400.123\r\n", info);
  EXPECT_EQ(info.size, 5000000000u);
  EXPECT_EQ(info.modified, "20240115085400");

  readFileInfoReplies(550, "550 No such file or directory.\r\n", 550, "550 No such file.\r\n",
                      info);
  EXPECT_EQ(info.presence, RemoteFileInfo::absent);
  EXPECT_EQ(info.modified, "");

  // No SIZE on this server, or an answer that is not a size: nothing known.
  readFileInfoReplies(500, "500 Unknown command.\r\n", 502, "502 Not implemented.\r\n", info);
  EXPECT_EQ(info.presence, RemoteFileInfo::unknown);
  readFileInfoReplies(213, "213 a lot\r\n", 0, "", info);
  EXPECT_EQ(info.presence, RemoteFileInfo::unknown);
}

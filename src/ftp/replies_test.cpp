#include <gtest/gtest.h>

#include "ftp/replies.h"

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

TEST(FtpReplies, FlattensReplies) {
  EXPECT_EQ(flattenReply("530 Login incorrect.\r\n"), "530 Login incorrect. ;");
  EXPECT_EQ(flattenReply("550-No such\r\n550 file.\r\n"), "550-No such ;550 file. ;");
}

TEST(FtpReplies, OperatorWordsForWhatThePlatformReports) {
  FtpError reply = operatorError(FtpError{550, "550-No such\r\n550 file.\r\n", true, true});
  EXPECT_EQ(reply.number, 550);
  EXPECT_EQ(reply.text, "550-No such ;550 file. ;");
  EXPECT_TRUE(reply.isServerReply);
  EXPECT_TRUE(reply.passiveMode);

  FtpError longReply =
      operatorError(FtpError{-1, std::string(), false, false, FtpFault::replyTooLong});
  EXPECT_EQ(longReply.number, -1);
  EXPECT_EQ(longReply.text, "Ответ сервера длиннее 500 строк или 32 КБ: соединение прервано");
  EXPECT_FALSE(longReply.isServerReply);

  FtpError longListing =
      operatorError(FtpError{-1, std::string(), false, false, FtpFault::listingTooLong});
  EXPECT_EQ(longListing.text, "Список файлов длиннее 64 МБ: не принят");

  FtpError local = operatorError(FtpError{28, "Недостаточно места на диске", false});
  EXPECT_EQ(local.text, "Недостаточно места на диске");
}

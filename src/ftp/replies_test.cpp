/*
 * Checks the reading of SIZE and MDTM replies and the exact Russian wording of failures. The
 * wording tests build an FtpError, pass it through operatorError and compare the text, along with
 * the fields that must survive the conversion. The expected strings contain the limits as numbers,
 * so changing a limit constant means changing them here too.
 */
#include <gtest/gtest.h>

#include "ftp/replies.h"

TEST(FileInfoReplies, SizeAndTimeAsServersAnswer) {
  // One info serves every call below, so values left over from the previous call would show up as
  // failures.
  RemoteFileInfo info;
  readFileInfoReplies(213, "213 4736\r\n", 213, "213 20240115085400\r\n", info);
  EXPECT_EQ(info.presence, RemoteFileInfo::present);
  EXPECT_EQ(info.size, 4736u);
  EXPECT_EQ(info.modified, "20240115085400");

  // Fractions of a second are dropped; a file of 4 GiB and more keeps its size.
  readFileInfoReplies(213, "213 5000000000\r\n", 213, "213 20240115085400.123\r\n", info);
  // 5000000000 does not fit in 32 bits, so a narrowing anywhere on the way would change it.
  EXPECT_EQ(info.size, 5000000000u);
  EXPECT_EQ(info.modified, "20240115085400");

  readFileInfoReplies(550, "550 No such file or directory.\r\n", 550, "550 No such file.\r\n",
                      info);
  EXPECT_EQ(info.presence, RemoteFileInfo::absent);
  // The previous call had set a time; empty here shows that it was cleared.
  EXPECT_EQ(info.modified, "");

  // No SIZE on this server, or an answer that is not a size: nothing known.
  readFileInfoReplies(500, "500 Unknown command.\r\n", 502, "502 Not implemented.\r\n", info);
  EXPECT_EQ(info.presence, RemoteFileInfo::unknown);
  // The code promises a size but the value is no number. The empty time reply also takes the path
  // for replies shorter than their code.
  readFileInfoReplies(213, "213 a lot\r\n", 0, "", info);
  EXPECT_EQ(info.presence, RemoteFileInfo::unknown);
}

TEST(FtpReplies, FlattensReplies) {
  // The final CRLF is converted like the others, hence the trailing " ;".
  EXPECT_EQ(flattenReply("530 Login incorrect.\r\n"), "530 Login incorrect. ;");
  EXPECT_EQ(flattenReply("550-No such\r\n550 file.\r\n"), "550-No such ;550 file. ;");
}

TEST(FtpReplies, OperatorWordsForWhatThePlatformReports) {
  // The fields in order are number, text, server reply, passive mode and, where given, fault.
  FtpError reply = operatorError(FtpError{550, "550-No such\r\n550 file.\r\n", true, true});
  EXPECT_EQ(reply.number, 550);
  EXPECT_EQ(reply.text, "550-No such ;550 file. ;");
  EXPECT_TRUE(reply.isServerReply);
  EXPECT_TRUE(reply.passiveMode);

  // The text is empty here: the whole message comes from the fault and the limit constants.
  FtpError longReply =
      operatorError(FtpError{-1, std::string(), false, false, FtpFault::replyTooLong});
  EXPECT_EQ(longReply.number, -1);
  EXPECT_EQ(longReply.text, "Ответ сервера длиннее 500 строк или 32 КБ: соединение прервано");
  EXPECT_FALSE(longReply.isServerReply);

  FtpError longListing =
      operatorError(FtpError{-1, std::string(), false, false, FtpFault::listingTooLong});
  EXPECT_EQ(longListing.text, "Список файлов длиннее 64 МБ: не принят");

  // With no fault given, the system's own message must come through untouched.
  FtpError system = operatorError(FtpError{12029, "Системная ошибка 12029", false});
  EXPECT_EQ(system.number, 12029);
  EXPECT_EQ(system.text, "Системная ошибка 12029");
}

TEST(FtpReplies, FaultsInTheOperatorsWords) {
  // The same fault is tried with and without a path, since the path decides whether a colon and a
  // detail follow the words.
  FtpError exists = ftpFault(17, FtpFault::fileExists, "/data/a.d01.42.part");
  FtpError full = ftpFault(28, FtpFault::diskFull);
  FtpError fullAt = ftpFault(28, FtpFault::diskFull, "/out/a.tsk");
  FtpError shortFile = ftpFault(-1, FtpFault::incomplete);
  // The byte counts are set apart from the text; only the incomplete and overrun messages use
  // them.
  shortFile.received = 10;
  shortFile.expected = 4736;
  FtpError overrun = ftpFault(-1, FtpFault::overrun);
  overrun.received = 5000;
  overrun.expected = 4736;
  struct Case {
    FtpError error;
    const char* text;
  } cases[] = {
      {exists, "Файл уже существует: /data/a.d01.42.part"},
      {full, "Недостаточно места на диске"},
      {fullAt, "Недостаточно места на диске: /out/a.tsk"},
      {shortFile, "Файл получен не полностью: 10 байт из 4736"},
      {overrun, "Сервер передаёт больше, чем указано в списке файлов: уже 5000 байт из 4736"},
      {ftpFault(-1, FtpFault::notConnected), "Нет соединения с сервером"},
      {ftpFault(425, FtpFault::noDataConnection),
       "Сервер не открыл соединение для данных (попробуйте пассивный режим /p)"},
  };
  for (const Case& c : cases) {
    FtpError error = operatorError(c.error);
    EXPECT_EQ(error.text, c.text);
    // Rewording must keep the number, which callers can still report or test.
    EXPECT_EQ(error.number, c.error.number);
    EXPECT_FALSE(error.isServerReply);
  }
}

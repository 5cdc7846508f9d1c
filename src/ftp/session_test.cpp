/*
 * Checks what reportFtpError prints, by capturing the log around each call. The cases vary one
 * condition at a time: code 425, a server's reply and active mode must all hold for the hint to
 * appear.
 */
#include "ftp/session.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "ftp/ftp_client.h"

namespace {

TEST(ReportFtpError, ThePassiveHintFollowsOnlyARefusedActiveDataConnection) {
  const std::string hint = "Попробуйте пассивный режим FTP (ключ /p)\n";
  struct Case {
    FtpError error;
    bool hinted;
  } cases[] = {
      {{425, "Can't open data connection.", true, false}, true},
      {{425, "Can't open data connection.", true, true}, false},  // /p already
      {{550, "No such file.", true, false}, false},
      {{425, "connection refused", false, false}, false},  // no reply of the server
  };
  for (const Case& c : cases) {
    // The capture is created before the call and anew for each case, so one case's output cannot
    // satisfy the next.
    LogCapture log;
    reportFtpError(c.error);
    std::string printed = log.take();
    std::string head = c.error.isServerReply ? " -> Ошибка #" + std::to_string(c.error.number) +
                                                   " '" + c.error.text + "'\n"
                                             : " -> Ошибка: " + c.error.text + "\n";
    EXPECT_NE(printed.find(head), std::string::npos) << printed;
    // Compares both ways: a missing hint fails, and so does an unwanted one.
    EXPECT_EQ(printed.find(hint) != std::string::npos, c.hinted) << printed;
  }
}

}  // namespace

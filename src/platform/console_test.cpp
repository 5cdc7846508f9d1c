#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

// The console and the run log get the program's UTF-8 text in their own forms.
TEST(ConsoleText, RedirectedOutputAndRunLog) {
  const std::string text = "Каталог 'C:\\Данные' не существует\n";
  const std::string shown = toConsoleCodePage(text.data(), text.size());
  // A reply of the exchange in Windows-1251 ("Нет файла"), no UTF-8.
  const std::string reply = "\xCD\xE5\xF2 \xF4\xE0\xE9\xEB\xE0";
#ifdef _WIN32
  // Code page 866 on any system; the letters of no one-byte page kept in the log.
  EXPECT_EQ(shown, "\x8A\xA0\xE2\xA0\xAB\xAE\xA3 'C:\\\x84\xA0\xAD\xAD\xEB\xA5' \xAD\xA5 "
                   "\xE1\xE3\xE9\xA5\xE1\xE2\xA2\xE3\xA5\xE2\n");
  EXPECT_EQ(toUtf8(reply.data(), reply.size()), "Нет файла");
#else
  EXPECT_EQ(shown, text);
  EXPECT_EQ(toUtf8(reply.data(), reply.size()), reply);
#endif
  const std::string greek = "δ é Ё";
  EXPECT_EQ(toUtf8(greek.data(), greek.size()), greek);
}

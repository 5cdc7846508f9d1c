/*
 * Covers quoted and bare program names, including an option directly after the closing quote,
 * where no blank marks the end of the name.
 */
#include "platform/command_tail.h"

#include <gtest/gtest.h>

TEST(CommandTail, WindowsLineLosesTheProgramName) {
  struct Case {
    const char* line;
    const char* tail;
  } cases[] = {
      {"vk4820.exe /a='c:\\data' /q", "/a='c:\\data' /q"},
      {"\"C:\\Program Files\\vk4820.exe\" \t /q", "/q"},
      {"\"C:\\x y\\vk4820.exe\"/q", "/q"},
      {"vk4820.exe", ""},
      {"vk4820.exe   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(skipProgramName(c.line), c.tail) << c.line;
}

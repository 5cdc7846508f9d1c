/*
 * Checks the two ways a command tail comes about: shell words joined again with the quotes the
 * option scan needs, and a raw Windows line stripped of the program's name. Both functions only
 * turn strings into strings, so neither test touches the real command line.
 */
#include "cli/command_tail.h"

#include <gtest/gtest.h>

// The word "/a=" is too short to hold a value and stays unquoted. "/m=5" is an option but takes no
// path, so it stays bare too.
TEST(CommandTail, ShellWordsBecomeWhatTheScanExpects) {
  struct Case {
    std::vector<std::string> words;
    const char* tail;
  } cases[] = {
      {{}, ""},
      {{"/l=/var/cdr"}, "/l='/var/cdr'"},
      {{"/l='/var/cdr'"}, "/l='/var/cdr'"},               // quotes typed inside shell quotes
      {{"/l=/var/my cdr", "/q"}, "/l='/var/my cdr' /q"},  // a path with a blank
      {{"/F=/tmp/it's"}, "/F=\"/tmp/it's\""},
      {{"/a=", "/q"}, "/a= /q"},
      {{"/m=5", "hello world"}, "/m=5 \"hello world\""},
      {{"/config", "10.0.0.1", "User", "PassWord"}, "/config 10.0.0.1 User PassWord"},
      {{"/config", "10.0.0.1", "User", "Pass Word"}, "/config 10.0.0.1 User Pass Word"},
      {{"/rewrite", "/opt/my dir/vk4820"}, "/rewrite \"/opt/my dir/vk4820\""},
  };
  for (const Case& c : cases) EXPECT_EQ(rebuildCommandTail(c.words), c.tail);
}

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

#include "cli/command_tail.h"

#include <gtest/gtest.h>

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

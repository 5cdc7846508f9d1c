#include "platform/command_tail.h"

std::string commandTail(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return rebuildCommandTail(words);
}

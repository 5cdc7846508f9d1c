/*
 * Cuts the program name and the blanks after it off a raw command line, keeping the rest verbatim.
 */
#include "platform/command_tail.h"

std::string skipProgramName(const std::string& commandLine) {
  size_t i = 0;
  if (!commandLine.empty() && commandLine[0] == '"') {
    size_t close = commandLine.find('"', 1);
    // An unclosed quote swallows the whole line, leaving an empty tail.
    i = close == std::string::npos ? commandLine.size() : close + 1;
  } else {
    while (i < commandLine.size() && commandLine[i] != ' ' && commandLine[i] != '\t') ++i;
  }
  while (i < commandLine.size() && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
  return commandLine.substr(i);
}

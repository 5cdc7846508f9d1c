#include "platform/command_tail.h"

#include <windows.h>

std::string commandTail(int, char**) {
  const char* line = GetCommandLineA();
  return skipProgramName(line ? line : "");
}

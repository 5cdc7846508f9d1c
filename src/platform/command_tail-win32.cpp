#include <windows.h>

#include "platform/command_tail.h"

bool rawCommandTail(std::string& tail) {
  const char* line = GetCommandLineA();
  tail = skipProgramName(line ? line : "");
  return true;
}

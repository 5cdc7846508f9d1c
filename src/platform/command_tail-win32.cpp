#include <windows.h>

#include <cwchar>

#include "platform/command_tail.h"
#include "platform/wide-win32.h"

bool rawCommandLine(std::string& line) {
  // The wide line: the ANSI one has lost every letter its code page lacks.
  const wchar_t* wide = GetCommandLineW();
  line = wide ? narrowed(wide, std::wcslen(wide)) : std::string();
  return true;
}

std::string credentialBytes(const std::string& typed) {
  constexpr unsigned kExchangeCodePage = 1251;
  std::wstring wide = widened(typed);
  if (!fitsCodePage(wide, CP_ACP) && fitsCodePage(wide, kExchangeCodePage)) {
    return inCodePage(wide, kExchangeCodePage);
  }
  return inCodePage(wide, CP_ACP);
}

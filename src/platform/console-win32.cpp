#include "platform/console.h"

#include <windows.h>

void consoleWrite(const char* text, size_t length) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (length > 0) {
    DWORD chunk = length > 0x10000 ? 0x10000 : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!WriteFile(out, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    length -= written;
  }
}

void toConsoleCodePage(char* text, size_t length) { ansiToOem(text, length); }

void ansiToOem(char* text, size_t length) {
  while (length > 0) {
    DWORD chunk = length > 0x10000 ? 0x10000 : static_cast<DWORD>(length);
    CharToOemBuffA(text, text, chunk);
    text += chunk;
    length -= chunk;
  }
}

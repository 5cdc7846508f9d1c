#include "platform/console.h"

#include <windows.h>

#include <string>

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

namespace {

// The program's messages are Windows-1251 bytes whatever the system's locale.
constexpr UINT kMessageCodePage = 1251;

std::wstring wideOf(const char* text, size_t length) {
  std::wstring wide;
  if (length == 0 || length > 0x7FFFFFFF) return wide;
  int n = MultiByteToWideChar(kMessageCodePage, 0, text, static_cast<int>(length), nullptr, 0);
  if (n <= 0) return wide;
  wide.resize(static_cast<size_t>(n));
  MultiByteToWideChar(kMessageCodePage, 0, text, static_cast<int>(length), &wide[0], n);
  return wide;
}

}  // namespace

bool consoleWriteUnicode(const char* text, size_t length) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  std::wstring wide = wideOf(text, length);
  const wchar_t* p = wide.c_str();
  size_t left = wide.size();
  while (left > 0) {
    DWORD chunk = left > 0x4000 ? 0x4000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0) break;
    p += written;
    left -= written;
  }
  return true;
}

std::string toUtf8(const char* text, size_t length) {
  std::wstring wide = wideOf(text, length);
  std::string utf8;
  if (wide.empty()) return utf8;
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return utf8;
  utf8.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), &utf8[0], n, nullptr,
                      nullptr);
  return utf8;
}

const char* utf8FileStart() { return "\xEF\xBB\xBF"; }

void toConsoleCodePage(char* text, size_t length) { ansiToOem(text, length); }

void ansiToOem(char* text, size_t length) {
  while (length > 0) {
    DWORD chunk = length > 0x10000 ? 0x10000 : static_cast<DWORD>(length);
    CharToOemBuffA(text, text, chunk);
    text += chunk;
    length -= chunk;
  }
}

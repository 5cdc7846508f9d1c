/*
 * Writes program text to the Windows console or to redirected output, and converts between its
 * encodings. Byte output goes through writeAll; Unicode output goes to the console directly, and
 * its false result tells the caller to write bytes instead. Conversions pass through UTF-16 except
 * ansiToOem, which works in place.
 */
#include "platform/console.h"

#include <windows.h>

#include <string>

#include "platform/wide-win32.h"

namespace {

// Redirected output is read as code page 866, the Russian OEM one, on any system.
constexpr UINT kRedirectedCodePage = 866;

}  // namespace

namespace {

void writeAll(DWORD stream, const char* text, size_t length) {
  HANDLE out = GetStdHandle(stream);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (length > 0) {
    // Chunks keep a size_t length within the DWORD that WriteFile takes.
    DWORD chunk = length > 0x10000 ? 0x10000 : static_cast<DWORD>(length);
    DWORD written = 0;
    // A successful write of zero bytes must also end the loop, or it would never finish.
    if (!WriteFile(out, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    length -= written;
  }
}

}  // namespace

void consoleWrite(const char* text, size_t length) { writeAll(STD_OUTPUT_HANDLE, text, length); }

void consoleWriteError(const char* text, size_t length) {
  writeAll(STD_ERROR_HANDLE, text, length);
}

bool consoleWriteUnicode(const char* text, size_t length) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or pipe, which is how redirection is detected.
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  std::wstring wide = widened(text, length);
  const wchar_t* p = wide.c_str();
  size_t left = wide.size();
  while (left > 0) {
    DWORD chunk = left > 0x4000 ? 0x4000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0) break;
    p += written;
    left -= written;
  }
  // True even if a write stopped early: part of the text may already be on screen, and a fallback
  // would print it twice.
  return true;
}

std::string toUtf8(const char* text, size_t length) { return narrowed(widened(text, length)); }

const char* utf8FileStart() { return "\xEF\xBB\xBF"; }

std::string toConsoleCodePage(const char* text, size_t length) {
  return inCodePage(widened(text, length), kRedirectedCodePage);
}

void ansiToOem(char* text, size_t length) {
  while (length > 0) {
    DWORD chunk = length > 0x10000 ? 0x10000 : static_cast<DWORD>(length);
    // The ANSI form of this call allows source and destination to be the same buffer.
    CharToOemBuffA(text, text, chunk);
    text += chunk;
    length -= chunk;
  }
}

/*
 * Converts text between UTF-8, UTF-16 and code pages. UTF-8 is decoded by hand in widened, so that
 * a byte that fits no sequence can fall back alone to a table of code page letters. The other
 * conversions ask the system for the length first, then fill a string of that size; they give an
 * empty string for input too long for an int or when the system converts nothing.
 */
#include "platform/wide-win32.h"

#include <windows.h>

#include <cstdint>

namespace {

constexpr UINT kFallbackCodePage = 1251;

// The letters of the fallback code page's upper half.
const wchar_t* fallbackLetters() {
  // Built once, on the first byte that needs it. If the system cannot convert the code page, each
  // letter is U+FFFD.
  static const struct Table {
    wchar_t letters[128];
    Table() {
      char bytes[128];
      for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(0x80 + i);
      if (MultiByteToWideChar(kFallbackCodePage, 0, bytes, 128, letters, 128) != 128) {
        for (wchar_t& c : letters) c = 0xFFFD;
      }
    }
  } table;
  return table.letters;
}

// The length of the UTF-8 sequence at p (1 to 4), or 0 when none starts there:
// overlong forms, surrogates and values past U+10FFFF are none.
size_t sequenceAt(const unsigned char* p, size_t left, uint32_t& value) {
  unsigned char c = p[0];
  size_t n = 0;
  uint32_t least = 0;
  // C0 and C1 could start only overlong forms, and F5 upwards only values past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    value = c & 0x1Fu;
    least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    value = c & 0x0Fu;
    least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    value = c & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: D0 96 starts as 0x10 and becomes (0x10 << 6) | 0x16 =
    // 0x416.
    value = (value << 6) | (p[i] & 0x3Fu);
  }
  // Catches what the first byte cannot show: E0 80 AF gives 0x2F, below 0x800, and ED A0 80 gives
  // the surrogate 0xD800.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::wstring widened(const char* text, size_t length) {
  std::wstring out;
  // Enough for any input: one to three bytes give one unit, four bytes give two.
  out.reserve(length);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    if (p[i] < 0x80) {
      out += static_cast<wchar_t>(p[i++]);
      continue;
    }
    uint32_t value = 0;
    size_t n = sequenceAt(p + i, length - i, value);
    if (n == 0) {
      // Only this byte is consumed, so a valid sequence right after it is still recognised.
      out += fallbackLetters()[p[i++] - 0x80];
    } else if (value < 0x10000) {
      out += static_cast<wchar_t>(value);
      i += n;
    } else {
      // A surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower bits
      // 0x200 give DE00.
      value -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (value >> 10));
      out += static_cast<wchar_t>(0xDC00 + (value & 0x3FF));
      i += n;
    }
  }
  return out;
}

std::wstring widenedFrom(const std::string& bytes, unsigned codePage) {
  std::wstring out;
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return out;
  int length = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(codePage, 0, bytes.data(), length, &out[0], n);
  return out;
}

std::string narrowed(const wchar_t* text, size_t length) {
  std::string out;
  if (length == 0 || length > 0x7FFFFFFF) return out;
  int wide = static_cast<int>(length);
  int n = WideCharToMultiByte(CP_UTF8, 0, text, wide, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, text, wide, &out[0], n, nullptr, nullptr);
  return out;
}

std::string inCodePage(const std::wstring& text, unsigned codePage) {
  std::string out;
  if (text.empty() || text.size() > 0x7FFFFFFF) return out;
  int wide = static_cast<int>(text.size());
  int n = WideCharToMultiByte(codePage, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(codePage, 0, text.data(), wide, &out[0], n, nullptr, nullptr);
  return out;
}

bool fitsCodePage(const std::wstring& text, unsigned codePage) {
  if (text.empty()) return true;
  if (text.size() > 0x7FFFFFFF) return false;
  BOOL lacking = FALSE;
  // Only measures, writing nothing. Without best fit, a letter that inCodePage would replace by a
  // near one counts as lacking here.
  int n = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0, nullptr, &lacking);
  return n > 0 && !lacking;
}

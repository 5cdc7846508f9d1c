// The program's narrow text (UTF-8) and the system's wide one (UTF-16), for the
// Windows files only: every path, name and text crosses to the system here.
#pragma once

#include <string>

// UTF-8 as UTF-16. Bytes that are no UTF-8 are read as Windows-1251, the code
// page of the exchange's own texts and of the program's older files: a name or
// a reply in it keeps its letters instead of losing them.
std::wstring widened(const char* text, size_t length);
inline std::wstring widened(const std::string& text) { return widened(text.data(), text.size()); }

// Bytes of a code page as UTF-16, the way the system's ANSI calls read them.
std::wstring widenedFrom(const std::string& bytes, unsigned codePage);

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string narrowed(const wchar_t* text, size_t length);
inline std::string narrowed(const std::wstring& text) { return narrowed(text.data(), text.size()); }

// UTF-16 in a one-byte code page as the system's own ANSI and OEM calls give
// it: a letter it lacks becomes its nearest one ('e' for 'é') or '?'.
std::string inCodePage(const std::wstring& text, unsigned codePage);
// Whether every letter of text has a byte of its own in the code page.
bool fitsCodePage(const std::wstring& text, unsigned codePage);

// Console output and its code pages. The program's text is UTF-8 on every
// platform.
#pragma once

#include <cstddef>
#include <string>

// Writes the bytes to standard output as they are, and flushes.
void consoleWrite(const char* text, size_t length);
// The same to standard error.
void consoleWriteError(const char* text, size_t length);

// A console message as the bytes redirected output gets: Windows writes code
// page 866 whatever the system's language (Russian reads right in any of them);
// POSIX keeps UTF-8.
std::string toConsoleCodePage(const char* text, size_t length);

// Writes the text to standard output as Unicode when standard output is a
// console window (Windows: any console code page shows Russian then); false,
// writing nothing, when it is redirected or the platform's console takes the
// bytes as they are.
bool consoleWriteUnicode(const char* text, size_t length);

// The program's text as a UTF-8 file takes it: Windows reads bytes that are
// no UTF-8 (a server's reply in Windows-1251) as Windows-1251; POSIX keeps the
// text as it is.
std::string toUtf8(const char* text, size_t length);

// What a new UTF-8 text file begins with: a byte-order mark on Windows, so
// that Notepad reads it right; nothing elsewhere.
const char* utf8FileStart();

// Converts an output line in place from the ANSI code page (1251) to the OEM
// code page (866), byte for byte, on every platform (/c=o).
void ansiToOem(char* text, size_t length);

// Console output and the ANSI->OEM code-page conversion.
#pragma once

#include <cstddef>
#include <string>

// Writes the bytes to standard output as they are, and flushes.
void consoleWrite(const char* text, size_t length);

// Brings a console message from the program's text encoding to the console's:
// Windows converts ANSI (1251) to OEM (866); POSIX consoles are UTF-8 and keep it.
void toConsoleCodePage(char* text, size_t length);

// Writes the text to standard output as Unicode when standard output is a
// console window (Windows: any console code page shows Russian then); false,
// writing nothing, when it is redirected or the platform's console takes the
// bytes as they are.
bool consoleWriteUnicode(const char* text, size_t length);

// The program's text as UTF-8 (Windows: from the ANSI code page 1251).
std::string toUtf8(const char* text, size_t length);

// What a new UTF-8 text file begins with: a byte-order mark on Windows, so
// that Notepad reads it right; nothing elsewhere.
const char* utf8FileStart();

// Converts an output line in place from the ANSI code page (1251) to the OEM
// code page (866), byte for byte, on every platform (/c=o).
void ansiToOem(char* text, size_t length);

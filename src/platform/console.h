// Console output and the ANSI->OEM code-page conversion.
#pragma once

#include <cstddef>

// Writes the bytes to standard output as they are, and flushes.
void consoleWrite(const char* text, size_t length);

// Brings a console message from the program's text encoding to the console's:
// Windows converts ANSI (1251) to OEM (866); POSIX consoles are UTF-8 and keep it.
void toConsoleCodePage(char* text, size_t length);

// Converts an output line in place from the ANSI code page (1251) to the OEM
// code page (866), byte for byte, on every platform (/c=o).
void ansiToOem(char* text, size_t length);

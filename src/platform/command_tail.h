// Raw access to the command line the system handed the program.
#pragma once

#include <string>

// Windows: true, with the raw line after the program's name and the blanks
// behind it. POSIX: false; the shell split the line into argv words.
bool rawCommandTail(std::string& tail);

// The raw tail of a Windows command line: skips the program's name (up to the
// first blank, or to its closing quote when it starts with one) and the blanks
// and tabs behind it.
std::string skipProgramName(const std::string& commandLine);

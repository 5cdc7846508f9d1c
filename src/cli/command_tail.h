// The command tail: the command line without the program's own name.
#pragma once

#include <string>
#include <vector>

// Windows: the raw line the system keeps. POSIX: rebuilt from the words the
// shell split (see rebuildCommandTail).
std::string commandTail(int argc, char** argv);

// Joins shell words into a tail the option scan reads as the operator meant:
// a path option whose value the shell unquoted gets its quotes back; the words
// of a /config line are joined as they are.
std::string rebuildCommandTail(const std::vector<std::string>& words);

// The raw tail of a Windows command line: skips the program's name (up to the
// first blank, or to its closing quote when it starts with one) and the blanks
// and tabs behind it.
std::string skipProgramName(const std::string& commandLine);

// The option scan: the command tail into runOptions and the directive list.
#pragma once

#include <cstdint>
#include <string>

// Cuts trailing spaces (only ' ') off text in place; returns the position of
// its first character that is not a space.
size_t trimSpaces(std::string& text);

// Dispatches the command forms, loads the settings and scans the options.
// 1 for every ordinary command line (also after option errors); the negative
// code of the command-form dispatch otherwise.
int32_t parseCommandLine(const std::string& tail);

// Scans the options alone (no command forms, no settings, no job check).
void scanOptions(const std::string& tail);

// Local file steps of the directive side: an input that is opened without
// waiting on it, and a folder of the program's own.
#pragma once

#include <cstdio>
#include <string>

// Opens path for reading in binary mode, without ever waiting on what it
// names (a pipe without a writer, a device), and only when the opened handle
// is a regular file: the check is made on what was opened, not on a name
// looked up before. nullptr for anything else.
std::FILE* openRegularInput(const std::string& path);

// Creates a directory and makes its entry durable; true also when a
// directory stands there already, false when anything else does.
bool makeDirectory(const std::string& path);

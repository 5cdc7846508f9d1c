// The directive package: the list packed into one gzip file for the exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directives/directive_list.h"

// "<last eight digits of the time in seconds>.<extension>".
std::string makePackageName(const char* extension);
// The same for a given time in seconds.
std::string packageNameAt(int64_t seconds, const char* extension);

// The unpacked package: the count, then 17 bytes per entry, little-endian.
std::vector<unsigned char> packageBytes(const DirectiveList& list);

// Writes the package of list to path through zlib ("wb8"). 0 on success with
// size the unpacked byte count; otherwise zlib's error number, and no file is
// left behind at path.
int32_t writePackageFile(const std::string& path, const DirectiveList& list, int32_t& size);

// Writes the run's list into a new package in the current directory and
// reports it on the console; its name, or nothing when it was not created.
std::optional<std::string> writeDirectivePackage();

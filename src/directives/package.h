// The directive package: the list packed into one gzip file for the exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "directives/directive_list.h"

// "<last eight digits of the time in seconds>.<extension>".
std::string packageNameAt(int64_t seconds, const char* extension);

// The unpacked package: the count, then 17 bytes per entry, little-endian.
std::vector<unsigned char> packageBytes(const DirectiveList& list);

// Results of writePackageFile; any other is zlib's error number (Z_ERRNO
// for a failed write, Z_STREAM_ERROR for a file that cannot be created).
constexpr int32_t kPackageWritten = 0;
constexpr int32_t kPackageNameTaken = -100;   // something stands at the path (a link too)
constexpr int32_t kPackageNoFreeName = -101;  // every name tried was taken

// Writes the package of list to a new file at path through zlib ("wb8"),
// never over nor through anything that stands there. kPackageWritten with
// size the unpacked byte count, or a failure code; a failure leaves no file.
int32_t writePackageFile(const std::string& path, const DirectiveList& list, int32_t& size);

// What a failure code of writePackageFile means, for the operator.
std::string packageFailureText(int32_t code);

// Writes a package of list under name; a writePackageFile result.
using PackageWriter =
    std::function<int32_t(const std::string& name, const DirectiveList& list, int32_t& size)>;

// Writes list into a new package and reports it on the console.
// The name is the first, from the current time on, that is not taken (by the
// exchange's own files) and that write accepts; write puts the package in the
// current directory unless given. Its name, or nothing when it was not created.
std::optional<std::string> writeDirectivePackage(
    const DirectiveList& list, const std::function<bool(const std::string&)>& taken,
    const PackageWriter& write = nullptr);

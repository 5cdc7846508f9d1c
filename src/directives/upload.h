// Packs the directive list and puts it into the exchange's task directory.
#pragma once

#include <cstdint>
#include <string>

// Results of uploadDirectives:
constexpr int32_t kUploadDelivered = 1;         // the package is whole on the exchange
constexpr int32_t kUploadNoTaskDirectory = -1;  // the task directory was not entered
constexpr int32_t kUploadNotCreated = -2;       // the package could not be written
// Not delivered; the package stays in the current directory for another try.
constexpr int32_t kUploadNotListed = -3;   // the task directory could not be listed
constexpr int32_t kUploadNotSent = -4;     // the transfer failed
constexpr int32_t kUploadNotRenamed = -5;  // the package did not take its final name

// Writes the package under a name that is free here and on the exchange,
// puts it into the task directory under a temporary name and renames it
// there, so that the exchange never finds a package that is not whole.
// One of the codes above; every outcome is reported on the console.
int32_t uploadDirectives();

// The console text that tells a failure code of uploadDirectives; no line end.
std::string uploadFailureText(int32_t code);

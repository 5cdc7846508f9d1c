// Packs the directive list and puts it into the exchange's task directory,
// after every package that still waits in the outbox.
#pragma once

#include <cstdint>
#include <string>

#include "directives/directive_list.h"

class FtpClient;

// Results of uploadDirectives:
constexpr int32_t kUploadDelivered = 1;         // every package is on the exchange
constexpr int32_t kUploadNoTaskDirectory = -1;  // the task directory was not entered
constexpr int32_t kUploadNotCreated = -2;       // the package could not be taken
// Not delivered; what was taken waits in the outbox for a later run.
constexpr int32_t kUploadNotListed = -3;   // the task directory could not be listed
constexpr int32_t kUploadNotSent = -4;     // a transfer failed
constexpr int32_t kUploadNotRenamed = -5;  // a package did not take its final name
constexpr int32_t kUploadNotSeen = -6;     // the exchange does not show it under that name
constexpr int32_t kUploadWaiting = -7;     // the task directory is missing; nothing new was taken

// Whether packages of earlier runs wait in the outbox.
bool outboxHasPackages();

// What a run hands the upload.
struct UploadRequest {
  FtpClient* connection = nullptr;        // the open session, nullptr when none
  const DirectiveList* list = nullptr;    // taken as a new package; nullptr: none
  bool keepCopy = false;                  // /n: a delivered package stays in the current directory
};

// Sends what waits in the outbox, oldest first; with a list it first takes
// the list into the outbox as a new package, sent after them. A package
// leaves the outbox only once the exchange shows it under its final name.
// One of the codes above; every outcome is reported on the console.
int32_t uploadDirectives(const UploadRequest& request);

// The console text that tells a failure code of uploadDirectives; no line end.
std::string uploadFailureText(int32_t code);

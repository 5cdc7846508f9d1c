// Packs the directive list and puts it into the exchange's task directory,
// after every package that still waits in the outbox.
#pragma once

#include <cstdint>
#include <string>

#include "directives/directive_list.h"

class FtpClient;

// How an upload ended.
enum class UploadResult {
  delivered,        // every package is on the exchange
  noTaskDirectory,  // the task directory was not entered
  notCreated,       // the package could not be taken
  // Not delivered; what was taken waits in the outbox for a later run.
  notListed,   // the task directory could not be listed
  notSent,     // a transfer failed
  notRenamed,  // a package did not take its final name
  notSeen,     // the exchange does not show it under that name
  waiting,     // the task directory is missing; nothing new was taken
};

// Whether packages of earlier runs wait in the outbox.
bool outboxHasPackages();

// What a run hands the upload.
struct UploadRequest {
  FtpClient* connection = nullptr;      // the open session, nullptr when none
  const DirectiveList* list = nullptr;  // taken as a new package; nullptr: none
  bool keepCopy = false;                // /n: a delivered package stays in the current directory
};

// Sends what waits in the outbox, oldest first; with a list it first takes
// the list into the outbox as a new package, sent after them. A package
// leaves the outbox only once the exchange shows it under its final name.
// Every outcome is reported on the console.
UploadResult uploadDirectives(const UploadRequest& request);

// The console text that tells a failure of uploadDirectives; no line end.
std::string uploadFailureText(UploadResult result);

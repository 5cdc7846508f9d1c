// Packs the directive list and puts it into the exchange's task directory,
// after every package that still waits in the outbox.
#pragma once

#include <cstdint>
#include <string>

#include "directives/directive_list.h"
#include "directives/outbox.h"

class Exchange;

// How an upload ended.
enum class UploadResult {
  delivered,   // every package is on the exchange
  notCreated,  // the package could not be taken
  // Not delivered; what was taken waits in the outbox for a later run.
  noTaskDirectory,  // the server refused the task directory: it is missing
  connectionLost,   // the session was gone before the task directory was entered
  notListed,        // the task directory could not be listed
  notSent,          // a transfer failed
  notRenamed,       // a package did not take its final name
  notSeen,          // the exchange does not show it under that name
  notRecorded,      // one was delivered, but its file neither went nor was recorded
                    // as delivered: nothing after it was sent
  waiting,          // not sent by this run (no connection, the outbox not to be had)
  // Every package for this exchange is on it; packages made for another
  // exchange wait in the outbox for a run configured for that one.
  otherExchange,
};

// Whether the outbox needs a run that reaches the exchange: packages of
// earlier runs wait in it, an earlier version's outbox waits to be taken over,
// or a stopped run left side files in it.
bool outboxNeedsUpload(const OutboxPlace& place);

// What a run hands the upload.
struct UploadRequest {
  const DirectiveList* list = nullptr;  // taken as a new package; nullptr: none
  bool keepCopy = false;                // /n: a delivered package stays in the current directory
  OutboxPlace place;                    // the outbox, and the exchange packages are made for
};

// Takes the list into the outbox as a new package, after every package there:
// done before the session opens, so that nothing the exchange does can lose
// it. delivered when it waits there, notCreated (said on the console) when not.
UploadResult takeDirectives(const DirectiveList& list, const OutboxPlace& place);

// Names on the console each package of this exchange that waits in the outbox.
void reportWaiting(const OutboxPlace& place);

// Sends what waits in the outbox for this exchange, oldest first; with a list
// it first takes the list into the outbox (takeDirectives), sent after them.
// A package leaves the outbox only once the exchange shows it under its final
// name; a package made for another exchange stays. The packages an earlier
// version left in the working folder are first taken over as this exchange's.
// Every outcome is reported on the console. The exchange is asked only when
// something is to be sent; its task directory is entered first.
UploadResult uploadDirectives(Exchange& exchange, const UploadRequest& request);

// The console text that tells a failure of uploadDirectives; no line end.
std::string uploadFailureText(UploadResult result);

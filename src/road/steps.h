// The steps of the road (road/road.h), shared by its files: one run's road
// over the exchange's files and the journal that guards each step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "road/journal.h"
#include "road/road.h"

namespace roadsteps {

struct Road {
  Exchange& exchange;
  const DownloadSettings& settings;
  Journal& journal;
  FilesTally& tally;
  char mode;
  bool halted = false;  // appends could not be taken back: no more this run
};

// Files taken together: their journal records share one sync per step, their
// day files one sync in all, and the checks around their deletions one
// listing before and one after.

std::string localPathOf(const Road& road, const std::string& name);
void reportJournalFailure(Road& road);
// Commits the batch; one that cannot be written stops the road (the next
// run finishes from what the journal does hold).
bool commitBatch(Road& road, JournalBatch& batch);
void removeStaleSideFiles(const std::string& directory, const std::string& name);

// The file the exchange shows now is the one that was converted.
bool sameFile(const JournalEntry& entry, const RemoteFileInfo& info);

// Damaged files (road/damaged.cpp).
std::string keptCopyOf(const Road& road, const std::string& name);
void reportKeptDamaged(const std::string& name, const std::string& kept);
void keepDamaged(Road& road, JournalEntry& entry, const std::string& localPath,
                 const std::string& stamp);
bool keptDamagedAlready(const Road& road, const FtpEntry& listed);
void forgetDamaged(const Road& road, const std::string& name);

// Conversion: fetched -> appending -> durable (or undone, or kept as damaged).
enum class Converted { durable, undone, kept, halted };
int32_t unpackLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath,
                        const std::string& stamp);
void announceParsing(const std::string& localPath);
Converted convertUnpacked(Road& road, JournalEntry& entry, const std::string& localPath,
                          const std::string& stamp);
Converted convertLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath);

// Deletion on the exchange: durable -> remote-gone.
enum class RemoteOutcome { none, gone, notAsked, refused, stayed, replaced };

struct RemoteDeletion {
  RemoteOutcome outcome = RemoteOutcome::none;
  FtpError error;     // notAsked: why the exchange could not be asked
  uint64_t size = 0;  // replaced: the replacement's size
};

bool reportRemoteDeletion(Road& road, const std::string& name, const RemoteDeletion& deletion);
void cannotAsk(const Road& road, RemoteDeletion& deletion);
bool askDeletion(Road& road, const std::string& name, const RemoteFileInfo& info, bool same,
                 RemoteDeletion& deletion);
bool recordDeletion(Road& road, JournalEntry& entry, const RemoteDeletion& deletion);
bool deleteOnExchange(Road& road, JournalEntry& entry);

// The local end: remote-gone -> local-gone -> finished.
bool deleteLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath);
void giveBack(Road& road, JournalEntry& entry, const std::string& localPath);
void finishLocally(Road& road, JournalEntry& entry, const std::string& localPath, bool remoteDone);

// New files: the listing (road/listing.cpp) cut into groups (road/group.cpp).
void takeListedFiles(Road& road);
void takeGroup(Road& road, const std::vector<const FtpEntry*>& listed);

}  // namespace roadsteps

// The steps of the road (road/road.h), shared by its files: a run's new
// files, the files it resumes and mode l go through the same functions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "calldata/unpack.h"
#include "road/download_settings.h"
#include "road/exchange.h"
#include "road/journal.h"
#include "road/trials.h"

namespace roadsteps {

struct Road {
  Exchange& exchange;
  const DownloadSettings& settings;
  Journal& journal;
  FilesTally& tally;
  char mode;
  Trials& trials;
  bool halted = false;  // a step of recovery failed: no more this run
  // The file being converted, unpacked; its memory serves the next file too.
  CallData callData{};
  // Files this run left on the exchange for the next one, as it said
  // (judgePartial): its listing does not take them again.
  std::set<std::string> leftForNextRun{};
  // Whether the road goes on: nothing more is done once the journal failed.
  bool stopped() const { return halted || journal.failed(); }
};

// Where a file's local copy is (a name of the program's own), and the path
// the console shows for it (the data directory and the file's own name).
std::string copyPathOf(const Road& road, const JournalEntry& entry);
std::string shownPathOf(const Road& road, const std::string& name);
void reportJournalFailure(Road& road);
// Commits the batch; one that cannot be written stops the road (the next
// run finishes from what the journal does hold).
bool commitBatch(Road& road, JournalBatch& batch);

// /n: the copy stays after the exchange deletes its file, so it (and its
// name) is on stable storage before the journal calls its lines durable (which lets the
// deletion go); a copy that cannot be synced counts as a failure.
void syncKeptCopy(Road& road, const JournalEntry& entry);
// Removes a file's local copy and the side files its transfers left; true
// when none is left. A copy that stays is reported, and its entry waits for
// the next run to try again.
bool removeCopy(Road& road, const JournalEntry& entry);
// Removes the copies of the program's own name (and their transfers' side
// files) that no unfinished entry of the journal names: a removal a power
// cut undid after the journal had let go of them. Each is noted in the run
// log; a run that keeps its copies (/n) leaves them.
void removeStrayCopies(Road& road);

// Takes back the appends of every entry a stopped run left between its
// first append and its durable record (of any exchange: the day files are
// this directory's), newest first, with a console line each. False when one
// cannot be: the road stops, and the entry waits for the next run. Where one
// of them would take lines a durable file's records show, none is cut.
bool takeBackInterrupted(Journal& journal, FilesTally& tally);
// Tells the run log where a take-back stopped short of a durable file's lines.
void noteObstacle(const CutBackObstacle& obstacle);

// Damaged files (road/damaged.cpp).
std::string keptCopyOf(const Road& road, const std::string& name);
// Says where a kept file's copy is, and why it was kept.
void reportKeptDamaged(const Road& road, const std::string& name);
// cutShort: the file's data stop short, and it stayed so for a run.
void keepDamaged(Road& road, JournalEntry& entry, const std::string& stamp, bool cutShort = false);
bool keptDamagedAlready(const Road& road, const FtpEntry& listed);
void forgetDamaged(const Road& road, const std::string& name);
// Files whose copies (their entries fetched, nothing appended) unpacked as a
// partial gzip file does: one listing shows whether the exchange changed each
// since it was taken. Changed (or gone): still written, the copy goes and the
// file waits for the next run; no failure. Unchanged: noted, and left on the
// exchange for one more run; unchanged and noted by an earlier run already:
// cut short, kept as damaged (a failure).
void judgePartial(Road& road, const std::vector<JournalEntry*>& entries);

// Conversion: fetched -> appending -> durable (or undone, or kept as damaged).
// partial: the copy unpacked as a partial gzip file does; nothing of it is
// appended, its copy and entry (fetched) wait for judgePartial.
enum class Converted { durable, undone, kept, halted, partial };
// With partial given, a copy that unpacks as a partial gzip file does is left
// as it is (its entry fetched) and partial is set, instead of being kept.
int32_t unpackLocalCopy(Road& road, JournalEntry& entry, const std::string& stamp,
                        bool* partial = nullptr);
void announceParsing(const std::string& shownPath);
bool isDamage(int32_t code);
Converted convertUnpacked(Road& road, JournalEntry& entry, const std::string& stamp);
// Cuts the entry's appends back and records it undone; false (the road
// stopped) when that cannot be done.
bool takeBackAppends(Road& road, JournalEntry& entry);

// A file's lines are durable: a trial of mode v is remembered, or a trial
// converted before is told.
void noteDurable(Road& road, const JournalEntry& entry);

// Deletion on the exchange: durable -> remote-gone (or changed).
//   changed       the file changed since it was taken: not deleted
//   takenByOther  gone before this run's own deletion of a file it took:
//                 another program takes this exchange's files
enum class RemoteOutcome { none, gone, notAsked, refused, stayed, changed, takenByOther };

struct RemoteDeletion {
  RemoteOutcome outcome = RemoteOutcome::none;
  FtpError error;     // notAsked: why the exchange could not be asked
  uint64_t size = 0;  // changed: the size the exchange shows now
};

// A durable file due for deletion on the exchange, and how it went.
struct Deletion {
  JournalEntry* entry;
  RemoteDeletion remote;
  // Taken by this run: gone before its own deletion, someone else took it.
  // (A file of an earlier run may be gone by that run's own deletion.)
  bool takenThisRun = false;
};

// Deletes the files on the exchange, each after a listing showed it still
// the one taken (name, size, date and time) and SIZE, right before its
// DELE, still its size; believes each deletion only when a listing after no
// longer shows it. The files seen gone are recorded remote-gone, the ones
// changed since they were taken changed. One listing before and one after
// for them all.
void deleteOnExchange(Road& road, std::vector<Deletion>& deletions);
// Reports a file's deletion on the exchange; true when the exchange is done
// with (the file converted is no longer there, or changed and left for the
// next run).
bool reportRemoteDeletion(Road& road, const JournalEntry& entry, const RemoteDeletion& deletion);

// The local end: remote-gone -> local-gone -> finished.
bool deleteLocalCopy(Road& road, JournalEntry& entry);
// A conversion taken back (the entry fetched again): the copy removed, and
// the exchange keeps the file for the next listing.
void giveBack(Road& road, JournalEntry& entry);
void finishLocally(Road& road, JournalEntry& entry, bool remoteDone);
// A file changed on the exchange after its conversion: its copy goes (/n:
// takes the file's name), and the entry waits for the name to be taken again.
void leaveChanged(Road& road, const JournalEntry& entry);
// Says what a conversion did with the records converted before under the
// file's name: skipped, or the file was another and converted whole.
void noteConvertedBefore(const JournalEntry& entry, const ConversionResult& result);

// New files: the listing (road/listing.cpp) cut into groups (road/group.cpp).
void takeListedFiles(Road& road);
void takeGroup(Road& road, const std::vector<const FtpEntry*>& listed);

}  // namespace roadsteps

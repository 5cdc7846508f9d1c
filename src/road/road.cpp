#include "road/road.h"

#include <string>
#include <vector>

#include "base/durable_folder.h"
#include "base/log.h"
#include "calldata/unpack.h"
#include "calldata/unpack_stream.h"
#include "platform/files.h"
#include "road/journal.h"
#include "road/steps.h"
#include "util/helpers.h"

namespace roadsteps {

namespace {

// Whether the file's deletion on the exchange is still to come (modes a, e).
bool remoteDue(const JournalEntry& entry) {
  return (entry.mode == 'a' || entry.mode == 'e') && entry.state == RoadState::durable;
}

// From durable on: deleted on the exchange (modes a and e) and locally. A
// run of mode v leaves a file of mode a or e for the next run that may
// delete it; the deletions of several files are asked together.
void finishDurable(Road& road, std::vector<JournalEntry*>& entries) {
  std::vector<Deletion> deletions;
  std::vector<JournalEntry*> done;
  for (JournalEntry* entry : entries) {
    if (!remoteDue(*entry)) {
      done.push_back(entry);
    } else if (road.settings.deleteRemote) {
      deletions.push_back(Deletion{entry, RemoteDeletion()});
    }
  }
  deleteOnExchange(road, deletions);
  // Its lines are durable: a copy kept of it as damaged tells of nothing
  // any more, whichever run finishes it.
  for (JournalEntry* entry : done) {
    if (road.stopped()) return;
    forgetDamaged(road, entry->name);
    finishLocally(road, *entry, true);
  }
  for (Deletion& d : deletions) {
    if (road.stopped()) return;
    forgetDamaged(road, d.entry->name);
    bool remoteDone = reportRemoteDeletion(road, *d.entry, d.remote);
    finishLocally(road, *d.entry, remoteDone);
  }
}

void announceResumed(Road& road, const JournalEntry& entry) {
  logLine("Незавершённая обработка файла '%s'\n", entry.name.c_str());
  ++road.tally.files;
  ++road.tally.found;
}

// A stopped file's copy that may not be converted: removed (the exchange
// still has the file, and the listing takes it again), the entry finished.
void dropCopy(Road& road, JournalEntry& entry) {
  if (removeCopy(road, entry)) road.journal.recordFinished(entry);
}

// From fetched: converted once from the copy the journal knows, then on
// from durable.
void resumeFetched(Road& road, JournalEntry& entry, std::vector<JournalEntry*>& durable) {
  // Mode v's conversion did not finish: nothing binds the file to this copy.
  if (entry.mode == 'v') return dropCopy(road, entry);
  std::string copy = copyPathOf(road, entry);
  if (localPathKind(copy) == PathKind::missing) {
    // Given back, its copy removed: the exchange keeps the file for the listing.
    road.journal.recordFinished(entry);
    return;
  }
  uint32_t crc = 0;
  uint32_t length = 0;
  if (!readGzipTrailer(copy, crc, length) || crc != entry.crc || length != entry.length) {
    // Not the copy that was taken. A former program's copy had the file's
    // own name and may be the operator's (error 80 then); a copy of the
    // program's own name is its own to remove.
    if (entry.copy == entry.name) {
      road.journal.recordFinished(entry);
    } else {
      dropCopy(road, entry);
    }
    return;
  }
  // Its trailer alone does not prove it whole: the copy is not synced before
  // its record (a sync per copy would cost a group of thousands of small
  // files dearly), and a power cut may keep its last page and lose others. One that does not read through to a
  // right CRC-32 and length is not called damaged on that: the exchange still
  // has the file, and the listing takes it again. (One that unpacks as a
  // file still written does goes on to be judged by the exchange.)
  int64_t whole = checkGzipWhole(copy.c_str());
  if (whole < 0 && isDamage(static_cast<int32_t>(whole)) && !isPartialGzipFault(whole)) {
    logNote("Копия файла '%s' из прерванного запуска не цела (код %s): она удалена, файл будет "
            "получен с оборудования заново\n",
            entry.name.c_str(), std::to_string(whole).c_str());
    if (entry.copy == entry.name) {
      road.journal.recordFinished(entry);
    } else {
      dropCopy(road, entry);
    }
    return;
  }
  announceResumed(road, entry);
  switch (convertUnpacked(road, entry, std::string())) {
    case Converted::durable:
      forgetDamaged(road, entry.name);
      durable.push_back(&entry);
      return;
    case Converted::undone:
      giveBack(road, entry);
      return;
    case Converted::partial:
      judgePartial(road, {&entry});
      return;
    case Converted::kept:
    case Converted::halted:
      return;
  }
}

// Takes a file of a stopped run on from the state it stands in (its appends
// taken back already).
void resume(Road& road, JournalEntry& entry, std::vector<JournalEntry*>& durable) {
  switch (entry.state) {
    case RoadState::finished:
    case RoadState::appending:
      return;
    case RoadState::localBegun:
      // Mode l converts its files on every run anyway.
      road.journal.recordFinished(entry);
      return;
    case RoadState::taken:
      // The transfer did not finish.
      dropCopy(road, entry);
      return;
    case RoadState::fetched:
      resumeFetched(road, entry, durable);
      return;
    case RoadState::changed:
      // Changed on the exchange after its conversion: waits for the listing
      // to take the name again. A copy a stopped run left goes.
      leaveChanged(road, entry);
      return;
    case RoadState::durable:
    case RoadState::remoteGone:
    case RoadState::localGone:
      // Mode l's file is the operator's: never deleted.
      if (entry.mode == 'l') {
        road.journal.recordFinished(entry);
        return;
      }
      // A run of mode v leaves a file of mode a or e that is due for
      // deletion on the exchange to a run that deletes.
      if (remoteDue(entry) && !road.settings.deleteRemote) return;
      announceResumed(road, entry);
      durable.push_back(&entry);
      return;
  }
}

// Finishes what earlier runs left unfinished, before anything new is taken.
// Appends a stopped run left half done come out first, of every exchange's
// files (the day files are this directory's); then this exchange's files go
// on from their states. Other exchanges' files wait for their own program.
void recover(Road& road) {
  if (!takeBackInterrupted(road.journal, road.tally)) {
    road.halted = true;
    return;
  }
  std::vector<JournalEntry*> durable;
  int others = 0;
  for (JournalEntry* entry : road.journal.unfinished()) {
    if (road.stopped()) return;
    if (entry->state == RoadState::localBegun || road.journal.ours(*entry)) {
      resume(road, *entry, durable);
    } else {
      ++others;
    }
  }
  if (others > 0) {
    logNote("Журнал: незавершённых файлов другой станции: %d; они оставлены её программе\n",
            others);
  }
  if (!road.stopped()) finishDurable(road, durable);
  if (!road.stopped()) removeStrayCopies(road);
}

}  // namespace

}  // namespace roadsteps

FilesTally takeExchangeFiles(Exchange& exchange, const DownloadSettings& settings) {
  FilesTally tally;
  const std::string& directory = settings.conversion.naming.dataDir;
  if (!folderKeepsWrites(directory)) {
    ++tally.failures;
    return tally;
  }
  Journal journal;
  if (!journal.open(directory, settings.exchange, settings.formerExchange)) {
    logLine("Журнал каталога '%s' недоступен: файлы не получены\n", directory.c_str());
    ++tally.failures;
    return tally;
  }
  Trials trials;
  trials.load(settings.trialsFile, directory, settings.exchange, settings.formerExchange);
  roadsteps::Road road{exchange, settings, journal, tally, settings.mode, trials};
  roadsteps::recover(road);
  if (!road.stopped()) roadsteps::takeListedFiles(road);
  if (!trials.save()) ++tally.failures;
  if (journal.failed()) ++tally.failures;
  if (!journal.compact()) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    ++tally.failures;
  }
  return tally;
}

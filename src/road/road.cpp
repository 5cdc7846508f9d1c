#include "road/road.h"

#include <string>

#include "base/log.h"
#include "calldata/unpack.h"
#include "platform/files.h"
#include "road/journal.h"
#include "road/steps.h"

RoadState roadStateOf(const JournalEntry& entry) {
  if (entry.finished) return RoadState::finished;
  if (entry.mode == 'l') return RoadState::localBegun;
  if (!entry.local) return RoadState::taken;
  if (!entry.durable) return entry.appending ? RoadState::appending : RoadState::fetched;
  if (entry.localGone) return RoadState::localGone;
  if (entry.remoteGone) return RoadState::remoteGone;
  return RoadState::durable;
}

namespace roadsteps {

namespace {

// From durable on: deleted on the exchange (modes a and e) and locally.
void finishDurable(Road& road, JournalEntry& entry, const std::string& localPath) {
  bool remoteDone = entry.mode != 'a' && entry.mode != 'e';
  if (!remoteDone) {
    // A run of mode v leaves a file of mode a or e for the next run that may delete it.
    if (!road.settings.deleteRemote) return;
    remoteDone = entry.remoteGone || deleteOnExchange(road, entry);
  }
  finishLocally(road, entry, localPath, remoteDone);
}

// From fetched: converted once, then on from durable.
void convertAndFinish(Road& road, JournalEntry& entry, const std::string& localPath) {
  switch (convertLocalCopy(road, entry, localPath)) {
    case Converted::durable:
      forgetDamaged(road, entry.name);
      finishDurable(road, entry, localPath);
      return;
    case Converted::undone:
      giveBack(road, entry, localPath);
      return;
    case Converted::kept:
    case Converted::halted:
      return;
  }
}

// A file not yet converted whose copy is dropped: the exchange still has it,
// and the listing takes it once.
void dropCopy(Road& road, JournalEntry& entry, const std::string& localPath) {
  removeStaleSideFiles(road.settings.conversion.naming.dataDir, entry.name);
  deleteFile(localPath);
  road.journal.recordFinished(entry);
}

void announceResumed(Road& road, const JournalEntry& entry) {
  logLine("Незавершённая обработка файла '%s'\n", entry.name.c_str());
  ++road.tally.files;
  ++road.tally.found;
}

// Takes a file of a stopped run on from the state it stands in. Appends of
// a stopped conversion are taken back before (appending is then fetched).
void resume(Road& road, JournalEntry& entry) {
  std::string localPath = localPathOf(road, entry.name);
  switch (roadStateOf(entry)) {
    case RoadState::finished:
      return;
    case RoadState::localBegun:
      // Mode l converts its files on every run anyway.
      road.journal.recordFinished(entry);
      return;
    case RoadState::taken:
      // The transfer did not finish.
      dropCopy(road, entry, localPath);
      return;
    case RoadState::fetched:
    case RoadState::appending: {
      // Mode v's conversion did not finish: nothing binds the file to this copy.
      if (entry.mode == 'v') {
        dropCopy(road, entry, localPath);
        return;
      }
      uint32_t crc = 0;
      uint32_t length = 0;
      if (!readGzipTrailer(localPath, crc, length) || crc != entry.crc || length != entry.length) {
        // Not the copy that was taken: the operator's to judge (error 80).
        road.journal.recordFinished(entry);
        return;
      }
      announceResumed(road, entry);
      convertAndFinish(road, entry, localPath);
      return;
    }
    case RoadState::durable:
    case RoadState::remoteGone:
    case RoadState::localGone:
      announceResumed(road, entry);
      finishDurable(road, entry, localPath);
      return;
  }
}

// Finishes what earlier runs left unfinished, before anything new is taken.
void recover(Road& road) {
  if (!road.journal.takeBackInterrupted()) {
    ++road.tally.failures;
    road.halted = true;
    return;
  }
  for (JournalEntry* entry : road.journal.unfinished()) {
    if (road.halted) return;
    resume(road, *entry);
  }
}

}  // namespace

}  // namespace roadsteps

FilesTally takeExchangeFiles(Exchange& exchange, const DownloadSettings& settings) {
  FilesTally tally;
  const std::string& directory = settings.conversion.naming.dataDir;
  Journal journal;
  if (!journal.open(directory)) {
    logLine("Журнал каталога '%s' недоступен: файлы не получены\n", directory.c_str());
    ++tally.failures;
    return tally;
  }
  roadsteps::Road road{exchange, settings, journal, tally, settings.mode};
  roadsteps::recover(road);
  if (!road.halted) roadsteps::takeListedFiles(road);
  if (!journal.compact()) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    ++tally.failures;
  }
  return tally;
}

#include "road/steps.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_stop.h"
#include "calldata/convert.h"
#include "calldata/unpack.h"
#include "platform/files.h"
#include "util/helpers.h"

namespace roadsteps {

// Removes the side files transfers of killed runs left behind for a name:
// "<name>.<process id>.part".
void removeStaleSideFiles(const std::string& directory, const std::string& name) {
  std::vector<FoundFile> found;
  if (!findFiles(directory, (name + ".*.part").c_str(), found)) return;
  const std::string prefix = name + ".";
  for (const FoundFile& file : found) {
    const std::string& n = file.name;
    if (n.size() <= prefix.size() + 5 || n.compare(0, prefix.size(), prefix) != 0) continue;
    std::string middle = n.substr(prefix.size(), n.size() - prefix.size() - 5);
    if (middle.find_first_not_of("0123456789") != std::string::npos) continue;
    deleteFile(joinPath(directory, n, kPathSeparator));
  }
}

std::string localPathOf(const Road& road, const std::string& name) {
  return joinPath(road.settings.conversion.naming.dataDir, name, kPathSeparator);
}

void reportJournalFailure(Road& road) {
  logLine(" -> Ошибка записи журнала '%s'\n", Journal::kFileName);
  ++road.tally.failures;
}

// Commits the batch; a journal that cannot be written stops
// the road (the next run finishes from what the journal does hold).
bool commitBatch(Road& road, JournalBatch& batch) {
  if (batch.commit()) return true;
  reportJournalFailure(road);
  road.halted = true;
  return false;
}

// The file the exchange shows now is the one that was converted.
bool sameFile(const JournalEntry& entry, const RemoteFileInfo& info) {
  return info.presence == RemoteFileInfo::present && info.size == entry.listedSize &&
         (entry.modified.empty() || info.modified.empty() || info.modified == entry.modified);
}

// What the exchange shows of the file now; false when it cannot be asked.
// The time only where the server gave one when the file was taken.
bool lookAtRemote(Road& road, const JournalEntry& entry, RemoteFileInfo& info, bool askTime) {
  const std::string& name = entry.name;
  if (!road.exchange.fileInfo(name, info, true, askTime && !entry.modified.empty())) return false;
  if (info.presence != RemoteFileInfo::unknown) return true;
  // A server without SIZE: its listing tells.
  FtpListing listing;
  if (!road.exchange.list(listing)) return false;
  info.presence = RemoteFileInfo::absent;
  for (const FtpEntry& e : listing.entries) {
    if (!e.isDirectory && e.name == name) {
      info.presence = RemoteFileInfo::present;
      info.size = e.size;
    }
  }
  return true;
}

// Unpacks the local copy into the call-data buffer; its length, or -1 after
// the failure is reported (the copy then goes to the damaged folder and the
// file stays on the exchange).
int32_t unpackLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath,
                        const std::string& stamp) {
  logLine("Распаковка: '%s'...", localPath.c_str());
  int32_t length = unpackCallDataFile(localPath.c_str());
  if (length < 0) {
    logLine("%s", unpackFailureText(length).c_str());
    ++road.tally.failures;
    keepDamaged(road, entry, localPath, stamp);
    return -1;
  }
  logLine(" -> %d байт\n", length);
  return length;
}

// Opens the console step of a file's conversion, whose outcome the decoder prints.
void announceParsing(const std::string& localPath) {
  logLine("Разбор файла: '%s'...", localPath.c_str());
}

namespace {

// Cuts the file's day files back to the sizes the journal recorded and
// records it undone; when that fails, no more appends are made in this run.
bool takeBackAppends(Road& road, JournalEntry& entry) {
  if (road.journal.cutBack(entry) && road.journal.recordUndone(entry)) return true;
  logLine(
      "Строки файла '%s' не удалось убрать из дневных файлов: обработка остановлена, "
      "её завершит следующий запуск\n",
      entry.name.c_str());
  road.halted = true;
  return false;
}

}  // namespace

// Unpacks and converts the local copy on its own, its lines going to their
// day files as it unpacks; the journal has the day files' sizes before the
// first append and learns when the lines are durable.
Converted convertUnpacked(Road& road, JournalEntry& entry, const std::string& localPath,
                          const std::string& stamp) {
  logLine("Распаковка: '%s'...", localPath.c_str());
  bool journaled = true;
  BeforeAppend beforeAppend = [&](const std::vector<std::string>& dayPaths) {
    journaled = road.journal.recordAppending(entry, dayPaths);
    return journaled;
  };
  UnpackedHook unpacked = [&](int64_t outcome) {
    if (outcome < 0) {
      logLine("%s", unpackFailureText(static_cast<int32_t>(outcome)).c_str());
      return false;
    }
    logLine(" -> %s байт\n", std::to_string(outcome).c_str());
    announceParsing(localPath);
    return true;
  };
  ConversionResult conversion = convertCallDataFile(localPath, false, road.settings.conversion,
                                                    beforeAppend, unpacked);
  bool unpackFailed = conversion.unpacked < 0;
  if (!unpackFailed && conversion.converted == 0 && !conversion.damaged) {
    logLine(" -> Нет записей\n");
  }
  if (conversion.durable && road.journal.recordDurable(entry)) {
    ++road.tally.converted;
    road.tally.calls += conversion.converted;
    testStopPoint("durable");
    return Converted::durable;
  }
  ++road.tally.failures;
  if (unpackFailed || conversion.damaged) {
    // What it appended before the end showed the fault is out of the day
    // files already; the journal learns it before the copy is kept.
    if (entry.appending && !takeBackAppends(road, entry)) return Converted::halted;
    // Calls it may hold could not be read: kept.
    keepDamaged(road, entry, localPath, stamp);
    return Converted::kept;
  }
  if (!journaled || conversion.durable) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
  } else if (!entry.appending && conversion.errors == 0) {
    // Nothing was appended: the content itself failed. Kept, as above. (Lines
    // withheld for lack of memory are no fault of the file: it goes back to
    // the exchange's keeping like any conversion taken back.)
    keepDamaged(road, entry, localPath, stamp);
    return Converted::kept;
  }
  return takeBackAppends(road, entry) ? Converted::undone : Converted::halted;
}

Converted convertLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath) {
  // The listing's stamp is not journaled: the size alone tells the file later.
  return convertUnpacked(road, entry, localPath, std::string());
}

// Reports a file's deletion on the exchange; true when it is done (the file
// converted is no longer there).
bool reportRemoteDeletion(Road& road, const std::string& name, const RemoteDeletion& deletion) {
  logLine("Удаление файла на FTP: '%s'...", name.c_str());
  switch (deletion.outcome) {
    case RemoteOutcome::gone:
      logLine(" -> Ок\n");
      testStopPoint("remote-gone");
      return true;
    case RemoteOutcome::replaced:
      logLine(" -> Ошибка\n");
      logLine("Файл '%s' на оборудовании заменён другим (%s байт): он не удалён и будет получен\n",
              name.c_str(), std::to_string(deletion.size).c_str());
      return true;
    case RemoteOutcome::notAsked:
      road.exchange.reportError(deletion.error);
      break;
    case RemoteOutcome::stayed:
      logLine(" -> Ошибка\n");
      logLine("Файл '%s' остался на оборудовании, хотя сервер подтвердил удаление\n", name.c_str());
      break;
    default:
      logLine(" -> Ошибка\n");
      break;
  }
  ++road.tally.failures;
  return false;
}

void cannotAsk(const Road& road, RemoteDeletion& deletion) {
  deletion.outcome = RemoteOutcome::notAsked;
  deletion.error = road.exchange.lastError();
}

// From what the exchange shows now (same: the file converted, by what was
// noted when it was taken), asks for the deletion where it is due: true when
// DELE was answered, the deletion then still to be seen; otherwise deletion
// tells the outcome.
bool askDeletion(Road& road, const std::string& name, const RemoteFileInfo& info, bool same,
                 RemoteDeletion& deletion) {
  if (info.presence != RemoteFileInfo::present) {
    deletion.outcome = RemoteOutcome::gone;
  } else if (!same) {
    deletion.outcome = RemoteOutcome::replaced;
    deletion.size = info.size;
  } else if (!road.exchange.remove(name)) {
    deletion.outcome = RemoteOutcome::refused;
  } else {
    testStopPoint("deleted");
    return true;
  }
  return false;
}

// Deletes the converted file on the exchange, after checking it is still
// the one converted, and believes the deletion only when seen.
RemoteDeletion deleteOnExchangeAlone(Road& road, JournalEntry& entry) {
  RemoteDeletion deletion;
  RemoteFileInfo info;
  if (!lookAtRemote(road, entry, info, true)) {
    cannotAsk(road, deletion);
  } else if (askDeletion(road, entry.name, info, sameFile(entry, info), deletion)) {
    if (!lookAtRemote(road, entry, info, false)) {
      cannotAsk(road, deletion);
    } else {
      deletion.outcome = sameFile(entry, info) ? RemoteOutcome::stayed : RemoteOutcome::gone;
    }
  }
  return deletion;
}

// A file whose deletion is done is recorded so; false when the record fails.
bool recordDeletion(Road& road, JournalEntry& entry, const RemoteDeletion& deletion) {
  if (deletion.outcome != RemoteOutcome::gone && deletion.outcome != RemoteOutcome::replaced) {
    return true;
  }
  return road.journal.recordRemoteGone(entry);  // durable -> remote-gone
}

bool deleteOnExchange(Road& road, JournalEntry& entry) {
  RemoteDeletion deletion = deleteOnExchangeAlone(road, entry);
  if (!recordDeletion(road, entry, deletion)) {
    logLine("Удаление файла на FTP: '%s'...", entry.name.c_str());
    reportJournalFailure(road);
    return false;
  }
  return reportRemoteDeletion(road, entry.name, deletion);
}

bool deleteLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath) {
  logLine("Удаление локального файла: '%s'...", localPath.c_str());
  bool deleted = deleteFile(localPath);
  int error = deleted ? 0 : lastSystemError();
  if (!deleted && pathExists(localPath)) {
    logLine(" -> Ошибка\n");
    logNote("Причина: %s\n", systemErrorText(error).c_str());
    ++road.tally.failures;
    return false;
  }
  logLine(" -> Ок\n");
  if (!road.journal.recordLocalGone(entry)) {  // -> local-gone
    reportJournalFailure(road);
    return false;
  }
  testStopPoint("removed");
  return true;
}

// A conversion taken back: the lines are out again and the exchange keeps the
// file. Without the local copy (even under /n) the next run takes it and
// converts it once.
void giveBack(Road& road, JournalEntry& entry, const std::string& localPath) {
  logLine("Файл '%s' оставлен на оборудовании для следующего запуска\n", entry.name.c_str());
  if (deleteLocalCopy(road, entry, localPath)) road.journal.recordFinished(entry);
}

// The local end of a converted file's road: its local copy deleted unless /n,
// and the file finished when the exchange is done with too.
void finishLocally(Road& road, JournalEntry& entry, const std::string& localPath, bool remoteDone) {
  bool localDone = entry.localGone || !road.settings.deleteLocal;
  if (!localDone) localDone = deleteLocalCopy(road, entry, localPath);
  if (remoteDone && localDone) road.journal.recordFinished(entry);
}

}  // namespace roadsteps

#include "road/steps.h"

#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_stop.h"
#include "calldata/convert.h"
#include "calldata/unpack.h"
#include "platform/durable_append.h"
#include "platform/files.h"
#include "util/helpers.h"

namespace roadsteps {

namespace {

// Removes the side files transfers of killed runs left behind for a copy:
// "<copy>.<process id>.part"; false when one stays.
bool removeStaleSideFiles(const std::string& directory, const std::string& copy) {
  std::vector<FoundFile> found;
  if (!findFiles(directory, (copy + ".*.part").c_str(), found)) return false;
  const std::string prefix = copy + ".";
  bool allGone = true;
  for (const FoundFile& file : found) {
    const std::string& n = file.name;
    if (n.size() <= prefix.size() + 5 || n.compare(0, prefix.size(), prefix) != 0) continue;
    std::string middle = n.substr(prefix.size(), n.size() - prefix.size() - 5);
    if (middle.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string path = joinPath(directory, n, kPathSeparator);
    deleteFile(path);
    if (localPathKind(path) != PathKind::missing) allGone = false;
  }
  return allGone;
}

const std::string& dataDirOf(const Road& road) { return road.settings.conversion.naming.dataDir; }

}  // namespace

std::string copyPathOf(const Road& road, const JournalEntry& entry) {
  return joinPath(dataDirOf(road), entry.copy, kPathSeparator);
}

std::string shownPathOf(const Road& road, const std::string& name) {
  return joinPath(dataDirOf(road), name, kPathSeparator);
}

void reportJournalFailure(Road& road) {
  logLine(" -> Ошибка записи журнала '%s'\n", Journal::kFileName);
  ++road.tally.failures;
}

// Commits the batch; a journal that cannot be written stops
// the road (the next run finishes from what the journal does hold).
bool commitBatch(Road& road, JournalBatch& batch) {
  if (batch.commit()) return true;
  logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
  ++road.tally.failures;
  road.halted = true;
  return false;
}

void syncKeptCopy(Road& road, const JournalEntry& entry) {
  if (road.settings.deleteLocal) return;
  std::string path = copyPathOf(road, entry);
  if (fileappend::sync(path) && syncDirectory(dataDirOf(road))) return;
  logNote("Копия файла '%s' не записана на диск: %s\n", entry.name.c_str(),
          systemErrorText(lastSystemError()).c_str());
  ++road.tally.failures;
}

bool removeCopy(Road& road, const JournalEntry& entry) {
  bool sidesGone = removeStaleSideFiles(dataDirOf(road), entry.copy);
  std::string path = copyPathOf(road, entry);
  // Looked at again: a system may report a removal it did not make.
  int error = deleteFile(path) ? 0 : lastSystemError();
  if (localPathKind(path) == PathKind::missing && sidesGone) return true;
  logLine("Удаление локального файла: '%s'...", shownPathOf(road, entry.name).c_str());
  logLine(" -> Ошибка\n");
  logNote("Причина: %s\n", systemErrorText(error).c_str());
  logNote("Копия '%s' не удалена: её удалит следующий запуск\n", path.c_str());
  ++road.tally.failures;
  return false;
}

namespace {

// ".vk4820-<16 hex digits>.copy", the name of an entry's copy, and what its
// transfers leave beside it: "<copy>.<process id>.part".
bool isProgramCopyName(const std::string& name) {
  const std::string head = ".vk4820-";
  const std::string tail = ".copy";
  const size_t idLength = 16;
  size_t copyLength = head.size() + idLength + tail.size();
  if (name.size() < copyLength || name.compare(0, head.size(), head) != 0 ||
      name.compare(head.size() + idLength, tail.size(), tail) != 0) {
    return false;
  }
  std::string id = name.substr(head.size(), idLength);
  if (id.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  if (name.size() == copyLength) return true;
  const std::string part = ".part";
  if (name.size() <= copyLength + 1 + part.size() || name[copyLength] != '.' ||
      name.compare(name.size() - part.size(), part.size(), part) != 0) {
    return false;
  }
  std::string pid = name.substr(copyLength + 1, name.size() - copyLength - 1 - part.size());
  return pid.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

void removeStrayCopies(Road& road) {
  if (!road.settings.deleteLocal) return;
  std::vector<FoundFile> found;
  if (!findFiles(dataDirOf(road), ".vk4820-*.copy*", found)) return;
  std::set<std::string> named;
  for (const JournalEntry* entry : road.journal.unfinished()) named.insert(entry->copy);
  bool removed = false;
  for (const FoundFile& file : found) {
    if (!isProgramCopyName(file.name)) continue;
    const size_t copyLength = file.name.find(".copy") + 5;
    if (named.count(file.name.substr(0, copyLength)) != 0) continue;
    std::string path = joinPath(dataDirOf(road), file.name, kPathSeparator);
    if (localPathKind(path) != PathKind::regularFile) continue;
    int error = deleteFile(path) ? 0 : lastSystemError();
    if (localPathKind(path) == PathKind::missing) {
      logNote("Копия '%s' прерванного запуска не названа в журнале: удалена\n", path.c_str());
      removed = true;
    } else {
      logNote("Копия '%s' прерванного запуска не названа в журнале и не удалена: %s\n",
              path.c_str(), systemErrorText(error).c_str());
    }
  }
  if (removed) syncDirectory(dataDirOf(road));
}

void noteObstacle(const CutBackObstacle& obstacle) {
  logNote(
      "Дневной файл '%s': срез до %s байт убрал бы строки файла '%s', записанные надёжно "
      "с %s байта; где они кончаются, журнал не говорит\n",
      shownText(obstacle.dayFile).c_str(), std::to_string(obstacle.cut).c_str(),
      shownText(obstacle.durableFile).c_str(), std::to_string(obstacle.start).c_str());
}

bool takeBackInterrupted(Journal& journal, FilesTally& tally) {
  std::vector<JournalEntry*> entries = journal.unfinished();
  // Nothing is cut where one of them would take a durable file's lines:
  // the day files stay as they are for the operator.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    JournalEntry& entry = **it;
    CutBackObstacle obstacle;
    if (entry.state != RoadState::appending || !journal.durableLinesInWay(entry, obstacle)) {
      continue;
    }
    logLine(
        "Строки файла '%s' из прерванного запуска не убраны: в дневном файле '%s' их не "
        "отделить от надёжно записанных строк файла '%s'; обработка остановлена\n",
        shownText(entry.name).c_str(), shownText(obstacle.dayFile).c_str(),
        shownText(obstacle.durableFile).c_str());
    noteObstacle(obstacle);
    ++tally.failures;
    return false;
  }
  // The newest first: each one's day files then end where its appends did.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    JournalEntry& entry = **it;
    if (entry.state != RoadState::appending) continue;
    const std::string shown = shownText(entry.name);
    CutBack cut = journal.cutBack(entry);
    if (cut == CutBack::done && journal.recordUndone(entry)) {
      logLine("Строки файла '%s' из прерванного запуска убраны из дневных файлов\n", shown.c_str());
      continue;
    }
    if (cut == CutBack::laterLines) {
      logLine(
          "Строки файла '%s' из прерванного запуска не убраны: в дневном файле за ними "
          "записаны другие строки; обработка остановлена\n",
          shown.c_str());
    } else {
      logLine(
          "Строки файла '%s' из прерванного запуска не удалось убрать из дневных файлов: "
          "обработка остановлена\n",
          shown.c_str());
    }
    ++tally.failures;
    return false;
  }
  return true;
}

// Unpacks the local copy into road.callData; its length, or -1 after
// the failure is reported (the copy then goes to the damaged folder and the
// file stays on the exchange; with partial given, a copy that unpacks as a
// partial file does stays as it is, for judgePartial).
int32_t unpackLocalCopy(Road& road, JournalEntry& entry, const std::string& stamp, bool* partial) {
  logLine("Распаковка: '%s'...", shownPathOf(road, entry.name).c_str());
  int32_t length = unpackCallDataFile(copyPathOf(road, entry).c_str(), road.callData);
  if (length < 0) {
    logLine("%s", unpackFailureText(length).c_str());
    if (partial != nullptr && isPartialGzipFault(length)) {
      *partial = true;
      return -1;
    }
    ++road.tally.failures;
    if (isDamage(length)) {
      keepDamaged(road, entry, stamp);
    } else {
      giveBack(road, entry);  // the copy could not be read: no fault of the file
    }
    return -1;
  }
  logLine(" -> %d байт\n", length);
  return length;
}

// Whether an unpacking's failure tells a fault of the file itself, not of
// reading its copy or of memory.
bool isDamage(int32_t code) {
  return code != kUnpackOpenFailed && code != kUnpackReadError && code != kUnpackNoMemory &&
         code != kUnpackZlibNoMemory;
}

// Opens the console step of a file's conversion, whose outcome the decoder prints.
void announceParsing(const std::string& shownPath) {
  logLine("Разбор файла: '%s'...", shownPath.c_str());
}

bool takeBackAppends(Road& road, JournalEntry& entry) {
  CutBackObstacle obstacle;
  CutBack cut = road.journal.cutBack(entry, &obstacle);
  if (cut == CutBack::done && road.journal.recordUndone(entry)) return true;
  if (cut == CutBack::durableLines) {
    logLine(
        "Строки файла '%s' не убраны из дневных файлов: в дневном файле '%s' их не отделить "
        "от надёжно записанных строк файла '%s'; обработка остановлена\n",
        shownText(entry.name).c_str(), shownText(obstacle.dayFile).c_str(),
        shownText(obstacle.durableFile).c_str());
    noteObstacle(obstacle);
  } else if (cut == CutBack::laterLines) {
    logLine(
        "Строки файла '%s' не убраны из дневных файлов: за ними записаны другие строки; "
        "обработка остановлена\n",
        shownText(entry.name).c_str());
  } else {
    logLine(
        "Строки файла '%s' не удалось убрать из дневных файлов: обработка остановлена, "
        "её завершит следующий запуск\n",
        shownText(entry.name).c_str());
  }
  road.halted = true;
  return false;
}

// Unpacks and converts the local copy on its own, its lines going to their
// day files as it unpacks; the journal has the day files' sizes before the
// first append and learns when the lines are durable.
Converted convertUnpacked(Road& road, JournalEntry& entry, const std::string& stamp) {
  const std::string shown = shownPathOf(road, entry.name);
  logLine("Распаковка: '%s'...", shown.c_str());
  bool journaled = true;
  BeforeAppend beforeAppend = [&](const std::vector<DayAppend>& appends) {
    journaled = road.journal.recordAppending(entry, appends);
    return journaled;
  };
  UnpackedHook unpacked = [&](int64_t outcome) {
    if (outcome < 0) {
      logLine("%s", unpackFailureText(static_cast<int32_t>(outcome)).c_str());
      return false;
    }
    logLine(" -> %s байт\n", std::to_string(outcome).c_str());
    announceParsing(shown);
    return true;
  };
  ConversionResult conversion =
      convertCallDataFile(copyPathOf(road, entry), false, road.settings.conversion, beforeAppend,
                          unpacked, entry.before);
  bool unpackFailed = conversion.unpacked < 0;
  if (!unpackFailed && conversion.converted == 0 && !conversion.damaged) {
    logLine(" -> Нет записей\n");
  }
  if (conversion.durable) noteConvertedBefore(entry, conversion);
  if (conversion.durable) syncKeptCopy(road, entry);
  if (conversion.durable && road.journal.recordDurable(entry, convertedOf(conversion, entry.crc))) {
    ++road.tally.converted;
    road.tally.calls += conversion.converted;
    noteDurable(road, entry);
    testStopPoint("durable");
    return Converted::durable;
  }
  if (unpackFailed && isPartialGzipFault(conversion.unpacked) && !road.journal.failed()) {
    // Perhaps still written on the exchange: what it appended comes out,
    // and the caller asks the exchange.
    if (entry.state == RoadState::appending && !takeBackAppends(road, entry)) {
      ++road.tally.failures;
      return Converted::halted;
    }
    return Converted::partial;
  }
  ++road.tally.failures;
  if (road.journal.failed()) {
    // What the journal holds stands: the next run goes on from it.
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    return Converted::halted;
  }
  if (unpackFailed && !isDamage(static_cast<int32_t>(conversion.unpacked))) {
    // The copy could not be read (or memory ran out): no fault of the file.
    // Its appends come out, and the exchange keeps it for the next run.
    if (entry.state != RoadState::appending) return Converted::undone;
    return takeBackAppends(road, entry) ? Converted::undone : Converted::halted;
  }
  if (unpackFailed || conversion.damaged) {
    // What it appended before the end showed the fault is out of the day
    // files already; the journal learns it before the copy is kept.
    if (entry.state == RoadState::appending && !takeBackAppends(road, entry)) {
      return Converted::halted;
    }
    // Calls it may hold could not be read: kept.
    keepDamaged(road, entry, stamp);
    return Converted::kept;
  }
  if (!journaled) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
  } else if (entry.state != RoadState::appending && conversion.errors == 0) {
    // Nothing was appended: the content itself failed. Kept, as above. (Lines
    // withheld for lack of memory are no fault of the file: it goes back to
    // the exchange's keeping like any conversion taken back.)
    keepDamaged(road, entry, stamp);
    return Converted::kept;
  }
  if (entry.state != RoadState::appending) return Converted::undone;
  return takeBackAppends(road, entry) ? Converted::undone : Converted::halted;
}

void noteDurable(Road& road, const JournalEntry& entry) {
  if (road.mode == 'v') {
    road.trials.noteConverted(entry);
  } else {
    road.trials.checkConverted(entry);
  }
}

bool deleteLocalCopy(Road& road, JournalEntry& entry) {
  logLine("Удаление локального файла: '%s'...", shownPathOf(road, entry.name).c_str());
  std::string path = copyPathOf(road, entry);
  bool deleted = deleteFile(path);
  int error = deleted ? 0 : lastSystemError();
  if (localPathKind(path) != PathKind::missing) {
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
// converts it once; a copy that cannot be removed waits for the next run,
// which converts it.
void giveBack(Road& road, JournalEntry& entry) {
  logLine("Файл '%s' оставлен на оборудовании для следующего запуска\n", entry.name.c_str());
  if (removeCopy(road, entry)) road.journal.recordFinished(entry);
}

namespace {

// /n: the copy the run kept takes the file's own name, where that is free
// and a plain file may be called so; otherwise it keeps the program's name.
void keepCopyUnderItsName(Road& road, const JournalEntry& entry) {
  std::string path = copyPathOf(road, entry);
  std::string named = shownPathOf(road, entry.name);
  if (entry.copy == entry.name || localPathKind(path) != PathKind::regularFile) return;
  // The copy is on stable storage since its lines are (syncKeptCopy); its
  // new name is, before the journal forgets the copy: a copy under the
  // program's name that no entry names is removed as a leftover.
  if (!renameWithoutReplacing(path, named)) {
    logNote("Копия файла '%s' оставлена под именем '%s'\n", entry.name.c_str(), path.c_str());
  } else if (!syncDirectory(dataDirOf(road))) {
    logNote("Каталог '%s' не записан на диск после переименования копии файла '%s'\n",
            dataDirOf(road).c_str(), entry.name.c_str());
  }
}

}  // namespace

// The local end of a converted file's road: its local copy deleted unless /n,
// and the file finished when the exchange is done with too. While the
// exchange's deletion is still due, the copy is deleted without a record:
// the next run deletes what is gone again at no cost.
void finishLocally(Road& road, JournalEntry& entry, bool remoteDone) {
  if (entry.state == RoadState::changed) return leaveChanged(road, entry);
  if (!remoteDone) {
    if (road.settings.deleteLocal) {
      logLine("Удаление локального файла: '%s'...", shownPathOf(road, entry.name).c_str());
      std::string path = copyPathOf(road, entry);
      deleteFile(path);
      bool gone = localPathKind(path) == PathKind::missing;
      logLine(gone ? " -> Ок\n" : " -> Ошибка\n");
      if (!gone) ++road.tally.failures;
    }
    return;
  }
  bool localDone = entry.state == RoadState::localGone;
  if (!localDone && !road.settings.deleteLocal) {
    keepCopyUnderItsName(road, entry);
    localDone = true;
  }
  if (!localDone) localDone = deleteLocalCopy(road, entry);
  if (localDone) road.journal.recordFinished(entry);
}

void leaveChanged(Road& road, const JournalEntry& entry) {
  if (road.settings.deleteLocal) {
    removeCopy(road, entry);  // one that stays is reported; the next run tries again
  } else {
    keepCopyUnderItsName(road, entry);
  }
}

void noteConvertedBefore(const JournalEntry& entry, const ConversionResult& result) {
  if (result.skipped > 0) {
    logLine("Файл '%s' дописан на оборудовании: первые %s записей получены прежде и пропущены\n",
            entry.name.c_str(), std::to_string(result.skipped).c_str());
  } else if (result.otherFile) {
    logLine("Файл '%s' не продолжает полученный прежде под этим именем: он разобран целиком\n",
            entry.name.c_str());
  }
}

}  // namespace roadsteps

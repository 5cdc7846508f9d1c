#include "road/local_directory.h"

#include <string>
#include <vector>

#include "base/durable_folder.h"
#include "base/log.h"
#include "calldata/convert.h"
#include "calldata/unpack.h"
#include "platform/files.h"
#include "road/journal.h"
#include "road/road.h"
#include "road/steps.h"
#include "util/helpers.h"
#include "util/names.h"

namespace {

// What a stopped mode-l run left: its appends cut back (every exchange's
// interrupted appends come out first), and its entries finished, since this
// mode converts its files again on every run. Files of the exchange wait for
// a run of theirs. False when the road must stop.
bool recoverLocal(Journal& journal, FilesTally& tally) {
  if (!roadsteps::takeBackInterrupted(journal, tally)) return false;
  for (JournalEntry* entry : journal.unfinished()) {
    if (entry->state == RoadState::localBegun && !journal.recordFinished(*entry)) return false;
  }
  return true;
}

// The end of one file's conversion in the journal: its entry finished once
// its lines are durable, or once what it appended is cut back. False when
// that cannot be: the entry stays for the next run, and the road stops.
bool settle(Journal& journal, JournalEntry* entry, const ConversionResult& result,
            const std::string& name) {
  if (entry == nullptr) return !journal.failed() || journal.neverCreated();
  if (!result.durable && entry->state == RoadState::appending) {
    CutBackObstacle obstacle;
    CutBack cut = journal.cutBack(*entry, &obstacle);
    if (cut != CutBack::done) {
      logLine("Строки файла '%s' не удалось убрать из дневных файлов: обработка остановлена\n",
              shownText(name).c_str());
      if (cut == CutBack::durableLines) roadsteps::noteObstacle(obstacle);
      return false;
    }
  }
  if (journal.recordFinished(*entry)) return true;
  logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
  return false;
}

// Converts one file of the directory, its lines going to their day files as
// it unpacks; false when the road must stop (its journal entry could not be
// settled).
bool convertLocalFile(const ConversionSettings& settings, Journal& journal, const FoundFile& entry,
                      FilesTally& tally) {
  const std::string& directory = settings.naming.dataDir;
  std::string path = joinPath(directory, entry.name, kPathSeparator);
  // Names are shown without their control characters.
  const std::string shownPath = shownText(path);
  logLine("Обнаружен файл: '%s'...", shownText(entry.name).c_str());
  ++tally.files;
  ++tally.found;
  logLine(" -> %s байт\n", std::to_string(entry.size).c_str());
  logLine("Распаковка: '%s'...", shownPath.c_str());
  // A link to a file is read like the file; a pipe or a device is never
  // waited on, also when it took a file's place after the search. The
  // lines go to their day files as the file unpacks.
  // Where no journal can be made at all (a read-only directory) no day
  // file can be either: the appends then go on unguarded and fail on
  // their own.
  JournalEntry* journaled = nullptr;
  bool begun = false;
  BeforeAppend beforeAppend = [&](const std::vector<DayAppend>& appends) {
    if (!begun) {
      journaled = journal.beginLocalFile(entry.name);
      begun = true;
    }
    if (journaled == nullptr) return journal.neverCreated();
    return journal.recordAppending(*journaled, appends);
  };
  UnpackedHook unpacked = [&](int64_t length) {
    if (length == kUnpackNotRegular) {
      logLine(" -> Файл пропущен: это не обычный файл\n");
      return false;
    }
    if (length <= 0) {
      logLine(" -> Ошибка %s\n", std::to_string(length).c_str());
      // The console keeps the bare code; the run log says what it means,
      // in the words the exchange modes print.
      if (length < 0) {
        std::string text = unpackFailureText(static_cast<int32_t>(length));
        logNote("Причина:%s", text.substr(std::string(" ->").size()).c_str());
      }
      return false;
    }
    logLine(" -> %s байт\n", std::to_string(length).c_str());
    logLine("Разбор файла: '%s'...", shownPath.c_str());
    return true;
  };
  ConversionResult result = convertCallDataFile(path, true, settings, beforeAppend, unpacked);
  bool parsed = result.unpacked > 0;
  if (parsed && result.converted == 0 && !result.damaged) logLine(" -> Нет записей\n");
  bool settled = settle(journal, journaled, result, entry.name);
  if (!settled) ++tally.failures;
  if (!result.durable) {
    ++tally.failures;
  } else if (settled) {
    ++tally.converted;
    tally.calls += result.converted;
  }
  return settled;
}

}  // namespace

FilesTally processLocalDirectory(const ConversionSettings& settings, const std::string& exchange,
                                 const std::string& former) {
  const std::string& directory = settings.naming.dataDir;
  logLine("Обработка локального каталога '%s'.\n", directory.c_str());
  FilesTally tally;
  if (!folderKeepsWrites(directory)) {
    ++tally.failures;
    return tally;
  }
  Journal journal;
  bool halted = !journal.open(directory, exchange, former) || !recoverLocal(journal, tally);
  if (halted) ++tally.failures;

  logLine("Получение списка файлов...");
  std::vector<FoundFile> found;
  bool searched = findFiles(directory, "*.dat", found);
  logLine(" -> Ок\n");
  if (!searched || found.empty()) {
    logLine("Файлы ВИРС не обнаружены.\n");
    journal.compact();
    return tally;
  }

  for (const FoundFile& entry : found) {
    if (halted) break;
    if (entry.name.empty() || isHiddenFileName(entry.name)) continue;
    halted = !convertLocalFile(settings, journal, entry, tally);
  }
  if (journal.failed() && !journal.neverCreated()) ++tally.failures;
  if (!journal.compact()) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    ++tally.failures;
  }
  return tally;
}

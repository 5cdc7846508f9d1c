#include "road/local_directory.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "calldata/convert.h"
#include "calldata/unpack.h"
#include "platform/files.h"
#include "road/journal.h"
#include "road/road.h"
#include "util/helpers.h"

FilesTally processLocalDirectory(const ConversionSettings& settings) {
  const std::string& directory = settings.naming.dataDir;
  logLine("Обработка локального каталога '%s'.\n", directory.c_str());
  FilesTally tally;
  // Appends a stopped run left half done come out first; the files are
  // converted again below, as on every run of this mode.
  Journal journal;
  bool halted = !journal.open(directory) || !journal.takeBackInterrupted();
  // Only this mode's own entries: files of the exchange wait for a run of theirs.
  for (JournalEntry* entry : journal.unfinished()) {
    if (roadStateOf(*entry) == RoadState::localBegun) journal.recordFinished(*entry);
  }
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
    if (entry.name.empty() || entry.name[0] == '.') continue;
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
    // Where no journal can be written (a read-only directory) no day file
    // can be either: the appends then go on unguarded and fail on their own.
    JournalEntry* journaled = nullptr;
    bool begun = false;
    BeforeAppend beforeAppend = [&](const std::vector<std::string>& dayPaths) {
      if (!begun) {
        journaled = journal.beginLocalFile(entry.name);
        begun = true;
      }
      return journaled == nullptr || journal.recordAppending(*journaled, dayPaths);
    };
    UnpackedHook unpacked = [&](int64_t length) {
      if (length == kUnpackNotRegular) {
        logLine(" -> Файл пропущен: это не обычный файл\n");
        return false;
      }
      if (length <= 0) {
        logLine(" -> Ошибка %s\n", std::to_string(length).c_str());
        return false;
      }
      logLine(" -> %s байт\n", std::to_string(length).c_str());
      logLine("Разбор файла: '%s'...", shownPath.c_str());
      return true;
    };
    ConversionResult result = convertCallDataFile(path, true, settings, beforeAppend, unpacked);
    bool parsed = result.unpacked > 0;
    if (parsed && result.converted == 0 && !result.damaged) logLine(" -> Нет записей\n");
    if (journaled == nullptr) {
      // nothing to record
    } else if (!result.durable &&
               (!journal.cutBack(*journaled) || !journal.recordUndone(*journaled))) {
      logLine("Строки файла '%s' не удалось убрать из дневных файлов: обработка остановлена\n",
              shownText(entry.name).c_str());
      halted = true;
    } else {
      journal.recordFinished(*journaled);
    }
    if (!result.durable) {
      ++tally.failures;
    } else {
      ++tally.converted;
      tally.calls += result.converted;
    }
  }
  if (!journal.compact()) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    ++tally.failures;
  }
  return tally;
}

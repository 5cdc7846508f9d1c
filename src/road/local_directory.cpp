#include "road/local_directory.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "calldata/convert.h"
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
    logLine(" -> %d байт\n", static_cast<int32_t>(entry.sizeLow));
    logLine("Распаковка: '%s'...", shownPath.c_str());
    // A link to a file is read like the file; a pipe or a device is never
    // waited on, also when it took a file's place after the search.
    int32_t length = unpackCallDataFile(path.c_str(), true);
    if (length == kUnpackNotRegular) {
      logLine(" -> Файл пропущен: это не обычный файл\n");
      ++tally.failures;
    } else if (length > 0) {
      logLine(" -> %d байт\n", length);
      logLine("Разбор файла: '%s'...", shownPath.c_str());
      // Where no journal can be written (a read-only directory) no day file
      // can be either: the appends then go on unguarded and fail on their own.
      JournalEntry* journaled = journal.beginLocalFile(entry.name);
      BeforeAppend beforeAppend = [&](const std::vector<std::string>& dayPaths) {
        return journaled == nullptr || journal.recordAppending(*journaled, dayPaths);
      };
      ConversionResult result =
          convertCallData(callDataBuffer(), static_cast<uint32_t>(length), settings, beforeAppend);
      if (result.converted == 0 && !result.damaged) logLine(" -> Нет записей\n");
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
    } else {
      logLine(" -> Ошибка %d\n", length);
      ++tally.failures;
    }
  }
  if (!journal.compact()) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    ++tally.failures;
  }
  return tally;
}

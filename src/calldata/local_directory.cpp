/*
 * Unpacks and converts the "*.dat" files of the data directory one after another, logging each
 * step and counting files and failures. unpackCallDataFile leaves its content in the buffer that
 * callDataBuffer() returns, so a file must be converted before the next is unpacked. A file that
 * fails is counted and the loop goes on.
 */
#include "calldata/local_directory.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "calldata/convert.h"
#include "platform/files.h"
#include "util/helpers.h"

FilesTally processLocalDirectory(const ConversionSettings& settings) {
  const std::string& directory = settings.naming.dataDir;
  logLine("Обработка локального каталога '%s'.\n", directory.c_str());
  FilesTally tally;

  logLine("Получение списка файлов...");
  std::vector<FoundFile> found;
  bool searched = findFiles(directory, "*.dat", found);
  logLine(" -> Ок\n");
  if (!searched || found.empty()) {
    logLine("Файлы ВИРС не обнаружены.\n");
    return tally;
  }

  for (const FoundFile& entry : found) {
    // Names starting with a dot are passed over without being logged or counted.
    if (entry.name.empty() || entry.name[0] == '.') continue;
    std::string path = joinPath(directory, entry.name, kPathSeparator);
    logLine("Обнаружен файл: '%s'...", entry.name.c_str());
    ++tally.files;
    logLine(" -> %d байт\n", static_cast<int32_t>(entry.sizeLow));
    logLine("Распаковка: '%s'...", path.c_str());
    int32_t length = unpackCallDataFile(path.c_str());
    // A length of 0 takes the error branch too, so a file without content counts as a failure.
    if (length > 0) {
      logLine(" -> %d байт\n", length);
      logLine("Разбор файла: '%s'...", path.c_str());
      ConversionResult result =
          convertCallData(callDataBuffer(), static_cast<uint32_t>(length), settings);
      if (result.converted == 0) logLine(" -> Нет записей\n");
      // Independent of the record count: a file whose records were converted still counts as
      // failed when the result is not durable.
      if (!result.durable) ++tally.failures;
    } else {
      logLine(" -> Ошибка %d\n", length);
      ++tally.failures;
    }
  }
  return tally;
}

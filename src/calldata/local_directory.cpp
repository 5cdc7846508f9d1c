#include "calldata/local_directory.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/convert.h"
#include "platform/files.h"

int32_t processLocalDirectory() {
  const std::string directory = runOptions.dataDir ? *runOptions.dataDir : std::string();
  logLine("Обработка локального каталога '%s'.\n", directory.c_str());
  std::string base = directory;
  if (!base.empty() && base.back() != kPathSeparator) base += kPathSeparator;

  logLine("Получение списка файлов...");
  std::vector<FoundFile> found;
  bool searched = findFiles(directory, "*.dat", found);
  logLine(" -> Ок\n");
  if (!searched || found.empty()) {
    logLine("Файлы ВИРС не обнаружены.\n");
    return 0;
  }

  int32_t fileCount = 0;
  for (const FoundFile& entry : found) {
    if (entry.name.empty() || entry.name[0] == '.') continue;
    std::string path = base + entry.name;
    logLine("Обнаружен файл: '%s'...", entry.name.c_str());
    ++fileCount;
    logLine(" -> %d байт\n", static_cast<int32_t>(entry.sizeLow));
    logLine("Распаковка: '%s'...", path.c_str());
    int32_t length = unpackCallDataFile(path.c_str());
    if (length > 0) {
      logLine(" -> %d байт\n", length);
      logLine("Разбор файла: '%s'...", path.c_str());
      if (convertCallData(static_cast<uint32_t>(length)) == 0) logLine(" -> Нет записей\n");
    } else {
      logLine(" -> Ошибка %d\n", length);
    }
  }
  return fileCount;
}

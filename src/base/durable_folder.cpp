/*
 * Asks whether the file system of a folder can sync files: an empty refusal text means yes, any
 * other text is logged and gives false.
 */
#include "base/durable_folder.h"

#include "base/log.h"
#include "platform/durable_append.h"

bool folderKeepsWrites(const std::string& folder) {
  std::string refusal = fileappend::syncRefusedBy(folder);
  if (refusal.empty()) return true;
  logLine(
      "Папка '%s' - на файловой системе, которая не записывает файлы на диск надёжно "
      "(синхронизация отвергнута: %s): здесь ничего не делается. Укажите папку на "
      "локальном диске\n",
      folder.c_str(), refusal.c_str());
  return false;
}

#include "ftp/download.h"

#include <cctype>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/convert.h"
#include "ftp/session.h"
#include "platform/files.h"
#include "platform/ftp_client.h"

namespace {

const char* const kDataDirectory = "/var/virsdata";
const char* const kPattern = "*.d??";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// '*' and '?' with letter case ignored, as the exchange's own tools match.
bool matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') {
    for (const char* rest = name;; ++rest) {
      if (matches(pattern + 1, rest)) return true;
      if (*rest == '\0') return false;
    }
  }
  if (*name == '\0') return false;
  if (*pattern != '?' && lower(*pattern) != lower(*name)) return false;
  return matches(pattern + 1, name + 1);
}

// A name from the server becomes part of a local path: it must not lead out
// of the data directory or into a stream or device name.
bool isSafeLocalName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20) return false;
  }
  return true;
}

void reportUnpackFailure(int32_t code) {
  switch (code) {
    case -1:
    case kUnpackGzopenFailed:
      logLine(" -> Ошибка. Невозможно открыть файл.\n");
      return;
    case -2:
    case kUnpackSizeMismatch:
      logLine(" -> Ошибка размера незапакованных данных.\n");
      return;
    case -4:
      logLine(" -> Ошибка выделения памяти.\n");
      return;
    case -5:
      logLine(" -> Ошибка формата.\n");
      return;
    default:
      break;
  }
  // zlib's own error numbers (-1 to -5) land here as -99 to -95.
  const char* what = nullptr;
  switch (code) {
    case -95:
      what = "данные обрываются раньше конца";
      break;
    case -96:
      what = "недостаточно памяти";
      break;
    case -97:
      what = "данные повреждены";
      break;
    case -98:
      what = "внутренняя ошибка распаковки";
      break;
    case -99:
      what = "ошибка чтения файла";
      break;
    default:
      break;
  }
  if (what) {
    logLine(" -> Ошибка распаковки #%d: %s.\n", code + 100, what);
  } else if (code < -100) {
    logLine(" -> Ошибка распаковки #%d.\n", code + 100);
  } else {
    logLine(" -> Ошибка распаковки %d.\n", code);
  }
}

}  // namespace

int32_t downloadCallData() {
  FtpClient* ftp = exchangeConnection();
  if (ftp == nullptr || !ftp->changeDirectory(".") || !ftp->changeDirectory(kDataDirectory)) {
    logLine("Рабочий каталог ВИРС на FTP отсутствует.\n");
    return -1;
  }

  logLine("Получение списка файлов...");
  std::vector<FtpEntry> entries;
  if (!ftp->list(entries)) {
    // Not "no data": a listing that failed (often an active-mode data
    // connection a firewall stops) must say so.
    reportFtpError(ftp->lastError());
    return 0;
  }
  logLine(" -> Ок\n");
  std::vector<const FtpEntry*> files;
  for (const FtpEntry& entry : entries) {
    if (entry.isDirectory || entry.name.empty() || entry.name[0] == '.') continue;
    if (matches(kPattern, entry.name.c_str())) files.push_back(&entry);
  }
  if (files.empty()) {
    logLine("Данных ВИРС на оборудовании нет\n");
    return 0;
  }

  std::string directory = *runOptions.dataDir;
  if (directory.empty() || directory.back() != kPathSeparator) directory += kPathSeparator;
  bool deleteRemote = runOptions.mode == 'a' || runOptions.mode == 'e';

  int32_t received = 0;
  for (const FtpEntry* entry : files) {
    const std::string& name = entry->name;
    if (!isSafeLocalName(name)) {
      // Shown without its control characters: they are the server's, not the console's.
      std::string shown = name;
      for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
      }
      logLine("Файл '%s' пропущен: имя не годится для локального файла\n", shown.c_str());
      continue;
    }
    std::string localPath = directory + name;

    logLine("Получение файла: '%s'...", name.c_str());
    // A copy left by an earlier run (kept by /n, or by a conversion that
    // did not finish) must not be taken and converted a second time.
    if (!runOptions.overwrite && pathExists(localPath)) {
      logLine(" -> Ошибка #%d '%s'\n", 80, "Файл уже существует");
      continue;
    }
    if (!ftp->get(name, localPath, entry->sizeLow)) {
      reportFtpError(ftp->lastError());
      continue;
    }
    ++received;
    logLine(" -> %u байт\n", entry->sizeLow);

    logLine("Распаковка: '%s'...", localPath.c_str());
    int32_t length = unpackCallDataFile(localPath.c_str());
    if (length < 0) {
      reportUnpackFailure(length);
      continue;
    }
    logLine(" -> %d байт\n", length);
    logLine("Разбор файла: '%s'...", localPath.c_str());
    if (convertCallData(static_cast<uint32_t>(length)) == 0) logLine(" -> Нет записей\n");

    // Both copies are the only source of these calls until every line is on
    // disk; without that neither may go.
    if (!lastConversionDurable()) {
      logLine(
          "Файл '%s' не удалён ни на оборудовании, ни локально: "
          "строки звонков не записаны на диск полностью\n",
          name.c_str());
      continue;
    }
    if (deleteRemote) {
      logLine("Удаление файла на FTP: '%s'...", name.c_str());
      if (ftp->remove(name)) {
        logLine(" -> Ок\n");
      } else {
        logLine(" -> Ошибка\n");
        // The exchange still offers the file: the local copy is what keeps the
        // next run from converting it a second time (it meets error 80).
        logLine("Локальный файл '%s' оставлен: файл не удалён на оборудовании\n",
                localPath.c_str());
        continue;
      }
    }
    if (runOptions.deleteTemp) {
      logLine("Удаление локального файла: '%s'...", localPath.c_str());
      if (deleteFile(localPath)) {
        logLine(" -> Ок\n");
      } else {
        logLine(" -> Ошибка\n");
      }
    }
  }
  return received;
}

#include "ftp/download.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/convert.h"
#include "calldata/unpack.h"
#include "ftp/session.h"
#include "platform/files.h"
#include "platform/ftp_client.h"
#include "util/helpers.h"

namespace {

const char* const kDataDirectory = "/var/virsdata";
const char* const kPattern = "*.d??";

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
  if (*pattern != '?' && asciiLower(*pattern) != asciiLower(*name)) return false;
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

// Text from the server shown without its control characters: they are the
// server's, not the console's.
std::string shownText(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown;
}

// Whether a listing line may name a call-data file: a word of it ends in
// ".d" and two more characters, as "*.d??" would match.
bool mayNameCallData(const std::string& line) {
  for (size_t i = 0; i + 4 <= line.size(); ++i) {
    if (line[i] != '.' || asciiLower(line[i + 1]) != 'd') continue;
    bool wordEnds =
        i + 4 == line.size() || line[i + 4] == ' ' || line[i + 4] == '\t' || line[i + 4] == '\r';
    if (wordEnds && line[i + 2] != ' ' && line[i + 3] != ' ') return true;
  }
  return false;
}

}  // namespace

DownloadSettings downloadSettings(const RunOptions& options) {
  DownloadSettings settings;
  settings.conversion = conversionSettings(options);
  settings.deleteRemote = options.mode == 'a' || options.mode == 'e';
  settings.deleteLocal = options.deleteTemp;
  settings.overwriteLocal = options.overwrite;
  return settings;
}

FilesTally downloadCallData(const DownloadSettings& settings) {
  FilesTally tally;
  FtpClient* ftp = exchangeConnection();
  if (ftp == nullptr || !ftp->changeDirectory(".") || !ftp->changeDirectory(kDataDirectory)) {
    logLine("Рабочий каталог ВИРС на FTP отсутствует.\n");
    tally.files = -1;
    return tally;
  }

  logLine("Получение списка файлов...");
  FtpListing listing;
  if (!ftp->list(listing)) {
    // Not "no data": a listing that failed (often an active-mode data
    // connection a firewall stops) must say so.
    reportFtpError(ftp->lastError());
    ++tally.failures;
    return tally;
  }
  logLine(" -> Ок\n");
  // A line read neither by its style nor by name may be a call-data file
  // left on the exchange: it is shown, and the run must not look clean.
  bool mayMissCallData = false;
  for (const std::string& line : listing.unreadLines) {
    logLine("Строка списка файлов не прочитана: '%s'\n", shownText(line).c_str());
    if (mayNameCallData(line)) mayMissCallData = true;
  }
  if (mayMissCallData) ++tally.failures;
  std::vector<const FtpEntry*> files;
  for (const FtpEntry& entry : listing.entries) {
    if (entry.isDirectory || entry.name.empty() || entry.name[0] == '.') continue;
    if (matches(kPattern, entry.name.c_str())) files.push_back(&entry);
  }
  if (files.empty()) {
    if (!mayMissCallData) logLine("Данных ВИРС на оборудовании нет\n");
    return tally;
  }

  const std::string& directory = settings.conversion.naming.dataDir;
  for (const FtpEntry* entry : files) {
    const std::string& name = entry->name;
    if (!isSafeLocalName(name)) {
      logLine("Файл '%s' пропущен: имя не годится для локального файла\n", shownText(name).c_str());
      ++tally.failures;
      continue;
    }
    std::string localPath = joinPath(directory, name, kPathSeparator);

    logLine("Получение файла: '%s'...", name.c_str());
    // A copy left by an earlier run (kept by /n, or by a conversion that
    // did not finish) must not be taken and converted a second time.
    PathKind localKind = localPathKind(localPath);
    if (localKind == PathKind::other) {
      // A link there could lead the copy, and later its deletion, out of the directory.
      logLine(" -> Ошибка: '%s' - ссылка или не обычный файл\n", localPath.c_str());
      ++tally.failures;
      continue;
    }
    if (!settings.overwriteLocal && localKind != PathKind::missing) {
      logLine(" -> Ошибка #%d '%s'\n", 80, "Файл уже существует");
      ++tally.failures;
      continue;
    }
    // Without a size to hold it to, a transfer could run on without end.
    uint32_t size = entry->sizeLow;
    if ((!entry->sizeKnown && !ftp->size(name, size)) || !ftp->get(name, localPath, size)) {
      reportFtpError(ftp->lastError());
      ++tally.failures;
      continue;
    }
    ++tally.files;
    logLine(" -> %u байт\n", size);

    logLine("Распаковка: '%s'...", localPath.c_str());
    int32_t length = unpackCallDataFile(localPath.c_str());
    if (length < 0) {
      logLine("%s", unpackFailureText(length).c_str());
      ++tally.failures;
      continue;
    }
    logLine(" -> %d байт\n", length);
    logLine("Разбор файла: '%s'...", localPath.c_str());
    ConversionResult conversion =
        convertCallData(callDataBuffer(), static_cast<uint32_t>(length), settings.conversion);
    if (conversion.converted == 0) logLine(" -> Нет записей\n");

    // Both copies are the only source of these calls until every line is on
    // disk; without that neither may go.
    if (!conversion.durable) {
      ++tally.failures;
      logLine(
          "Файл '%s' не удалён ни на оборудовании, ни локально: "
          "строки звонков не записаны на диск полностью\n",
          name.c_str());
      continue;
    }
    if (settings.deleteRemote) {
      logLine("Удаление файла на FTP: '%s'...", name.c_str());
      if (ftp->remove(name)) {
        logLine(" -> Ок\n");
      } else {
        logLine(" -> Ошибка\n");
        ++tally.failures;
        // The exchange still offers the file: the local copy is what keeps the
        // next run from converting it a second time (it meets error 80).
        logLine("Локальный файл '%s' оставлен: файл не удалён на оборудовании\n",
                localPath.c_str());
        continue;
      }
    }
    if (settings.deleteLocal) {
      logLine("Удаление локального файла: '%s'...", localPath.c_str());
      if (deleteFile(localPath)) {
        logLine(" -> Ок\n");
      } else {
        logLine(" -> Ошибка\n");
        ++tally.failures;
      }
    }
  }
  return tally;
}

#include "ftp/download.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/convert.h"
#include "calldata/journal.h"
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

// One run's road over the exchange's files, with the journal that lets the
// next run finish whatever this one does not.
struct Road {
  FtpClient& ftp;
  const DownloadSettings& settings;
  Journal& journal;
  FilesTally& tally;
  char mode;
  bool halted = false;  // appends could not be taken back: no more this run
};

std::string localPathOf(const Road& road, const std::string& name) {
  return joinPath(road.settings.conversion.naming.dataDir, name, kPathSeparator);
}

void reportJournalFailure(Road& road) {
  logLine(" -> Ошибка записи журнала '%s'\n", Journal::kFileName);
  ++road.tally.failures;
}

// The file the exchange shows now is the one that was converted.
bool sameFile(const JournalEntry& entry, const RemoteFileInfo& info) {
  return info.presence == RemoteFileInfo::present &&
         static_cast<uint32_t>(info.size) == entry.listedSize &&
         (entry.modified.empty() || info.modified.empty() || info.modified == entry.modified);
}

// What the exchange shows of the file now; false when it cannot be asked.
// The time only where the server gave one when the file was taken.
bool lookAtRemote(Road& road, const JournalEntry& entry, RemoteFileInfo& info, bool askTime) {
  const std::string& name = entry.name;
  if (!road.ftp.fileInfo(name, info, true, askTime && !entry.modified.empty())) return false;
  if (info.presence != RemoteFileInfo::unknown) return true;
  // A server without SIZE: its listing tells.
  FtpListing listing;
  if (!road.ftp.list(listing)) return false;
  info.presence = RemoteFileInfo::absent;
  for (const FtpEntry& e : listing.entries) {
    if (!e.isDirectory && e.name == name) {
      info.presence = RemoteFileInfo::present;
      info.size = e.sizeLow;
    }
  }
  return true;
}

// Transfers a listed file to its local copy. The entry of the journal that
// follows its road, or nullptr when it was not taken.
JournalEntry* takeFile(Road& road, const FtpEntry& listed, const std::string& localPath) {
  const std::string& name = listed.name;
  logLine("Получение файла: '%s'...", name.c_str());
  PathKind localKind = localPathKind(localPath);
  if (localKind == PathKind::other) {
    // A link there could lead the copy, and later its deletion, out of the directory.
    logLine(" -> Ошибка: '%s' - ссылка или не обычный файл\n", localPath.c_str());
    ++road.tally.failures;
    return nullptr;
  }
  // A copy the journal does not know (an operator's, or one kept by /n) must
  // not be taken and converted a second time.
  if (!road.settings.overwriteLocal && localKind != PathKind::missing) {
    logLine(" -> Ошибка #%d '%s'\n", 80, "Файл уже существует");
    ++road.tally.failures;
    return nullptr;
  }
  // Without a size to hold it to, a transfer could run on without end.
  uint32_t size = listed.sizeLow;
  if (!listed.sizeKnown && !road.ftp.size(name, size)) {
    reportFtpError(road.ftp.lastError());
    ++road.tally.failures;
    return nullptr;
  }
  RemoteFileInfo info;
  std::string modified;
  if (road.ftp.fileInfo(name, info, false, true)) modified = info.modified;
  if (!road.journal.recordTaken(name, road.mode, size, modified)) {
    reportJournalFailure(road);
    return nullptr;
  }
  JournalEntry* entry = road.journal.find(name);
  testStopPoint("taken");
  if (!road.ftp.get(name, localPath, size)) {
    reportFtpError(road.ftp.lastError());
    ++road.tally.failures;
    road.journal.recordFinished(*entry);  // nothing of it is here
    return nullptr;
  }
  ++road.tally.files;
  logLine(" -> %u байт\n", size);
  testStopPoint("transferred");
  uint32_t crc = 0;
  uint32_t length = 0;
  readGzipTrailer(localPath, crc, length);
  if (!road.journal.recordLocal(*entry, crc, length)) {
    reportJournalFailure(road);
    return nullptr;
  }
  testStopPoint("local");
  return entry;
}

enum class Converted { durable, undone, kept, halted };

// Unpacks and converts the local copy; the journal has the day files'
// sizes before the first append and learns when the lines are durable.
Converted convertLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath) {
  logLine("Распаковка: '%s'...", localPath.c_str());
  int32_t length = unpackCallDataFile(localPath.c_str());
  if (length < 0) {
    logLine("%s", unpackFailureText(length).c_str());
    ++road.tally.failures;
    // Both copies stay for the operator; the journal lets go of the local
    // one, so the next run meets error 80 instead of taking it again.
    road.journal.recordFinished(entry);
    return Converted::kept;
  }
  logLine(" -> %d байт\n", length);
  logLine("Разбор файла: '%s'...", localPath.c_str());
  bool journaled = true;
  BeforeAppend beforeAppend = [&](const std::vector<std::string>& dayPaths) {
    journaled = road.journal.recordAppending(entry, dayPaths);
    return journaled;
  };
  ConversionResult conversion = convertCallData(callDataBuffer(), static_cast<uint32_t>(length),
                                                road.settings.conversion, beforeAppend);
  if (conversion.converted == 0) logLine(" -> Нет записей\n");
  if (conversion.durable && road.journal.recordDurable(entry)) {
    testStopPoint("durable");
    return Converted::durable;
  }
  ++road.tally.failures;
  if (!journaled || conversion.durable) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
  } else if (!entry.appending && conversion.errors == 0) {
    // Nothing was appended: the content itself failed. Kept, as above. (Lines
    // withheld for lack of memory are no fault of the file: it goes back to
    // the exchange's keeping like any conversion taken back.)
    road.journal.recordFinished(entry);
    return Converted::kept;
  }
  if (!road.journal.cutBack(entry) || !road.journal.recordUndone(entry)) {
    logLine(
        "Строки файла '%s' не удалось убрать из дневных файлов: обработка остановлена, "
        "её завершит следующий запуск\n",
        entry.name.c_str());
    road.halted = true;
    return Converted::halted;
  }
  return Converted::undone;
}

// Deletes the converted file on the exchange, after checking it is still
// the one converted; true when it is seen gone.
bool deleteOnExchange(Road& road, JournalEntry& entry) {
  const std::string& name = entry.name;
  logLine("Удаление файла на FTP: '%s'...", name.c_str());
  RemoteFileInfo info;
  if (!lookAtRemote(road, entry, info, true)) {
    reportFtpError(road.ftp.lastError());
    ++road.tally.failures;
    return false;
  }
  if (info.presence == RemoteFileInfo::present && !sameFile(entry, info)) {
    logLine(" -> Ошибка\n");
    logLine("Файл '%s' на оборудовании заменён другим (%s байт): он не удалён и будет получен\n",
            name.c_str(), std::to_string(info.size).c_str());
    road.journal.recordRemoteGone(entry);  // the file converted is no longer there
    return true;
  }
  if (info.presence == RemoteFileInfo::present) {
    if (!road.ftp.remove(name)) {
      logLine(" -> Ошибка\n");
      ++road.tally.failures;
      return false;
    }
    testStopPoint("deleted");
    // A deletion is believed only when seen.
    if (!lookAtRemote(road, entry, info, false)) {
      reportFtpError(road.ftp.lastError());
      ++road.tally.failures;
      return false;
    }
    if (sameFile(entry, info)) {
      logLine(" -> Ошибка\n");
      logLine("Файл '%s' остался на оборудовании, хотя сервер подтвердил удаление\n", name.c_str());
      ++road.tally.failures;
      return false;
    }
  }
  logLine(" -> Ок\n");
  if (!road.journal.recordRemoteGone(entry)) {
    reportJournalFailure(road);
    return false;
  }
  testStopPoint("remote-gone");
  return true;
}

bool deleteLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath) {
  logLine("Удаление локального файла: '%s'...", localPath.c_str());
  if (!deleteFile(localPath) && pathExists(localPath)) {
    logLine(" -> Ошибка\n");
    ++road.tally.failures;
    return false;
  }
  logLine(" -> Ок\n");
  if (!road.journal.recordLocalGone(entry)) {
    reportJournalFailure(road);
    return false;
  }
  testStopPoint("removed");
  return true;
}

// Carries a taken file to the end of its road from wherever it stands:
// converted once, deleted on the exchange (modes a and e) and locally.
void finishRoad(Road& road, JournalEntry& entry) {
  std::string localPath = localPathOf(road, entry.name);
  if (!entry.durable) {
    switch (convertLocalCopy(road, entry, localPath)) {
      case Converted::durable:
        break;
      case Converted::undone:
        // The lines are out again and the exchange keeps the file: without
        // the local copy (even under /n) the next run takes it and converts it once.
        logLine("Файл '%s' оставлен на оборудовании для следующего запуска\n", entry.name.c_str());
        if (deleteLocalCopy(road, entry, localPath)) road.journal.recordFinished(entry);
        return;
      case Converted::kept:
      case Converted::halted:
        return;
    }
  }
  bool remoteDone = entry.mode != 'a' && entry.mode != 'e';
  if (!remoteDone) {
    // A run of mode v leaves a file of mode a or e for the next run that may delete it.
    if (!road.settings.deleteRemote) return;
    remoteDone = entry.remoteGone || deleteOnExchange(road, entry);
  }
  bool localDone = entry.localGone || !road.settings.deleteLocal;
  if (!localDone) localDone = deleteLocalCopy(road, entry, localPath);
  if (remoteDone && localDone) road.journal.recordFinished(entry);
}

// Finishes what earlier runs left unfinished, before anything new is taken.
void recover(Road& road) {
  if (!road.journal.takeBackInterrupted()) {
    ++road.tally.failures;
    road.halted = true;
    return;
  }
  for (JournalEntry* entry : road.journal.unfinished()) {
    if (road.halted) return;
    std::string localPath = localPathOf(road, entry->name);
    if (entry->mode == 'l') {
      road.journal.recordFinished(*entry);  // mode l converts its files on every run anyway
      continue;
    }
    if (!entry->local || (entry->mode == 'v' && !entry->durable)) {
      // The transfer did not finish, or mode v's conversion did not: the
      // exchange still has the file, and the listing takes it once.
      removeStaleSideFiles(road.settings.conversion.naming.dataDir, entry->name);
      deleteFile(localPath);
      road.journal.recordFinished(*entry);
      continue;
    }
    if (!entry->durable) {
      uint32_t crc = 0;
      uint32_t length = 0;
      if (!readGzipTrailer(localPath, crc, length) || crc != entry->crc ||
          length != entry->length) {
        // Not the copy that was taken: the operator's to judge (error 80).
        road.journal.recordFinished(*entry);
        continue;
      }
    }
    logLine("Незавершённая обработка файла '%s'\n", entry->name.c_str());
    ++road.tally.files;
    finishRoad(road, *entry);
  }
}

void takeListedFiles(Road& road) {
  FtpClient* ftp = &road.ftp;
  FilesTally& tally = road.tally;
  logLine("Получение списка файлов...");
  FtpListing listing;
  if (!ftp->list(listing)) {
    // Not "no data": a listing that failed (often an active-mode data
    // connection a firewall stops) must say so.
    reportFtpError(ftp->lastError());
    ++tally.failures;
    return;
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
    return;
  }

  for (const FtpEntry* entry : files) {
    if (road.halted) return;
    const std::string& name = entry->name;
    if (!isSafeLocalName(name)) {
      logLine("Файл '%s' пропущен: имя не годится для локального файла\n", shownText(name).c_str());
      ++tally.failures;
      continue;
    }
    // Already on its road (converted, its deletion refused or unseen): the
    // journal's entry goes on with it, never a second conversion.
    if (road.journal.find(name) != nullptr) continue;
    JournalEntry* taken = takeFile(road, *entry, localPathOf(road, name));
    if (taken != nullptr) finishRoad(road, *taken);
  }
}

}  // namespace

DownloadSettings downloadSettings(const RunOptions& options) {
  DownloadSettings settings;
  settings.conversion = conversionSettings(options);
  settings.deleteRemote = options.mode == 'a' || options.mode == 'e';
  settings.deleteLocal = options.deleteTemp;
  settings.overwriteLocal = options.overwrite;
  settings.mode = options.mode;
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

  const std::string& directory = settings.conversion.naming.dataDir;
  Journal journal;
  if (!journal.open(directory)) {
    logLine("Журнал каталога '%s' недоступен: файлы не получены\n", directory.c_str());
    ++tally.failures;
    return tally;
  }
  Road road{*ftp, settings, journal, tally, settings.mode};
  recover(road);
  if (!road.halted) takeListedFiles(road);
  if (!journal.compact()) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    ++tally.failures;
  }
  return tally;
}

#include "directives/upload.h"

#include <zlib.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_stop.h"
#include "directives/outbox.h"
#include "directives/package.h"
#include "ftp/session.h"
#include "platform/files.h"
#include "platform/ftp_client.h"
#include "util/helpers.h"

namespace {

const char* const kTaskDirectory = "/var/virstask";
// How long a run waits for another run of the same working folder to finish
// sending the outbox.
constexpr uint32_t kOutboxWaitMilliseconds = 5000;
// Fresh names a package tries when another package takes its name meanwhile.
constexpr int kNameRounds = 5;
// Names tried after a taken one: far more than an exchange keeps waiting.
constexpr int64_t kNameTries = 1000;

std::string outboxPath(const std::string& fileName) {
  return joinPath(kOutboxDirectory, fileName, kPathSeparator);
}

std::string fullOutboxPath(const OutboxEntry& entry) {
  return joinPath(joinPath(currentDirectory(), kOutboxDirectory, kPathSeparator),
                  outboxFileName(entry), kPathSeparator);
}

std::vector<std::string> outboxFiles(const char* pattern) {
  std::vector<FoundFile> found;
  findFiles(kOutboxDirectory, pattern, found);
  std::vector<std::string> names;
  for (const FoundFile& file : found) names.push_back(file.name);
  return names;
}

std::vector<OutboxEntry> waitingEntries() { return outboxEntries(outboxFiles("*.tsk")); }

// The names the task directory holds, letter case ignored: whatever the
// server's file system, a name that differs only in case is not free.
bool listTaskDirectory(FtpClient& connection, std::set<std::string>& names) {
  logLine("Получение списка файлов директив...");
  FtpListing listing;
  if (!connection.list(listing)) {
    reportFtpError(connection.lastError());
    return false;
  }
  logLine(" -> Ок\n");
  names.clear();
  for (const FtpEntry& entry : listing.entries) names.insert(asciiLowered(entry.name));
  // A line read neither by its style nor by name may still hold a package's
  // name (which has no blank): each of its words counts as taken.
  for (const std::string& line : listing.unreadLines) {
    size_t at = 0;
    while (at < line.size()) {
      size_t end = line.find_first_of(" \t", at);
      if (end == std::string::npos) end = line.size();
      if (end > at) names.insert(asciiLowered(line.substr(at, end - at)));
      at = end + 1;
    }
  }
  return true;
}

bool removeRemote(FtpClient& connection, const std::string& name) {
  logLine("Удаление файла на FTP: '%s'...", name.c_str());
  if (!connection.remove(name)) {
    reportFtpError(connection.lastError());
    return false;
  }
  logLine(" -> Ок\n");
  return true;
}

bool readWhole(const std::string& path, std::string& bytes) {
  FilePtr file = openFile(path, "rb");
  if (!file) return false;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, n);
  return !std::ferror(file.get());
}

// Whether the file of the entry's name on the exchange is this package, byte
// for byte: a run stopped after its rename delivered it already.
bool alreadyOnExchange(FtpClient& connection, const OutboxEntry& entry) {
  std::string local;
  if (!readWhole(outboxPath(outboxFileName(entry)), local)) return false;
  std::string copyPath = outboxPath(outboxFileName(entry) + ".check");
  bool same = false;
  if (connection.get(entry.name, copyPath, static_cast<uint32_t>(local.size()))) {
    std::string remote;
    same = readWhole(copyPath, remote) && remote == local;
  }
  deleteFile(copyPath);
  return same;
}

bool takenLocally(const std::string& name, const std::vector<OutboxEntry>& entries) {
  for (const OutboxEntry& entry : entries) {
    if (entry.name == name) return true;
  }
  // /n leaves copies in the current directory under these names.
  return localPathKind(name) != PathKind::missing;
}

// Gives the waiting entry a name free on the exchange and here, the first
// after skip further ones, and renames its outbox file, so that a later run
// heads for the same name.
bool renameEntry(OutboxEntry& entry, const std::set<std::string>& remote,
                 const std::vector<OutboxEntry>& entries, int64_t skip) {
  int64_t digits = std::stoll(entry.name.substr(0, 8));
  for (int64_t k = 1 + skip; k <= kNameTries + skip; ++k) {
    std::string name = packageNameAt(digits + k, "tsk");
    if (!nameFreeOnExchange(remote, name, entry.token) || takenLocally(name, entries)) {
      continue;
    }
    OutboxEntry renamed = entry;
    renamed.name = name;
    logLine("Имя %s на FTP занято, файл директив получает имя %s ...", entry.name.c_str(),
            name.c_str());
    if (!replaceFile(outboxPath(outboxFileName(entry)), outboxPath(outboxFileName(renamed)))) {
      logLine(" -> Ошибка\n");
      return false;
    }
    logLine(" -> Ок\n");
    entry = renamed;
    return true;
  }
  logLine("Имя %s на FTP занято, свободного имени нет\n", entry.name.c_str());
  return false;
}

// The package has reached the exchange: it leaves the outbox (with /n a copy
// stays in the current directory).
void finishEntry(const OutboxEntry& entry, bool keepCopy) {
  std::string path = outboxPath(outboxFileName(entry));
  // With /n the package itself moves out to the current directory.
  bool kept =
      keepCopy && localPathKind(entry.name) == PathKind::missing && replaceFile(path, entry.name);
  // Left there, it would be found on the exchange and dropped by the next
  // run, or sent once more when the exchange has taken it already.
  if ((!kept && !deleteFile(path)) || !syncDirectory(kOutboxDirectory)) {
    logLine("Доставленный файл директив не удалён из очереди: '%s'\n",
            fullOutboxPath(entry).c_str());
  }
}

// Puts one waiting package on the exchange under its final name; remote is
// the latest listing of the task directory and is kept up to date.
UploadResult sendEntry(FtpClient& connection, OutboxEntry& entry, std::set<std::string>& remote,
                       const std::vector<OutboxEntry>& entries, bool keepCopy) {
  int64_t skip = 0;
  for (int round = 0; round < kNameRounds; ++round) {
    if (remote.count(entry.name) > 0) {
      if (alreadyOnExchange(connection, entry)) {
        logLine("Файл директив %s уже на FTP\n", entry.name.c_str());
        finishEntry(entry, keepCopy);
        return UploadResult::delivered;
      }
    }
    if (!nameFreeOnExchange(remote, entry.name, entry.token) &&
        !renameEntry(entry, remote, entries, skip)) {
      return UploadResult::notRenamed;
    }
    std::string travelling = travellingName(entry);
    std::string local = outboxPath(outboxFileName(entry));
    logLine("Загрузка файла: %s -> %s ...", entry.name.c_str(), travelling.c_str());
    if (!connection.put(local, travelling)) {
      reportFtpError(connection.lastError());
      // A cut-off part must not stay behind; a refused transfer may have left none.
      removeRemote(connection, travelling);
      return UploadResult::notSent;
    }
    logLine(" -> Ок\n");
    testStopPoint("package-sent");
    // Another package may have headed for the same name meanwhile.
    if (!listTaskDirectory(connection, remote)) {
      removeRemote(connection, travelling);
      return UploadResult::notListed;
    }
    if (!nameFreeOnExchange(remote, entry.name, entry.token)) {
      logLine("Имя %s на FTP занято другим файлом директив\n", entry.name.c_str());
      if (!removeRemote(connection, travelling)) return UploadResult::notRenamed;
      remote.erase(travelling);
      // Both may have given way: each tries a name of its own chance next.
      skip = static_cast<int64_t>(std::stoul(newToken(), nullptr, 16) % 8);
      continue;
    }
    logLine("Переименование файла на FTP: %s -> %s ...", travelling.c_str(), entry.name.c_str());
    if (!connection.rename(travelling, entry.name)) {
      reportFtpError(connection.lastError());
      removeRemote(connection, travelling);
      return UploadResult::notRenamed;
    }
    logLine(" -> Ок\n");
    testStopPoint("package-renamed");
    // The reply alone is not trusted: the package counts as delivered when
    // the exchange shows it under its name and the temporary is gone.
    if (!listTaskDirectory(connection, remote)) return UploadResult::notListed;
    logLine("Проверка файла на FTP: %s ...", entry.name.c_str());
    if (remote.count(entry.name) == 0 || remote.count(travelling) > 0) {
      logLine(" -> Ошибка: файла под этим именем нет\n");
      if (remote.count(travelling) > 0) removeRemote(connection, travelling);
      return UploadResult::notSeen;
    }
    logLine(" -> Ок\n");
    finishEntry(entry, keepCopy);
    return UploadResult::delivered;
  }
  return UploadResult::notRenamed;
}

// Writes a package into the outbox: under a side name first, then synced and
// renamed, so that it is taken whole or not at all.
int32_t writeOutboxEntry(const OutboxEntry& entry, const DirectiveList& list, int32_t& size) {
  std::string path = outboxPath(outboxFileName(entry));
  std::string part = path + ".part";
  int32_t written = writePackageFile(part, list, size);
  if (written != kPackageWritten) return written;
  if (!fileappend::sync(part) || !replaceFile(part, path)) {
    deleteFile(part);
    return Z_ERRNO;
  }
  return kPackageWritten;
}

// Says where each package that did not reach the exchange waits.
UploadResult keepWaiting(UploadResult code, const std::vector<OutboxEntry>& entries) {
  for (const OutboxEntry& entry : entries) {
    logLine("%s: '%s'\n", uploadFailureText(code).c_str(), fullOutboxPath(entry).c_str());
  }
  return code;
}

}  // namespace

std::string uploadFailureText(UploadResult result) {
  switch (result) {
    case UploadResult::noTaskDirectory:
      return "Рабочий каталог директив на FTP отсутствует.";
    case UploadResult::notCreated:
      return "Ошибка создания файла директив";
    case UploadResult::notListed:
    case UploadResult::notSent:
    case UploadResult::notRenamed:
    case UploadResult::notSeen:
    case UploadResult::waiting:
      return "Директивы не доставлены, файл директив сохранён";
    case UploadResult::delivered:
      break;
  }
  return std::string();
}

bool outboxHasPackages() { return !waitingEntries().empty(); }

UploadResult uploadDirectives(const UploadRequest& request) {
  FtpClient* connection = request.connection;
  const bool withNewPackage = request.list != nullptr;
  if (connection == nullptr || !connection->changeDirectory(".") ||
      !connection->changeDirectory(kTaskDirectory)) {
    logLine("%s\n", uploadFailureText(UploadResult::noTaskDirectory).c_str());
    if (withNewPackage) return UploadResult::noTaskDirectory;
    return keepWaiting(UploadResult::waiting, waitingEntries());
  }

  // One run at a time sends the outbox of a working folder: a package is
  // never on its way twice.
  DirectoryLock lock;
  DirectoryLock::Result locked = DirectoryLock::unavailable;
  if (makeDirectory(kOutboxDirectory))
    locked = lock.acquire(kOutboxDirectory, kOutboxWaitMilliseconds);
  if (locked != DirectoryLock::locked) {
    std::string folder = joinPath(currentDirectory(), kOutboxDirectory, kPathSeparator);
    logLine("Каталог '%s' %s\n", folder.c_str(),
            locked == DirectoryLock::busy ? "занят другим запуском программы"
                                          : "не создаётся или недоступен");
    if (!withNewPackage)
      return locked == DirectoryLock::busy ? UploadResult::delivered : UploadResult::waiting;
    logLine("%s\n", uploadFailureText(UploadResult::notCreated).c_str());
    return UploadResult::notCreated;
  }
  // Side files of a stopped run: a package that was never taken whole, a
  // copy fetched for comparison.
  for (const std::string& name : outboxFiles("*.part")) deleteFile(outboxPath(name));
  for (const std::string& name : outboxFiles("*.check")) deleteFile(outboxPath(name));

  std::vector<OutboxEntry> entries = waitingEntries();
  std::set<std::string> remote;
  bool listed = listTaskDirectory(*connection, remote);
  UploadResult result = listed ? UploadResult::delivered : UploadResult::notListed;
  if (listed) {
    // A temporary of ours that a stopped run left: its package still waits here.
    for (const std::string& name : ourLeftovers(remote, entries)) {
      if (removeRemote(*connection, name)) remote.erase(name);
    }
  }
  // Oldest first; one that does not get through holds back those after it.
  size_t sent = 0;
  for (; result == UploadResult::delivered && sent < entries.size(); ++sent) {
    result = sendEntry(*connection, entries[sent], remote, entries, request.keepCopy);
    if (result != UploadResult::delivered) break;
  }
  std::vector<OutboxEntry> waiting(entries.begin() + static_cast<std::ptrdiff_t>(sent),
                                   entries.end());

  if (withNewPackage) {
    OutboxEntry entry;
    entry.sequence = nextSequence(entries);
    entry.token = newToken();
    std::optional<std::string> name = writeDirectivePackage(
        *request.list,
        [&](const std::string& candidate) {
          return !nameFreeOnExchange(remote, candidate, entry.token) ||
                 takenLocally(candidate, entries);
        },
        [&](const std::string& candidate, const DirectiveList& list, int32_t& size) {
          entry.name = candidate;
          return writeOutboxEntry(entry, list, size);
        });
    if (!name) {
      logLine("%s\n", uploadFailureText(UploadResult::notCreated).c_str());
      if (!waiting.empty()) keepWaiting(result, waiting);
      return UploadResult::notCreated;
    }
    testStopPoint("package-taken");
    entries.push_back(entry);
    if (result == UploadResult::delivered) {
      result = sendEntry(*connection, entries.back(), remote, entries, request.keepCopy);
      if (result == UploadResult::delivered) return result;
    }
    waiting.push_back(entries.back());
  }
  if (result == UploadResult::delivered) return result;
  return keepWaiting(result, waiting);
}

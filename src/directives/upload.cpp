#include "directives/upload.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/durable_folder.h"
#include "base/log.h"
#include "base/test_stop.h"
#include "directives/outbox.h"
#include "directives/package.h"
#include "platform/directory_lock.h"
#include "platform/durable_append.h"
#include "platform/files.h"
#include "road/exchange.h"
#include "util/helpers.h"

namespace {

const char* const kTaskDirectory = "/var/virstask";
// The outbox's record of packages the exchange has under their final names
// whose files could not be removed (held by another program, or undeletable):
// one outbox file name a line. A package named there is never sent again.
const char* const kDeliveredRecord = "delivered.txt";
// How long a run waits for another run of the same program to finish
// sending the outbox.
constexpr uint32_t kOutboxWaitMilliseconds = 5000;
// Fresh names a package tries when another package takes its name meanwhile.
constexpr int kNameRounds = 5;
// Names tried after a taken one: far more than an exchange keeps waiting.
constexpr int64_t kNameTries = 1000;

std::string inFolder(const std::string& folder, const std::string& fileName) {
  return joinPath(folder, fileName, kPathSeparator);
}

std::vector<std::string> filesIn(const std::string& folder, const char* pattern) {
  std::vector<FoundFile> found;
  findFiles(folder, pattern, found);
  std::vector<std::string> names;
  for (const FoundFile& file : found) names.push_back(file.name);
  return names;
}

std::vector<OutboxEntry> entriesIn(const std::string& folder) {
  return outboxEntries(filesIn(folder, "*.tsk"));
}

// Side files of a stopped run: a package that was never taken whole, a copy
// fetched for comparison.
void removeSideFiles(const std::string& folder) {
  for (const std::string& name : filesIn(folder, "*.part")) deleteFile(inFolder(folder, name));
  for (const std::string& name : filesIn(folder, "*.check")) deleteFile(inFolder(folder, name));
}

// The outbox file names the record holds.
std::set<std::string> recordedDeliveries(const std::string& folder) {
  std::set<std::string> names;
  std::string text;
  if (!readWholeFile(inFolder(folder, kDeliveredRecord), text)) return names;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) names.insert(text.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// The outbox as one run sends it.
struct Queue {
  std::string folder;
  bool keepCopy = false;
  std::vector<OutboxEntry> own;  // made for this exchange, oldest first

  std::string path(const OutboxEntry& entry) const {
    return inFolder(folder, outboxFileName(entry));
  }
};

// Puts bytes into a new file at path, whole and on stable storage: under a
// side name first, then renamed.
bool writeDurably(const std::string& path, const std::string& bytes) {
  std::string part = path + ".part";
  DurableAppendFile file;
  if (!file.open(part, false, true)) return false;
  bool written = file.append(bytes.data(), bytes.size());
  file.close();
  if (written && replaceFile(part, path)) return true;
  deleteFile(part);
  return false;
}

// The names the task directory holds, letter case ignored: whatever the
// server's file system, a name that differs only in case is not free.
bool listTaskDirectory(Exchange& exchange, std::set<std::string>& names) {
  logLine("Получение списка файлов директив...");
  FtpListing listing;
  if (!exchange.list(listing)) {
    exchange.reportError(exchange.lastError());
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

bool removeRemote(Exchange& exchange, const std::string& name) {
  logLine("Удаление файла на FTP: '%s'...", name.c_str());
  if (!exchange.remove(name)) {
    exchange.reportError(exchange.lastError());
    return false;
  }
  logLine(" -> Ок\n");
  return true;
}

// Whether the file of the entry's name on the exchange is this package, byte
// for byte: a run stopped after its rename delivered it already.
bool alreadyOnExchange(Exchange& exchange, const Queue& queue, const OutboxEntry& entry) {
  std::string local;
  if (!readWholeFile(queue.path(entry), local)) return false;
  std::string copyPath = queue.path(entry) + ".check";
  bool same = false;
  if (exchange.fetch(entry.name, copyPath, static_cast<uint32_t>(local.size()))) {
    std::string remote;
    same = readWholeFile(copyPath, remote) && remote == local;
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

// Replaces the record by one of these names, whole and on stable storage; no
// names: no record.
bool writeRecord(const std::string& folder, const std::set<std::string>& names) {
  std::string path = inFolder(folder, kDeliveredRecord);
  if (names.empty())
    return (deleteFile(path) || localPathKind(path) == PathKind::missing) && syncDirectory(folder);
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return writeDurably(path, text) && syncDirectory(folder);
}

// Gives the waiting entry a name free on the exchange and here, the first
// after skip further ones, and renames its outbox file, so that a later run
// heads for the same name.
bool renameEntry(const Queue& queue, OutboxEntry& entry, const std::set<std::string>& remote,
                 int64_t skip) {
  int64_t digits = std::stoll(entry.name.substr(0, 8));
  for (int64_t k = 1 + skip; k <= kNameTries + skip; ++k) {
    std::string name = packageNameAt(digits + k, "tsk");
    if (!nameFreeOnExchange(remote, name, entry.token) || takenLocally(name, queue.own)) {
      continue;
    }
    OutboxEntry renamed = entry;
    renamed.name = name;
    logLine("Имя %s на FTP занято, файл директив получает имя %s ...", entry.name.c_str(),
            name.c_str());
    if (!renameWithoutReplacing(queue.path(entry), queue.path(renamed))) {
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

// With /n the delivered package itself moves out to the current directory;
// from another volume it is copied there.
bool keepInCurrentDirectory(const std::string& path, const std::string& name) {
  if (localPathKind(name) != PathKind::missing) return false;
  // Never over a file that came there meanwhile: it is someone else's.
  bool taken = false;
  if (moveFileNoReplace(path, name, taken)) return true;
  if (taken) return false;
  std::string bytes;
  return readWholeFile(path, bytes) && writeDurably(name, bytes) && deleteFile(path);
}

// The package has reached the exchange: it leaves the outbox (with /n a copy
// stays in the current directory). Its file gone for good is the mark of its
// delivery; a file that stays (held by another program, undeletable) is
// named in the record instead, before anything else is sent: left unmarked,
// it would be sent once more after newer packages once the exchange has
// taken it. False when neither could be done: nothing after it may go.
bool finishEntry(const Queue& queue, const OutboxEntry& entry) {
  std::string path = queue.path(entry);
  bool kept = queue.keepCopy && keepInCurrentDirectory(path, entry.name);
  testStopPoint("package-removing");
  if ((kept || deleteFile(path)) && syncDirectory(queue.folder)) {
    testStopPoint("package-finished");
    return true;
  }
  std::set<std::string> names = recordedDeliveries(queue.folder);
  names.insert(outboxFileName(entry));
  if (!writeRecord(queue.folder, names)) {
    logLine("Доставленный файл директив не удалён из очереди, и его доставка не записана: '%s'\n",
            path.c_str());
    return false;
  }
  logNote("Доставленный файл директив не удалён из очереди, его доставка записана в '%s': '%s'\n",
          inFolder(queue.folder, kDeliveredRecord).c_str(), path.c_str());
  testStopPoint("package-finished");
  return true;
}

// Puts the package on the exchange under its travelling name, then lists
// the task directory again: another package may have headed for the same
// name meanwhile, and then this one gives way (gaveWay; its temporary is
// gone). delivered: on its way, the temporary waits for its final name.
UploadResult sendTravelling(Exchange& exchange, const Queue& queue, const OutboxEntry& entry,
                            std::set<std::string>& remote, bool& gaveWay) {
  gaveWay = false;
  std::string travelling = travellingName(entry);
  logLine("Загрузка файла: %s -> %s ...", entry.name.c_str(), travelling.c_str());
  if (!exchange.put(queue.path(entry), travelling)) {
    exchange.reportError(exchange.lastError());
    // A cut-off part must not stay behind; a refused transfer may have left none.
    removeRemote(exchange, travelling);
    return UploadResult::notSent;
  }
  logLine(" -> Ок\n");
  testStopPoint("package-sent");
  if (!listTaskDirectory(exchange, remote)) {
    removeRemote(exchange, travelling);
    return UploadResult::notListed;
  }
  if (!nameFreeOnExchange(remote, entry.name, entry.token)) {
    logLine("Имя %s на FTP занято другим файлом директив\n", entry.name.c_str());
    if (!removeRemote(exchange, travelling)) return UploadResult::notRenamed;
    remote.erase(travelling);
    gaveWay = true;
  }
  return UploadResult::delivered;
}

// Gives the package sent under its travelling name its final name. The
// reply alone is not trusted: the package counts as delivered when the
// exchange shows it under its name and the temporary is gone.
UploadResult renameTravelling(Exchange& exchange, const Queue& queue, const OutboxEntry& entry,
                              std::set<std::string>& remote) {
  std::string travelling = travellingName(entry);
  logLine("Переименование файла на FTP: %s -> %s ...", travelling.c_str(), entry.name.c_str());
  if (!exchange.rename(travelling, entry.name)) {
    exchange.reportError(exchange.lastError());
    removeRemote(exchange, travelling);
    return UploadResult::notRenamed;
  }
  logLine(" -> Ок\n");
  testStopPoint("package-renamed");
  if (!listTaskDirectory(exchange, remote)) return UploadResult::notListed;
  logLine("Проверка файла на FTP: %s ...", entry.name.c_str());
  if (remote.count(entry.name) == 0 || remote.count(travelling) > 0) {
    logLine(" -> Ошибка: файла под этим именем нет\n");
    if (remote.count(travelling) > 0) removeRemote(exchange, travelling);
    return UploadResult::notSeen;
  }
  logLine(" -> Ок\n");
  return finishEntry(queue, entry) ? UploadResult::delivered : UploadResult::notRecorded;
}

// Puts one waiting package on the exchange under its final name; remote is
// the latest listing of the task directory and is kept up to date.
UploadResult sendEntry(Exchange& exchange, Queue& queue, size_t index,
                       std::set<std::string>& remote) {
  OutboxEntry& entry = queue.own[index];
  int64_t skip = 0;
  for (int round = 0; round < kNameRounds; ++round) {
    if (remote.count(entry.name) > 0 && alreadyOnExchange(exchange, queue, entry)) {
      logLine("Файл директив %s уже на FTP\n", entry.name.c_str());
      return finishEntry(queue, entry) ? UploadResult::delivered : UploadResult::notRecorded;
    }
    if (!nameFreeOnExchange(remote, entry.name, entry.token) &&
        !renameEntry(queue, entry, remote, skip)) {
      return UploadResult::notRenamed;
    }
    bool gaveWay = false;
    UploadResult sent = sendTravelling(exchange, queue, entry, remote, gaveWay);
    if (sent != UploadResult::delivered) return sent;
    if (!gaveWay) return renameTravelling(exchange, queue, entry, remote);
    // Both may have given way: each tries a name of its own chance next.
    skip = static_cast<int64_t>(std::stoul(newToken(), nullptr, 16) % 8);
  }
  return UploadResult::notRenamed;
}

// Writes a package into the outbox: under a side name first, then synced and
// renamed, so that it is taken whole or not at all.
int32_t writeOutboxEntry(const std::string& path, const DirectiveList& list, int32_t& size) {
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
UploadResult keepWaiting(UploadResult code, const Queue& queue, size_t from) {
  for (size_t i = from; i < queue.own.size(); ++i) {
    logLine("%s: '%s'\n", uploadFailureText(code).c_str(), queue.path(queue.own[i]).c_str());
  }
  return code;
}

// Moves the packages an earlier version left in from (named for no exchange)
// into the outbox at folder as packages for exchange, in their order. Each is
// copied whole and durable before its old file goes; a copy made already is
// known by its name and token. A stop anywhere leaves every package waiting
// once, and the next run goes on from there.
bool moveOldPackages(const std::string& from, const std::string& folder,
                     const std::string& exchange) {
  std::vector<OutboxEntry> old;
  std::vector<OutboxEntry> present;
  entriesFor(entriesIn(from), std::string(), present).swap(old);
  if (old.empty()) return true;
  present.clear();
  entriesFor(entriesIn(folder), std::string(), present);
  logLine("Перенос файлов директив прежней версии из '%s' в '%s' ...", from.c_str(),
          folder.c_str());
  for (const TakeoverStep& step : planTakeover(old, present, exchange)) {
    std::string oldPath = inFolder(from, outboxFileName(step.from));
    std::string bytes;
    if (!step.done && !(readWholeFile(oldPath, bytes) &&
                        writeDurably(inFolder(folder, outboxFileName(step.to)), bytes))) {
      logLine(" -> Ошибка\n");
      return false;
    }
    testStopPoint("package-moved");
    if (!deleteFile(oldPath)) {
      logLine(" -> Ошибка\n");
      return false;
    }
  }
  if (!syncDirectory(from)) {
    logLine(" -> Ошибка\n");
    return false;
  }
  logLine(" -> Ок\n");
  return true;
}

// An outbox an earlier version left in the working folder, apart from the
// program's own (a file of that name is no outbox).
bool oldOutboxApart(const OutboxPlace& place) {
  return sameDirectory(place.oldFolder, place.oldFolder) &&
         !sameDirectory(place.oldFolder, place.folder);
}

// Takes over what an earlier version left: packages of its form in the
// outbox itself (where it was the working folder), and the outbox of the
// program's name in the working folder, which then goes. False when a
// package could not be moved: it stays where it was, and no package of the
// outbox may overtake it.
bool takeOverOldOutbox(const OutboxPlace& place) {
  if (!moveOldPackages(place.folder, place.folder, place.exchange)) return false;
  if (!oldOutboxApart(place)) return true;
  {
    DirectoryLock lock;
    DirectoryLock::Result locked = lock.acquire(place.oldFolder, kOutboxWaitMilliseconds);
    // Unavailable: another run has just removed it, or it cannot be used at all.
    if (locked == DirectoryLock::unavailable && !oldOutboxApart(place)) return true;
    if (locked != DirectoryLock::locked) {
      logLine("Каталог '%s' %s\n", place.oldFolder.c_str(),
              locked == DirectoryLock::busy ? "занят другим запуском программы" : "недоступен");
      return false;
    }
    removeSideFiles(place.oldFolder);
    if (!moveOldPackages(place.oldFolder, place.folder, place.exchange)) return false;
  }
  testStopPoint("old-outbox-emptied");
  // Released first: on Windows the lock is a file in the folder.
  if (!removeDirectory(place.oldFolder)) {
    logLine("Каталог '%s' не удалён\n", place.oldFolder.c_str());
  }
  return true;
}

// One run at a time sends the outbox of a program: a package is never on its
// way twice. Says why when the outbox cannot be had.
DirectoryLock::Result lockOutbox(DirectoryLock& lock, const std::string& folder) {
  DirectoryLock::Result locked = DirectoryLock::unavailable;
  if (makeDirectory(folder)) locked = lock.acquire(folder, kOutboxWaitMilliseconds);
  if (locked != DirectoryLock::locked) {
    logLine("Каталог '%s' %s\n", folder.c_str(),
            locked == DirectoryLock::busy ? "занят другим запуском программы"
                                          : "не создаётся или недоступен");
  }
  return locked;
}

// Packages made before this copy had an identity of its own are renamed to
// carry it; one that cannot be renamed is still known as this copy's.
void renameFormerPackages(const OutboxPlace& place) {
  if (place.formerExchange.empty() || place.exchange.empty() ||
      place.formerExchange == place.exchange) {
    return;
  }
  unsigned renamed = 0;
  const std::set<std::string> delivered = recordedDeliveries(place.folder);
  for (const OutboxEntry& entry : entriesIn(place.folder)) {
    if (entry.exchange != place.formerExchange || delivered.count(outboxFileName(entry)) > 0) {
      continue;
    }
    OutboxEntry ours = entry;
    ours.exchange = place.exchange;
    if (replaceFile(inFolder(place.folder, outboxFileName(entry)),
                    inFolder(place.folder, outboxFileName(ours)))) {
      ++renamed;
    }
  }
  if (renamed > 0) {
    syncDirectory(place.folder);
    logNote("Файлы директив прежних адреса и пользователя этой копии программы взяты как свои: %u\n",
            renamed);
  }
}

// The packages that wait to be sent: those the record names are delivered,
// and their files go now if they can. Names whose files are gone leave the
// record.
std::vector<OutboxEntry> waitingEntries(const std::string& folder, bool tidy) {
  std::vector<OutboxEntry> waiting;
  std::set<std::string> recorded = recordedDeliveries(folder);
  if (recorded.empty()) return entriesIn(folder);
  std::set<std::string> stay;
  for (const OutboxEntry& entry : entriesIn(folder)) {
    std::string fileName = outboxFileName(entry);
    if (recorded.count(fileName) == 0) {
      waiting.push_back(entry);
    } else if (!tidy || !deleteFile(inFolder(folder, fileName))) {
      stay.insert(fileName);
    }
  }
  if (tidy && stay != recorded && syncDirectory(folder)) writeRecord(folder, stay);
  return waiting;
}

// The packages this run sends; those made for other exchanges go to others.
Queue openQueue(const OutboxPlace& place, bool keepCopy, std::vector<OutboxEntry>& others) {
  Queue queue;
  queue.folder = place.folder;
  queue.keepCopy = keepCopy;
  renameFormerPackages(place);
  queue.own =
      entriesFor(waitingEntries(place.folder, true), place.exchange, others, place.formerExchange);
  // Said once a run, however many wait: they go only to the exchange they
  // were made for.
  if (!others.empty()) {
    logLine("Файлы директив для другой станции (%u) ждут в '%s' запуска, настроенного на неё\n",
            static_cast<unsigned>(others.size()), place.folder.c_str());
  }
  return queue;
}

// Locks the outbox and takes over what an earlier version left; how the
// upload ends when it cannot go on from there, nothing when it can.
std::optional<UploadResult> openOutbox(DirectoryLock& lock, const OutboxPlace& place,
                                       bool withNewPackage) {
  DirectoryLock::Result locked = lockOutbox(lock, place.folder);
  if (locked == DirectoryLock::locked) removeSideFiles(place.folder);
  // Packages of an earlier version come first: until they are here, nothing
  // newer is taken or sent.
  if (locked == DirectoryLock::locked && takeOverOldOutbox(place)) return std::nullopt;
  // Busy: the run that holds the outbox sends what waits.
  if (!withNewPackage)
    return locked == DirectoryLock::busy ? UploadResult::delivered : UploadResult::waiting;
  logLine("%s\n", uploadFailureText(UploadResult::notCreated).c_str());
  return UploadResult::notCreated;
}

// Lists the task directory; a temporary of ours that a stopped run left
// goes: its package still waits here.
bool listTaskDirectoryAnew(Exchange& exchange, const Queue& queue, std::set<std::string>& remote) {
  if (!listTaskDirectory(exchange, remote)) return false;
  for (const std::string& name : ourLeftovers(remote, queue.own)) {
    if (removeRemote(exchange, name)) remote.erase(name);
  }
  return true;
}

// Sends the waiting packages while result stays delivered, oldest first: one
// that does not get through holds back those after it. How many got through.
size_t sendWaiting(Exchange& exchange, Queue& queue, std::set<std::string>& remote,
                   UploadResult& result) {
  size_t sent = 0;
  for (; result == UploadResult::delivered && sent < queue.own.size(); ++sent) {
    result = sendEntry(exchange, queue, sent, remote);
    if (result != UploadResult::delivered) break;
  }
  return sent;
}

// Takes the list into the outbox as a new package, after every one there
// (of any exchange), under a name free here; a name the exchange turns out
// to hold is changed when it is sent.
bool takeNewPackage(const DirectiveList& list, const std::string& exchange, Queue& queue) {
  OutboxEntry entry;
  entry.sequence = nextSequence(queue.own);
  entry.token = newToken();
  entry.exchange = exchange;
  std::optional<std::string> name = writeDirectivePackage(
      list, [&](const std::string& candidate) { return takenLocally(candidate, queue.own); },
      [&](const std::string& candidate, const DirectiveList& taken, int32_t& size) {
        entry.name = candidate;
        return writeOutboxEntry(queue.path(entry), taken, size);
      });
  if (!name) return false;
  testStopPoint("package-taken");
  queue.own.push_back(entry);
  return true;
}

}  // namespace

std::string uploadFailureText(UploadResult result) {
  switch (result) {
    case UploadResult::noTaskDirectory:
      return "Рабочий каталог директив на FTP отсутствует.";
    case UploadResult::notCreated:
      return "Ошибка создания файла директив";
    case UploadResult::connectionLost:
    case UploadResult::notListed:
    case UploadResult::notSent:
    case UploadResult::notRenamed:
    case UploadResult::notSeen:
    case UploadResult::notRecorded:
    case UploadResult::waiting:
      return "Директивы не доставлены, файл директив сохранён";
    case UploadResult::delivered:
    case UploadResult::otherExchange:
      break;
  }
  return std::string();
}

bool outboxNeedsUpload(const OutboxPlace& place) {
  // Side files a stopped run left go when the outbox is opened.
  return !waitingEntries(place.folder, false).empty() || oldOutboxApart(place) ||
         !filesIn(place.folder, "*.part").empty() || !filesIn(place.folder, "*.check").empty();
}

UploadResult takeDirectives(const DirectiveList& list, const OutboxPlace& place) {
  // The outbox's own folder may still be to make: its parent's file system is asked.
  if (!folderKeepsWrites(fileappend::parentDirectory(place.folder))) {
    logLine("%s\n", uploadFailureText(UploadResult::notCreated).c_str());
    return UploadResult::notCreated;
  }
  DirectoryLock lock;
  if (std::optional<UploadResult> ended = openOutbox(lock, place, true)) return *ended;
  Queue queue;
  queue.folder = place.folder;
  // After every package there, of any exchange, delivered ones too: the
  // order of the files is the order the operator gave.
  queue.own = entriesIn(place.folder);
  if (!takeNewPackage(list, place.exchange, queue)) {
    logLine("%s\n", uploadFailureText(UploadResult::notCreated).c_str());
    return UploadResult::notCreated;
  }
  return UploadResult::delivered;
}

void reportWaiting(const OutboxPlace& place) {
  std::vector<OutboxEntry> others;
  Queue queue;
  queue.folder = place.folder;
  queue.own =
      entriesFor(waitingEntries(place.folder, false), place.exchange, others, place.formerExchange);
  keepWaiting(UploadResult::waiting, queue, 0);
}

UploadResult uploadDirectives(Exchange& exchange, const UploadRequest& request) {
  const OutboxPlace& place = request.place;
  if (request.list != nullptr) {
    UploadResult taken = takeDirectives(*request.list, place);
    if (taken != UploadResult::delivered) return taken;
  }

  DirectoryLock lock;
  if (std::optional<UploadResult> ended = openOutbox(lock, place, false)) return *ended;

  std::vector<OutboxEntry> others;
  Queue queue = openQueue(place, request.keepCopy, others);
  const UploadResult allSent =
      others.empty() ? UploadResult::delivered : UploadResult::otherExchange;
  if (queue.own.empty()) return allSent;

  if (!exchange.enterDirectory(kTaskDirectory)) {
    const FtpError error = exchange.lastError();
    // Only the server's own refusal tells of the directory; a session that
    // is gone tells nothing of it.
    if (refusedByServer(error)) {
      logLine("%s\n", uploadFailureText(UploadResult::noTaskDirectory).c_str());
      keepWaiting(UploadResult::waiting, queue, 0);
      return UploadResult::noTaskDirectory;
    }
    logLine("Переход в рабочий каталог директив на FTP ...");
    exchange.reportError(error);
    return keepWaiting(UploadResult::connectionLost, queue, 0);
  }

  std::set<std::string> remote;
  UploadResult result = listTaskDirectoryAnew(exchange, queue, remote) ? UploadResult::delivered
                                                                       : UploadResult::notListed;
  size_t sent = sendWaiting(exchange, queue, remote, result);
  if (result == UploadResult::delivered) return allSent;
  // The one stopped at its record is on the exchange: it does not wait.
  return keepWaiting(result, queue, result == UploadResult::notRecorded ? sent + 1 : sent);
}

#include "ftp/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "base/test_stop.h"
#include "calldata/convert.h"
#include "calldata/journal.h"
#include "calldata/unpack.h"
#include "ftp/deletion_check.h"
#include "ftp/session.h"
#include "platform/files.h"
#include "platform/ftp_client.h"
#include "util/helpers.h"

namespace {

const char* const kDataDirectory = "/var/virsdata";
const char* const kPattern = "*.d??";

// '*' and '?' with letter case ignored, as the exchange's own tools match.
// Without recursion: a '*' that took too little takes one character more,
// so a long name costs its length times the pattern's at most.
bool matches(const char* pattern, const char* name) {
  const char* star = nullptr;    // the last '*' met
  const char* resume = nullptr;  // where the name goes on after it
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != '\0' && (*pattern == '?' || asciiLower(*pattern) == asciiLower(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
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
  DeletionCheck deletionCheck;
};

std::string localPathOf(const Road& road, const std::string& name) {
  return joinPath(road.settings.conversion.naming.dataDir, name, kPathSeparator);
}

void reportJournalFailure(Road& road) {
  logLine(" -> Ошибка записи журнала '%s'\n", Journal::kFileName);
  ++road.tally.failures;
}

// Writes the journal's held records; a journal that cannot be written stops
// the road (the next run finishes from what the journal does hold).
bool flushJournal(Road& road) {
  if (road.journal.flush()) return true;
  reportJournalFailure(road);
  road.halted = true;
  return false;
}

// The file the exchange shows now is the one that was converted.
bool sameFile(const JournalEntry& entry, const RemoteFileInfo& info) {
  return info.presence == RemoteFileInfo::present && info.size == entry.listedSize &&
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
      info.size = e.size;
    }
  }
  return true;
}

enum class Converted { durable, undone, kept, halted };

// A file that cannot be unpacked or decoded stays on the exchange; its bytes
// are kept once in this folder under the data directory, as
// "damaged/<name>", with "damaged/<name>.listed" beside it: the listed size
// and the listing's date and time, one a line. While the listing shows the
// same file, later runs do not take it again and say where its copy is.
const char* const kDamagedFolder = "damaged";
const char* const kListedSuffix = ".listed";

std::string keptCopyOf(const Road& road, const std::string& name) {
  const std::string& dataDir = road.settings.conversion.naming.dataDir;
  return joinPath(joinPath(dataDir, kDamagedFolder, kPathSeparator), name, kPathSeparator);
}

void reportKeptDamaged(const std::string& name, const std::string& kept) {
  logLine("Файл '%s' повреждён, его копия сохранена в '%s': файл оставлен на оборудовании\n",
          name.c_str(), kept.c_str());
}

// Moves a damaged file's local copy into the damaged folder with what the
// listing showed of it; the journal lets go of the file only once the move is
// on stable storage. A copy that cannot be moved stays where it is (the next
// run then meets error 80 on it).
void keepDamaged(Road& road, JournalEntry& entry, const std::string& localPath,
                 const std::string& stamp) {
  const std::string& dataDir = road.settings.conversion.naming.dataDir;
  std::string folder = joinPath(dataDir, kDamagedFolder, kPathSeparator);
  std::string kept = keptCopyOf(road, entry.name);
  std::string record = kept + kListedSuffix;
  std::string temp = record + ".tmp";
  // makeDirectory accepts no link in the folder's place.
  bool moved = makeDirectory(folder);
  if (moved) {
    deleteFile(temp);
    std::string text = std::to_string(entry.listedSize) + "\n" + stamp + "\n";
    DurableAppendFile file;
    moved = file.open(temp, false, true) && file.append(text.data(), text.size());
    file.close();
    // The record first: a copy is never kept without what the listing showed.
    moved = moved && replaceFile(temp, record) && replaceFile(localPath, kept) &&
            syncDirectory(folder) && syncDirectory(dataDir);
  }
  if (!moved) {
    deleteFile(temp);
    logLine("Файл '%s' повреждён, его копию не удалось перенести в '%s': она оставлена в '%s'\n",
            entry.name.c_str(), kept.c_str(), localPath.c_str());
    road.journal.recordFinished(entry);
    return;
  }
  testStopPoint("kept-damaged");
  road.journal.recordFinished(entry);
  reportKeptDamaged(entry.name, kept);
}

// Whether the listed file is the damaged one kept already: the kept copy is
// there and the listing shows the size and the date and time it showed then.
bool keptDamagedAlready(const Road& road, const FtpEntry& listed) {
  std::string kept = keptCopyOf(road, listed.name);
  std::string text;
  if (localPathKind(kept) != PathKind::regularFile ||
      localPathKind(kept + kListedSuffix) != PathKind::regularFile ||
      !readWholeFile(kept + kListedSuffix, text)) {
    return false;
  }
  size_t end = text.find('\n');
  size_t stampEnd = end == std::string::npos ? std::string::npos : text.find('\n', end + 1);
  if (stampEnd == std::string::npos) return false;
  std::string size = text.substr(0, end);
  std::string stamp = text.substr(end + 1, stampEnd - end - 1);
  bool stampsKnown = !stamp.empty() && !listed.stamp.empty();
  // Without a size or a stamp to compare, a changed file could not be told.
  if (!listed.sizeKnown && !stampsKnown) return false;
  if (listed.sizeKnown && size != std::to_string(listed.size)) return false;
  return !stampsKnown || stamp == listed.stamp;
}

// A file converted at last: a damaged copy kept of it earlier goes.
void forgetDamaged(const Road& road, const std::string& name) {
  std::string kept = keptCopyOf(road, name);
  std::string record = kept + kListedSuffix;
  if (localPathKind(kept) == PathKind::missing && localPathKind(record) == PathKind::missing)
    return;
  logLine("Удаление копии повреждённого файла: '%s'...", kept.c_str());
  // The record last: a copy is never left without it.
  bool removed =
      (deleteFile(kept) || !pathExists(kept)) && (deleteFile(record) || !pathExists(record));
  logLine(removed ? " -> Ок\n" : " -> Ошибка\n");
}

// Unpacks the local copy into the call-data buffer; its length, or -1 after
// the failure is reported (the copy then goes to the damaged folder and the
// file stays on the exchange).
int32_t unpackLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath,
                        const std::string& stamp) {
  logLine("Распаковка: '%s'...", localPath.c_str());
  int32_t length = unpackCallDataFile(localPath.c_str());
  if (length < 0) {
    logLine("%s", unpackFailureText(length).c_str());
    ++road.tally.failures;
    keepDamaged(road, entry, localPath, stamp);
    return -1;
  }
  logLine(" -> %d байт\n", length);
  return length;
}

// Opens the console step of a file's conversion, whose outcome the decoder prints.
void announceParsing(const std::string& localPath) {
  logLine("Разбор файла: '%s'...", localPath.c_str());
}

// Converts the unpacked file on its own; the journal has the day files'
// sizes before the first append and learns when the lines are durable.
Converted convertUnpacked(Road& road, JournalEntry& entry, int32_t length,
                          const std::string& localPath, const std::string& stamp) {
  bool journaled = true;
  BeforeAppend beforeAppend = [&](const std::vector<std::string>& dayPaths) {
    journaled = road.journal.recordAppending(entry, dayPaths);
    return journaled;
  };
  ConversionResult conversion = convertCallData(callDataBuffer(), static_cast<uint32_t>(length),
                                                road.settings.conversion, beforeAppend);
  if (conversion.converted == 0 && !conversion.damaged) logLine(" -> Нет записей\n");
  if (conversion.durable && road.journal.recordDurable(entry)) {
    ++road.tally.converted;
    road.tally.calls += conversion.converted;
    testStopPoint("durable");
    return Converted::durable;
  }
  ++road.tally.failures;
  if (conversion.damaged) {
    // Calls it may hold could not be read: kept, as when it cannot be unpacked.
    keepDamaged(road, entry, localPath, stamp);
    return Converted::kept;
  }
  if (!journaled || conversion.durable) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
  } else if (!entry.appending && conversion.errors == 0) {
    // Nothing was appended: the content itself failed. Kept, as above. (Lines
    // withheld for lack of memory are no fault of the file: it goes back to
    // the exchange's keeping like any conversion taken back.)
    keepDamaged(road, entry, localPath, stamp);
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

Converted convertLocalCopy(Road& road, JournalEntry& entry, const std::string& localPath) {
  // The listing's stamp is not journaled: the size alone tells the file later.
  int32_t length = unpackLocalCopy(road, entry, localPath, std::string());
  if (length < 0) return Converted::kept;
  announceParsing(localPath);
  return convertUnpacked(road, entry, length, localPath, std::string());
}

// What became of a file's deletion on the exchange, told once the deletion
// is seen (or known to have failed).
enum class RemoteOutcome { none, gone, notAsked, refused, stayed, replaced };

struct RemoteDeletion {
  RemoteOutcome outcome = RemoteOutcome::none;
  FtpError error;     // notAsked: why the exchange could not be asked
  uint64_t size = 0;  // replaced: the replacement's size
};

// Reports a file's deletion on the exchange; true when it is done (the file
// converted is no longer there).
bool reportRemoteDeletion(Road& road, const std::string& name, const RemoteDeletion& deletion) {
  logLine("Удаление файла на FTP: '%s'...", name.c_str());
  switch (deletion.outcome) {
    case RemoteOutcome::gone:
      logLine(" -> Ок\n");
      testStopPoint("remote-gone");
      return true;
    case RemoteOutcome::replaced:
      logLine(" -> Ошибка\n");
      logLine("Файл '%s' на оборудовании заменён другим (%s байт): он не удалён и будет получен\n",
              name.c_str(), std::to_string(deletion.size).c_str());
      return true;
    case RemoteOutcome::notAsked:
      reportFtpError(deletion.error);
      break;
    case RemoteOutcome::stayed:
      logLine(" -> Ошибка\n");
      logLine("Файл '%s' остался на оборудовании, хотя сервер подтвердил удаление\n", name.c_str());
      break;
    default:
      logLine(" -> Ошибка\n");
      break;
  }
  ++road.tally.failures;
  return false;
}

void cannotAsk(const Road& road, RemoteDeletion& deletion) {
  deletion.outcome = RemoteOutcome::notAsked;
  deletion.error = road.ftp.lastError();
}

// From what the exchange shows now (same: the file converted, by what was
// noted when it was taken), asks for the deletion where it is due: true when
// DELE was answered, the deletion then still to be seen; otherwise deletion
// tells the outcome.
bool askDeletion(Road& road, const std::string& name, const RemoteFileInfo& info, bool same,
                 RemoteDeletion& deletion) {
  if (info.presence != RemoteFileInfo::present) {
    deletion.outcome = RemoteOutcome::gone;
  } else if (!same) {
    deletion.outcome = RemoteOutcome::replaced;
    deletion.size = info.size;
  } else if (!road.ftp.remove(name)) {
    deletion.outcome = RemoteOutcome::refused;
  } else {
    testStopPoint("deleted");
    return true;
  }
  return false;
}

// Deletes the converted file on the exchange, after checking it is still
// the one converted, and believes the deletion only when seen.
RemoteDeletion deleteOnExchangeAlone(Road& road, JournalEntry& entry) {
  RemoteDeletion deletion;
  RemoteFileInfo info;
  if (!lookAtRemote(road, entry, info, true)) {
    cannotAsk(road, deletion);
  } else if (askDeletion(road, entry.name, info, sameFile(entry, info), deletion)) {
    if (!lookAtRemote(road, entry, info, false)) {
      cannotAsk(road, deletion);
    } else {
      deletion.outcome = sameFile(entry, info) ? RemoteOutcome::stayed : RemoteOutcome::gone;
    }
  }
  return deletion;
}

// A file whose deletion is done is recorded so; false when the record fails.
bool recordDeletion(Road& road, JournalEntry& entry, const RemoteDeletion& deletion) {
  if (deletion.outcome != RemoteOutcome::gone && deletion.outcome != RemoteOutcome::replaced) {
    return true;
  }
  return road.journal.recordRemoteGone(entry);
}

bool deleteOnExchange(Road& road, JournalEntry& entry) {
  RemoteDeletion deletion = deleteOnExchangeAlone(road, entry);
  if (!recordDeletion(road, entry, deletion)) {
    logLine("Удаление файла на FTP: '%s'...", entry.name.c_str());
    reportJournalFailure(road);
    return false;
  }
  return reportRemoteDeletion(road, entry.name, deletion);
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

// A conversion taken back: the lines are out again and the exchange keeps the
// file. Without the local copy (even under /n) the next run takes it and
// converts it once.
void giveBack(Road& road, JournalEntry& entry, const std::string& localPath) {
  logLine("Файл '%s' оставлен на оборудовании для следующего запуска\n", entry.name.c_str());
  if (deleteLocalCopy(road, entry, localPath)) road.journal.recordFinished(entry);
}

// The local end of a converted file's road: its local copy deleted unless /n,
// and the file finished when the exchange is done with too.
void finishLocally(Road& road, JournalEntry& entry, const std::string& localPath, bool remoteDone) {
  bool localDone = entry.localGone || !road.settings.deleteLocal;
  if (!localDone) localDone = deleteLocalCopy(road, entry, localPath);
  if (remoteDone && localDone) road.journal.recordFinished(entry);
}

// Carries a taken file to the end of its road from wherever it stands:
// converted once, deleted on the exchange (modes a and e) and locally.
void finishRoad(Road& road, JournalEntry& entry) {
  std::string localPath = localPathOf(road, entry.name);
  if (!entry.durable) {
    switch (convertLocalCopy(road, entry, localPath)) {
      case Converted::durable:
        forgetDamaged(road, entry.name);
        break;
      case Converted::undone:
        giveBack(road, entry, localPath);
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
  finishLocally(road, entry, localPath, remoteDone);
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
    ++road.tally.found;
    finishRoad(road, *entry);
  }
}

// Files taken together (groupBounds): their journal records share one sync
// per step, their day files one sync in all, and the checks around their
// deletions one listing before and, where the server's word is not enough
// (DeletionCheck), one after.
constexpr size_t kStagedBytes = size_t{64} << 20;           // lines held before they are appended
constexpr int32_t kConvertedAloneFrom = 16 << 20;           // unpacked; in pieces as it converts
constexpr std::chrono::milliseconds kRecordCopiesEvery{100};

// What the transfer of a member brought.
struct Fetched {
  bool ok = false;
  FtpError error;
  uint32_t crc = 0;  // the copy's gzip trailer
  uint32_t length = 0;
};

struct Member {
  const FtpEntry* listed;
  uint64_t size = 0;
  std::string localPath;
  JournalEntry* entry = nullptr;
  std::unique_ptr<StagedConversion> staged;
  RemoteDeletion remote;
  Fetched fetched;
};

// Whether a listed file may be taken; its failure is reported.
bool admit(Road& road, Member& member) {
  const FtpEntry& listed = *member.listed;
  const std::string& name = listed.name;
  PathKind localKind = localPathKind(member.localPath);
  if (localKind == PathKind::other) {
    // A link there could lead the copy, and later its deletion, out of the directory.
    logLine("Получение файла: '%s'...", name.c_str());
    logLine(" -> Ошибка: '%s' - ссылка или не обычный файл\n", member.localPath.c_str());
    ++road.tally.failures;
    return false;
  }
  // A copy the journal does not know (an operator's, or one kept by /n) must
  // not be taken and converted a second time.
  if (!road.settings.overwriteLocal && localKind != PathKind::missing) {
    logLine("Получение файла: '%s'...", name.c_str());
    logLine(" -> Ошибка #%d '%s'\n", 80, "Файл уже существует");
    ++road.tally.failures;
    return false;
  }
  // Without a size to hold it to, a transfer could run on without end.
  member.size = listed.size;
  if (!listed.sizeKnown && !road.ftp.size(name, member.size)) {
    logLine("Получение файла: '%s'...", name.c_str());
    reportFtpError(road.ftp.lastError());
    ++road.tally.failures;
    return false;
  }
  return true;
}

// Transfers the admitted members one after the other on a thread of their
// own, so that each file is converted while the next one comes and the
// exchange's replies and the conversion share the wait. Only that thread
// speaks to the exchange meanwhile; the journal and the console stay with
// the caller. Without a thread, each transfer is made when it is awaited.
class Transfers {
 public:
  Transfers(FtpClient& ftp, std::vector<Member>& members) : ftp_(ftp), members_(members) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      // One thread then: the transfers come as they are awaited.
    }
  }
  ~Transfers() { stop(); }
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Waits until member i's transfer is made (its fetched tells how it went).
  void await(size_t i) {
    if (!thread_.joinable()) {
      fetch(members_[i]);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_changed_.wait(lock, [this, i] { return done_ > i; });
  }

  // No transfer begins any more; the one under way ends first.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }

 private:
  void run() {
    for (size_t i = 0; i < members_.size(); ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
      }
      fetch(members_[i]);
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = i + 1;
      done_changed_.notify_all();
    }
  }

  void fetch(Member& member) {
    Fetched& fetched = member.fetched;
    fetched.ok = ftp_.get(member.listed->name, member.localPath, member.size);
    if (!fetched.ok) {
      fetched.error = ftp_.lastError();
      return;
    }
    readGzipTrailer(member.localPath, fetched.crc, fetched.length);
  }

  FtpClient& ftp_;
  std::vector<Member>& members_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  size_t done_ = 0;  // members whose transfer is over
  bool stop_ = false;
  std::thread thread_;
};

// Reports a member's transfer and records its local copy; false when it did not come.
bool received(Road& road, Member& member) {
  const Fetched& fetched = member.fetched;
  JournalEntry& entry = *member.entry;
  logLine("Получение файла: '%s'...", member.listed->name.c_str());
  if (!fetched.ok) {
    reportFtpError(fetched.error);
    ++road.tally.failures;
    road.journal.recordFinished(entry);  // nothing of it is here
    return false;
  }
  ++road.tally.files;
  logLine(" -> %s байт\n", std::to_string(member.size).c_str());
  testStopPoint("transferred");
  road.journal.recordLocal(entry, fetched.crc, fetched.length);
  testStopPoint("local");
  return true;
}

// A conversion of a group taken back before anything of it was durable.
void takeBack(Road& road, Member& m) {
  m.staged.reset();
  road.journal.recordUndone(*m.entry);
  giveBack(road, *m.entry, m.localPath);
}

// Appends the staged members' lines and makes them durable: their day files'
// sizes on stable storage first, then the lines, then their durable records.
// Records are held (Journal::hold) before and after.
void makeStagedDurable(Road& road, std::vector<Member*>& staged) {
  if (staged.empty()) return;
  Journal& journal = road.journal;
  std::vector<Member*> appending;
  for (Member* m : staged) {
    if (m->staged->dayPaths.empty() || journal.recordAppending(*m->entry, m->staged->dayPaths)) {
      appending.push_back(m);
      continue;
    }
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    ++road.tally.failures;
    takeBack(road, *m);
  }
  staged.clear();
  // Failing, nothing was appended: the next run converts them from their local copies.
  if (!flushJournal(road)) return;
  for (size_t i = 0; i < appending.size(); ++i) testStopPoint("appending");
  journal.hold();
  FileAppendBatch group;
  group.keepFilesOpen();  // each day file opened once for the members' appends
  std::vector<Member*> appended;
  int64_t calls = 0;
  for (Member* m : appending) {
    if (m->staged->dayPaths.empty() ||
        appendStaged(*m->staged, road.settings.conversion.naming, group)) {
      appended.push_back(m);
      calls += m->staged->result.converted;
    } else {
      // Its own appends are out again already.
      ++road.tally.failures;
      takeBack(road, *m);
    }
    m->staged.reset();
  }
  if (!group.commit()) {
    for (Member* m : appended) {
      logLine("Ошибка записи на диск: строки файла '%s' удалены из дневных файлов.\n",
              m->entry->name.c_str());
      ++road.tally.failures;
      if (!journal.cutBack(*m->entry)) {
        // The sizes the journal holds take them back in the next run.
        road.halted = true;
        continue;
      }
      takeBack(road, *m);
    }
    return;
  }
  for (size_t i = 0; i < appended.size(); ++i) testStopPoint("synced");
  for (Member* m : appended) journal.recordDurable(*m->entry);
  // Failing, they are not known durable: the next run takes the lines back
  // and converts again.
  if (!flushJournal(road)) return;
  road.tally.converted += static_cast<int32_t>(appended.size());
  road.tally.calls += calls;
  for (size_t i = 0; i < appended.size(); ++i) testStopPoint("durable");
  journal.hold();
}

// Unpacks and converts the members that came, one by one: small ones staged
// together, large ones on their own as they convert.
class Conversions {
 public:
  explicit Conversions(Road& road) : road_(road) {}

  void add(Member* m) {
    Road& road = road_;
    JournalEntry& entry = *m->entry;
    int32_t length = unpackLocalCopy(road, entry, m->localPath, m->listed->stamp);
    if (length < 0) return;
    if (length >= kConvertedAloneFrom) {
      // The staged files' day files are reported before this file's step opens.
      finish();
      if (road.halted) return;
      announceParsing(m->localPath);
      if (!flushJournal(road)) return;
      Converted converted = convertUnpacked(road, entry, length, m->localPath, m->listed->stamp);
      road.journal.hold();
      if (converted == Converted::undone) giveBack(road, entry, m->localPath);
      return;
    }
    m->staged = std::make_unique<StagedConversion>();
    announceParsing(m->localPath);
    bool ok = stageCallData(callDataBuffer(), static_cast<uint32_t>(length),
                            road.settings.conversion, *m->staged);
    const ConversionResult& result = m->staged->result;
    if (result.converted == 0 && !result.damaged) logLine(" -> Нет записей\n");
    if (!ok) {
      ++road.tally.failures;
      if (result.damaged || result.errors == 0) {
        m->staged.reset();
        keepDamaged(road, entry, m->localPath, m->listed->stamp);  // as when it cannot be unpacked
      } else {
        // Lines withheld for lack of memory are no fault of the file: it
        // goes back to the exchange's keeping.
        takeBack(road, *m);
      }
      return;
    }
    stagedBytes_ += m->staged->heldBytes();
    staged_.push_back(m);
    if (stagedBytes_ >= kStagedBytes) finish();
  }

  // Makes what is staged durable.
  void finish() {
    makeStagedDurable(road_, staged_);
    stagedBytes_ = 0;
  }

 private:
  Road& road_;
  std::vector<Member*> staged_;
  size_t stagedBytes_ = 0;
};

// The files of one listing by name, looked up once per member of a group:
// a walk over a long listing for each would cost their product. One sorted
// block, not a node per file: Wine's heap pays dearly for many small blocks.
class ListedFiles {
 public:
  explicit ListedFiles(const FtpListing& listing) {
    files_.reserve(listing.entries.size());
    for (const FtpEntry& e : listing.entries) {
      if (!e.isDirectory) files_.push_back(&e);
    }
    std::stable_sort(files_.begin(), files_.end(), byName);
  }
  const FtpEntry* find(const std::string& name) const {
    FtpEntry key;
    key.name = name;
    auto found = std::lower_bound(files_.begin(), files_.end(), &key, byName);
    return found == files_.end() || (*found)->name != name ? nullptr : *found;
  }

 private:
  static bool byName(const FtpEntry* a, const FtpEntry* b) { return a->name < b->name; }
  std::vector<const FtpEntry*> files_;
};

// The exchange's word on a member from a listing (SIZE where it gives no
// size); false when it cannot be had.
bool seenInListing(Road& road, const ListedFiles& listed, const JournalEntry& entry,
                   RemoteFileInfo& info, std::string& stamp) {
  info = RemoteFileInfo();
  info.presence = RemoteFileInfo::absent;
  const FtpEntry* e = listed.find(entry.name);
  if (e == nullptr) return true;
  stamp = e->stamp;
  if (e->sizeKnown) {
    info.presence = RemoteFileInfo::present;
    info.size = e->size;
    return true;
  }
  return road.ftp.fileInfo(entry.name, info, true, false) &&
         info.presence != RemoteFileInfo::unknown;
}

// The file the listing shows is the one the member was taken as: its size,
// and its date and time where both listings give them.
bool sameAsTaken(const Member& m, const RemoteFileInfo& info, const std::string& stamp) {
  const std::string& taken = m.listed->stamp;
  return sameFile(*m.entry, info) && (taken.empty() || stamp.empty() || taken == stamp);
}

// The members whose DELE was answered with 250 are gone: the server's word
// is believed (DeletionCheck).
void believeDeletions(std::vector<Member*>& asked) {
  for (Member* m : asked) m->remote.outcome = RemoteOutcome::gone;
}

// Whether a listing showed every member asked for gone (or replaced).
bool allSeenGone(const std::vector<Member*>& asked) {
  return std::none_of(asked.begin(), asked.end(),
                      [](const Member* m) { return m->remote.outcome == RemoteOutcome::stayed; });
}

// Deletes the durable members on the exchange, each after checking it is
// still the one converted, and believes the deletions when a listing shows
// them gone, or from the server's reply once it has shown that is true.
void deleteMembersOnExchange(Road& road, std::vector<Member*>& members) {
  std::vector<Member*> asked;
  FtpListing listing;
  bool listed = road.ftp.list(listing);
  ListedFiles before(listing);
  for (Member* m : members) {
    JournalEntry& entry = *m->entry;
    RemoteFileInfo info;
    std::string stamp;
    if (!listed || !seenInListing(road, before, entry, info, stamp)) {
      cannotAsk(road, m->remote);
    } else if (askDeletion(road, entry.name, info, sameAsTaken(*m, info, stamp), m->remote)) {
      asked.push_back(m);
    }
  }
  if (!asked.empty() && !road.deletionCheck.mustLook()) {
    believeDeletions(asked);
  } else if (!asked.empty()) {
    FtpListing again;
    listed = road.ftp.list(again);
    ListedFiles after(again);
    for (Member* m : asked) {
      RemoteFileInfo info;
      std::string stamp;
      if (!listed || !seenInListing(road, after, *m->entry, info, stamp)) {
        cannotAsk(road, m->remote);
      } else {
        m->remote.outcome =
            sameAsTaken(*m, info, stamp) ? RemoteOutcome::stayed : RemoteOutcome::gone;
      }
    }
    if (listed) road.deletionCheck.looked(allSeenGone(asked));
  }
  // The files converted that are no longer there (a replacement is taken later).
  for (Member* m : members) recordDeletion(road, *m->entry, m->remote);
}

// Takes a group of listed files the whole road: transfers, conversion,
// deletion on the exchange (modes a and e) and locally.
void takeGroup(Road& road, const std::vector<const FtpEntry*>& listed) {
  Journal& journal = road.journal;
  std::vector<Member> members;
  members.reserve(listed.size());
  for (const FtpEntry* e : listed) {
    Member m;
    m.listed = e;
    m.localPath = localPathOf(road, e->name);
    if (admit(road, m)) members.push_back(std::move(m));
  }
  if (members.empty()) return;

  journal.hold();
  bool recorded = true;
  for (Member& m : members) {
    recorded = journal.recordTaken(m.listed->name, road.mode, m.size, std::string());
    if (!recorded) break;
    m.entry = journal.find(m.listed->name);
  }
  if (!journal.flush() || !recorded) {
    // No transfer may begin unrecorded.
    logLine("Получение файла: '%s'...", members.front().listed->name.c_str());
    reportJournalFailure(road);
    road.halted = true;
    return;
  }
  journal.hold();
  std::vector<Member*> taken;
  {
    Transfers transfers(road.ftp, members);
    Conversions conversions(road);
    auto recordedAt = std::chrono::steady_clock::now();
    for (size_t i = 0; i < members.size() && !road.halted; ++i) {
      testStopPoint("taken");
      transfers.await(i);
      if (received(road, members[i])) {
        taken.push_back(&members[i]);
        conversions.add(&members[i]);
      }
      // The copies that came are recorded every so often while a long group
      // goes on: a run stopped meanwhile leaves them to the next one to
      // convert, instead of to fetch again.
      auto now = std::chrono::steady_clock::now();
      if (now - recordedAt >= kRecordCopiesEvery) {
        if (!flushJournal(road)) break;
        journal.hold();
        recordedAt = now;
      }
    }
    transfers.stop();
    if (!road.halted) conversions.finish();
  }
  if (!flushJournal(road) || road.halted) return;

  std::vector<Member*> durable;
  for (Member* m : taken) {
    if (m->entry->durable) durable.push_back(m);
  }
  bool deleting = road.settings.deleteRemote;
  if (deleting && !durable.empty()) {
    journal.hold();
    deleteMembersOnExchange(road, durable);
    if (!flushJournal(road)) return;
  }
  journal.hold();
  for (Member* m : durable) {
    // A run of mode v leaves the file on the exchange.
    forgetDamaged(road, m->entry->name);
    bool remoteDone = !deleting || reportRemoteDeletion(road, m->entry->name, m->remote);
    finishLocally(road, *m->entry, m->localPath, remoteDone);
  }
  flushJournal(road);
}

// The listed files' sizes in all; a sum past what 64 bits hold stays at the most they hold.
uint64_t listedBytes(const std::vector<const FtpEntry*>& files) {
  uint64_t sum = 0;
  for (const FtpEntry* e : files) sum = e->size > UINT64_MAX - sum ? UINT64_MAX : sum + e->size;
  return sum;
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
  tally.found += static_cast<int32_t>(files.size());
  if (files.empty()) {
    if (!mayMissCallData) logLine("Данных ВИРС на оборудовании нет\n");
    return;
  }

  std::vector<const FtpEntry*> group;
  uint64_t groupBytes = 0;
  size_t remainingFiles = files.size();
  uint64_t remainingBytes = listedBytes(files);
  GroupBounds bounds = groupBounds(remainingFiles, remainingBytes);
  for (const FtpEntry* entry : files) {
    --remainingFiles;
    remainingBytes -= std::min(remainingBytes, entry->size);
    const std::string& name = entry->name;
    if (!isSafeLocalName(name)) {
      logLine("Файл '%s' пропущен: имя не годится для локального файла\n", shownText(name).c_str());
      ++tally.failures;
      continue;
    }
    // Already on its road (converted, its deletion refused or unseen): the
    // journal's entry goes on with it, never a second conversion.
    if (road.journal.find(name) != nullptr) continue;
    if (keptDamagedAlready(road, *entry)) {
      reportKeptDamaged(name, keptCopyOf(road, name));
      ++tally.failures;
      continue;
    }
    if (!group.empty() && (group.size() == bounds.files || groupBytes > bounds.bytes ||
                           entry->size > bounds.bytes - groupBytes)) {
      takeGroup(road, group);
      if (road.halted) return;
      group.clear();
      groupBytes = 0;
      // This file and the ones after it.
      bounds = groupBounds(remainingFiles + 1, remainingBytes + entry->size);
    }
    group.push_back(entry);
    // Whatever size a listing claims, the sum cannot wrap: past the bound is past it.
    groupBytes = entry->size > bounds.bytes ? bounds.bytes + 1 : groupBytes + entry->size;
  }
  if (!group.empty()) takeGroup(road, group);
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
  Road road{*ftp, settings, journal, tally, settings.mode, false, DeletionCheck()};
  recover(road);
  if (!road.halted) takeListedFiles(road);
  if (!journal.compact()) {
    logLine("Ошибка записи журнала '%s'\n", Journal::kFileName);
    ++tally.failures;
  }
  return tally;
}

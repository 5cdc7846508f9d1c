#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_stop.h"
#include "platform/durable_append.h"
#include "platform/files.h"
#include "road/steps.h"
#include "util/helpers.h"

namespace roadsteps {

namespace {

// A file that cannot be unpacked or decoded stays on the exchange; its bytes
// are kept once in this folder under the data directory, as
// "damaged/<name>", with "damaged/<name>.listed" beside it: the listed size,
// the listing's date and time, the exchange it came from and, for a file cut
// short, "cut", one a line.
// While the listing shows the same file, later runs do not take it again and
// say where its copy is. Another exchange's file of the same name is kept
// beside it as "damaged/<name>.<exchange>".
//
// A file whose data stop short is not kept at once: the exchange may still be
// writing it. Its first such run notes it as "damaged/<name>.incomplete" (the
// same lines as a record, nothing kept) and leaves it on the exchange; a later
// run that finds it cut short again, unchanged, keeps it.
const char* const kDamagedFolder = "damaged";
const char* const kListedSuffix = ".listed";
const char* const kIncompleteSuffix = ".incomplete";
const char* const kCutReason = "cut";

struct KeptRecord {
  std::string size;
  std::string stamp;
  std::string exchange;  // empty: written before exchanges were told apart
  std::string reason;    // kCutReason, or empty: damaged
};

bool readKeptRecord(const std::string& path, KeptRecord& record) {
  std::string text;
  if (localPathKind(path) != PathKind::regularFile || !readWholeFile(path, text)) return false;
  size_t end = text.find('\n');
  size_t stampEnd = end == std::string::npos ? std::string::npos : text.find('\n', end + 1);
  if (stampEnd == std::string::npos) return false;
  record.size = text.substr(0, end);
  record.stamp = text.substr(end + 1, stampEnd - end - 1);
  size_t exchangeEnd = text.find('\n', stampEnd + 1);
  record.exchange = exchangeEnd == std::string::npos
                        ? std::string()
                        : text.substr(stampEnd + 1, exchangeEnd - stampEnd - 1);
  size_t reasonEnd =
      exchangeEnd == std::string::npos ? std::string::npos : text.find('\n', exchangeEnd + 1);
  record.reason = reasonEnd == std::string::npos
                      ? std::string()
                      : text.substr(exchangeEnd + 1, reasonEnd - exchangeEnd - 1);
  return true;
}

// Writes a record (what the listing showed of the entry) at path, on stable
// storage, in place of any before it; false when it cannot be.
bool writeKeptRecord(const Road& road, const JournalEntry& entry, const std::string& stamp,
                     const char* reason, const std::string& path) {
  std::string temp = path + ".tmp";
  deleteFile(temp);
  std::string text = std::to_string(entry.listedSize) + "\n" + stamp + "\n" +
                     road.settings.exchange + "\n" +
                     (reason[0] != '\0' ? reason + std::string("\n") : "");
  DurableAppendFile file;
  bool written = file.open(temp, false, true) && file.append(text.data(), text.size());
  file.close();
  if (written && replaceFile(temp, path)) return true;
  deleteFile(temp);
  return false;
}

// Whether the record tells the listed file: its size, and its date and time
// at the precision both show.
bool recordShows(const KeptRecord& record, bool sizeKnown, uint64_t size,
                 const std::string& stamp) {
  bool stampsKnown = !record.stamp.empty() && !stamp.empty();
  // Without a size or a stamp to compare, a changed file could not be told.
  if (!sizeKnown && !stampsKnown) return false;
  if (sizeKnown && record.size != std::to_string(size)) return false;
  return !stampsKnown || stampsAgree(record.stamp, stamp);
}

// Of this exchange: written before exchanges were told apart, under this
// copy's identity, or under what its entries carried before it had one.
bool ofThisExchange(const Road& road, const KeptRecord& record) {
  return record.exchange.empty() || record.exchange == road.settings.exchange ||
         (!road.settings.formerExchange.empty() &&
          record.exchange == road.settings.formerExchange);
}

}  // namespace

std::string keptCopyOf(const Road& road, const std::string& name) {
  const std::string& dataDir = road.settings.conversion.naming.dataDir;
  std::string plain = joinPath(joinPath(dataDir, kDamagedFolder, kPathSeparator), name,
                               kPathSeparator);
  KeptRecord record;
  if (road.settings.exchange.empty() || !readKeptRecord(plain + kListedSuffix, record) ||
      ofThisExchange(road, record)) {
    return plain;
  }
  // Kept beside another exchange's copy before this copy had an identity.
  if (!road.settings.formerExchange.empty()) {
    std::string former = plain + "." + road.settings.formerExchange;
    if (localPathKind(former) == PathKind::regularFile) return former;
  }
  return plain + "." + road.settings.exchange;
}

void reportKeptDamaged(const Road& road, const std::string& name) {
  std::string kept = keptCopyOf(road, name);
  KeptRecord record;
  if (readKeptRecord(kept + kListedSuffix, record) && record.reason == kCutReason) {
    logLine(
        "Файл '%s' неполон: его данные обрываются, а сам он не изменился с прошлого запуска; "
        "его копия сохранена в '%s': файл оставлен на оборудовании\n",
        name.c_str(), kept.c_str());
    return;
  }
  logLine("Файл '%s' повреждён, его копия сохранена в '%s': файл оставлен на оборудовании\n",
          name.c_str(), kept.c_str());
}

// Moves a damaged file's local copy into the damaged folder with what the
// listing showed of it; the journal lets go of the file only once the move is
// on stable storage. A copy that cannot be moved stays where it is, and the
// entry with it: the next run tries again.
void keepDamaged(Road& road, JournalEntry& entry, const std::string& stamp, bool cutShort) {
  const std::string localPath = copyPathOf(road, entry);
  const std::string& dataDir = road.settings.conversion.naming.dataDir;
  std::string folder = joinPath(dataDir, kDamagedFolder, kPathSeparator);
  std::string kept = keptCopyOf(road, entry.name);
  // makeDirectory accepts no link in the folder's place.
  // The record first: a copy is never kept without what the listing showed.
  // The copy's bytes are on stable storage before its new name, and both
  // folders' entries before the journal lets go of the file.
  bool moved =
      makeDirectory(folder) &&
      writeKeptRecord(road, entry, stamp, cutShort ? kCutReason : "", kept + kListedSuffix) &&
      fileappend::sync(localPath) && replaceFile(localPath, kept) && syncDirectory(folder) &&
      syncDirectory(dataDir);
  if (!moved) {
    logLine("Файл '%s' %s, его копию не удалось перенести в '%s': она оставлена в '%s'\n",
            entry.name.c_str(), cutShort ? "неполон" : "повреждён", kept.c_str(),
            localPath.c_str());
    ++road.tally.failures;
    return;
  }
  testStopPoint("kept-damaged");
  road.journal.recordFinished(entry);
  deleteFile(kept + kIncompleteSuffix);
  reportKeptDamaged(road, entry.name);
}

// Whether the listed file is the damaged one kept already: the kept copy is
// there and the listing shows the size and the date and time it showed then.
bool keptDamagedAlready(const Road& road, const FtpEntry& listed) {
  std::string kept = keptCopyOf(road, listed.name);
  KeptRecord record;
  if (localPathKind(kept) != PathKind::regularFile ||
      !readKeptRecord(kept + kListedSuffix, record) || !ofThisExchange(road, record)) {
    return false;
  }
  return recordShows(record, listed.sizeKnown, listed.size, listed.stamp);
}

// A file converted at last: a damaged copy kept of it earlier goes.
void forgetDamaged(const Road& road, const std::string& name) {
  std::string kept = keptCopyOf(road, name);
  std::string record = kept + kListedSuffix;
  KeptRecord known;
  if (readKeptRecord(record, known) && !ofThisExchange(road, known)) return;
  deleteFile(kept + kIncompleteSuffix);
  if (localPathKind(kept) == PathKind::missing && localPathKind(record) == PathKind::missing)
    return;
  logLine("Удаление копии повреждённого файла: '%s'...", kept.c_str());
  // The record last: a copy is never left without it.
  int error = 0;
  auto gone = [&error](const std::string& path) {
    if (deleteFile(path)) return true;
    error = lastSystemError();
    return !pathExists(path);
  };
  bool removed = gone(kept) && gone(record);
  logLine(removed ? " -> Ок\n" : " -> Ошибка\n");
  if (!removed) logNote("Причина: %s\n", systemErrorText(error).c_str());
}

namespace {

// What the exchange shows now of a file taken, by name.
struct Looked {
  bool answered = false;  // false: the exchange could not be asked
  bool present = false;
  uint64_t size = 0;
  std::string stamp;
};

// Whether a file whose copy came cut short was taken whole as the exchange
// holds it: false when the exchange has changed it since (or no longer has
// it), the writing then not done.
bool unchangedSinceTaken(const JournalEntry& entry, const Looked& now) {
  return now.present && now.size == entry.listedSize && stampsAgree(entry.listedTime, now.stamp);
}

// Notes a file cut short for one run of grace; false when the note cannot be written.
bool noteIncomplete(Road& road, const JournalEntry& entry) {
  std::string folder =
      joinPath(road.settings.conversion.naming.dataDir, kDamagedFolder, kPathSeparator);
  std::string note = keptCopyOf(road, entry.name) + kIncompleteSuffix;
  return makeDirectory(folder) && writeKeptRecord(road, entry, entry.listedTime, "", note) &&
         syncDirectory(folder);
}

// Whether an earlier run noted this very file (its size, date and time) as cut short.
bool notedIncomplete(const Road& road, const JournalEntry& entry) {
  KeptRecord note;
  return readKeptRecord(keptCopyOf(road, entry.name) + kIncompleteSuffix, note) &&
         ofThisExchange(road, note) && recordShows(note, true, entry.listedSize, entry.listedTime);
}

// The copy goes and the entry is finished: the exchange keeps the file.
void dropPartialCopy(Road& road, JournalEntry& entry) {
  if (removeCopy(road, entry)) road.journal.recordFinished(entry);
}

}  // namespace

void judgePartial(Road& road, const std::vector<JournalEntry*>& entries) {
  if (entries.empty()) return;
  FtpListing listing;
  bool listed = road.exchange.list(listing);
  std::vector<const FtpEntry*> seen;
  for (const FtpEntry& e : listing.entries) {
    if (!e.isDirectory) seen.push_back(&e);
  }
  auto byName = [](const FtpEntry* a, const FtpEntry* b) { return a->name < b->name; };
  std::stable_sort(seen.begin(), seen.end(), byName);
  for (JournalEntry* entry : entries) {
    if (road.stopped()) return;
    const std::string& name = entry->name;
    road.leftForNextRun.insert(name);
    Looked now;
    now.answered = listed;
    FtpEntry key;
    key.name = name;
    auto found = std::lower_bound(seen.begin(), seen.end(), &key, byName);
    if (listed && found != seen.end() && (*found)->name == name) {
      now.present = true;
      now.stamp = (*found)->stamp;
      now.size = (*found)->size;
      if (!(*found)->sizeKnown) now.answered = road.exchange.size(name, now.size);
    }
    if (!now.answered) {
      // Unknown whether it is still written: taken again by the next run.
      logLine("Проверка файла на FTP: '%s'...", name.c_str());
      road.exchange.reportError(road.exchange.lastError());
      ++road.tally.failures;
      giveBack(road, *entry);
      continue;
    }
    if (!now.present) {
      logLine("Файла '%s' больше нет на оборудовании: его неполная копия удалена\n", name.c_str());
      dropPartialCopy(road, *entry);
      continue;
    }
    if (!unchangedSinceTaken(*entry, now)) {
      logLine("Файл '%s' ещё записывается на оборудовании: оставлен до следующего запуска\n",
              name.c_str());
      dropPartialCopy(road, *entry);
      continue;
    }
    if (notedIncomplete(road, *entry)) {
      // As it was a run ago: its writing was cut short.
      ++road.tally.failures;
      keepDamaged(road, *entry, entry->listedTime, true);
      continue;
    }
    if (!noteIncomplete(road, *entry)) {
      logLine("Файл '%s' неполон: отметку о нём не удалось записать в '%s'\n", name.c_str(),
              (keptCopyOf(road, name) + kIncompleteSuffix).c_str());
      ++road.tally.failures;
      giveBack(road, *entry);
      continue;
    }
    logLine(
        "Файл '%s' неполон: его данные обрываются; он оставлен на оборудовании до следующего "
        "запуска, и если до тех пор он не изменится, его копия будет сохранена в '%s'\n",
        name.c_str(), keptCopyOf(road, name).c_str());
    dropPartialCopy(road, *entry);
  }
}

}  // namespace roadsteps

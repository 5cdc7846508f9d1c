#include <string>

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
// the listing's date and time and the exchange it came from, one a line.
// While the listing shows the same file, later runs do not take it again and
// say where its copy is. Another exchange's file of the same name is kept
// beside it as "damaged/<name>.<exchange>".
const char* const kDamagedFolder = "damaged";
const char* const kListedSuffix = ".listed";

struct KeptRecord {
  std::string size;
  std::string stamp;
  std::string exchange;  // empty: written before exchanges were told apart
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
  return true;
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

void reportKeptDamaged(const std::string& name, const std::string& kept) {
  logLine("Файл '%s' повреждён, его копия сохранена в '%s': файл оставлен на оборудовании\n",
          name.c_str(), kept.c_str());
}

// Moves a damaged file's local copy into the damaged folder with what the
// listing showed of it; the journal lets go of the file only once the move is
// on stable storage. A copy that cannot be moved stays where it is, and the
// entry with it: the next run tries again.
void keepDamaged(Road& road, JournalEntry& entry, const std::string& stamp) {
  const std::string localPath = copyPathOf(road, entry);
  const std::string& dataDir = road.settings.conversion.naming.dataDir;
  std::string folder = joinPath(dataDir, kDamagedFolder, kPathSeparator);
  std::string kept = keptCopyOf(road, entry.name);
  std::string record = kept + kListedSuffix;
  std::string temp = record + ".tmp";
  // makeDirectory accepts no link in the folder's place.
  bool moved = makeDirectory(folder);
  if (moved) {
    deleteFile(temp);
    std::string text =
        std::to_string(entry.listedSize) + "\n" + stamp + "\n" + road.settings.exchange + "\n";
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
    ++road.tally.failures;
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
  KeptRecord record;
  if (localPathKind(kept) != PathKind::regularFile ||
      !readKeptRecord(kept + kListedSuffix, record) || !ofThisExchange(road, record)) {
    return false;
  }
  bool stampsKnown = !record.stamp.empty() && !listed.stamp.empty();
  // Without a size or a stamp to compare, a changed file could not be told.
  if (!listed.sizeKnown && !stampsKnown) return false;
  if (listed.sizeKnown && record.size != std::to_string(listed.size)) return false;
  return !stampsKnown || stampsAgree(record.stamp, listed.stamp);
}

// A file converted at last: a damaged copy kept of it earlier goes.
void forgetDamaged(const Road& road, const std::string& name) {
  std::string kept = keptCopyOf(road, name);
  std::string record = kept + kListedSuffix;
  KeptRecord known;
  if (readKeptRecord(record, known) && !ofThisExchange(road, known)) return;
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

}  // namespace roadsteps

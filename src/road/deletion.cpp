// Deletion on the exchange: durable -> remote-gone (or changed), each file
// checked against what was taken right before its DELE.
#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/test_stop.h"
#include "road/steps.h"
#include "util/helpers.h"

namespace roadsteps {

namespace {

// The day files an entry's lines went to, for the operator: "'a', 'b'".
std::string dayFilesOf(const JournalEntry& entry) {
  std::string names;
  for (const DayFileMark& d : entry.days) {
    names += (names.empty() ? "'" : ", '") + shownText(d.name) + "'";
  }
  return names;
}

}  // namespace

// Reports a file's deletion on the exchange; true when the exchange is done
// with (the file converted is no longer there, or changed and left there).
bool reportRemoteDeletion(Road& road, const JournalEntry& entry, const RemoteDeletion& deletion) {
  const char* name = entry.name.c_str();
  logLine("Удаление файла на FTP: '%s'...", name);
  switch (deletion.outcome) {
    case RemoteOutcome::gone:
      logLine(" -> Ок\n");
      testStopPoint("remote-gone");
      return true;
    case RemoteOutcome::changed:
      // Left there on purpose: the next run converts what was added.
      logLine(" -> Не удалён\n");
      logLine(
          "Файл '%s' изменён на оборудовании после получения: не удалён; новые записи будут "
          "получены следующим запуском\n",
          name);
      logNote("Файл '%s': на оборудовании %s байт, при получении было %s байт\n", name,
              std::to_string(deletion.size).c_str(), std::to_string(entry.listedSize).c_str());
      testStopPoint("changed");
      return true;
    case RemoteOutcome::takenByOther: {
      logLine(" -> Ошибка\n");
      logLine(
          "Файл '%s' удалён с оборудования не этой программой: файлы этой станции забирает ещё "
          "одна программа\n",
          name);
      std::string days = dayFilesOf(entry);
      if (days.empty()) {
        logLine("Звонков в файле '%s' не было\n", name);
      } else {
        logLine("Звонки файла '%s' записаны в файлы суток: %s\n", name, days.c_str());
      }
      logNote("Папка данных: '%s'\n", road.settings.conversion.naming.dataDir.c_str());
      ++road.tally.failures;
      testStopPoint("taken-by-other");
      return true;
    }
    case RemoteOutcome::notAsked:
      road.exchange.reportError(deletion.error);
      break;
    case RemoteOutcome::stayed:
      logLine(" -> Ошибка\n");
      logLine("Файл '%s' остался на оборудовании, хотя сервер подтвердил удаление\n", name);
      break;
    default:
      logLine(" -> Ошибка\n");
      break;
  }
  ++road.tally.failures;
  return false;
}

namespace {

void cannotAsk(const Road& road, RemoteDeletion& deletion) {
  deletion.outcome = RemoteOutcome::notAsked;
  deletion.error = road.exchange.lastError();
}

// The files of one listing by name, looked up once per file: a walk over a
// long listing for each would cost their product. One sorted block, not a
// node per file: Wine's heap pays dearly for many small blocks.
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

// The exchange's word on a file from a listing (SIZE where it gives no
// size); false when it cannot be had.
bool seenInListing(Road& road, const ListedFiles& listed, const JournalEntry& entry,
                   RemoteFileInfo& info, std::string& stamp) {
  info = RemoteFileInfo();
  info.presence = RemoteFileInfo::absent;
  stamp.clear();
  const FtpEntry* e = listed.find(entry.name);
  if (e == nullptr) return true;
  stamp = e->stamp;
  if (e->sizeKnown) {
    info.presence = RemoteFileInfo::present;
    info.size = e->size;
    return true;
  }
  return road.exchange.fileInfo(entry.name, info, true, false) &&
         info.presence != RemoteFileInfo::unknown;
}

// The file the listing shows is the one the entry took: its size, and its
// date and time at the precision both listings give.
bool sameAsTaken(const JournalEntry& entry, const RemoteFileInfo& info, const std::string& stamp) {
  return info.presence == RemoteFileInfo::present && info.size == entry.listedSize &&
         stampsAgree(entry.listedTime, stamp);
}

// A file this run took that is gone before its own deletion was taken by
// another program; one of an earlier run may be gone by that run's deletion.
RemoteOutcome absentOutcome(const Deletion& d) {
  return d.takenThisRun ? RemoteOutcome::takenByOther : RemoteOutcome::gone;
}

// From what the exchange shows now, asks for the deletion where it is due:
// true when DELE was answered, the deletion then still to be seen;
// otherwise the deletion's remote tells the outcome.
bool askDeletion(Road& road, Deletion& d, const RemoteFileInfo& info, const std::string& stamp) {
  const JournalEntry& entry = *d.entry;
  RemoteDeletion& deletion = d.remote;
  bool listed = info.presence == RemoteFileInfo::present;
  if (listed && !sameAsTaken(entry, info, stamp)) {
    deletion.outcome = RemoteOutcome::changed;
    deletion.size = info.size;
    return false;
  }
  // Asked again right before the deletion: a file the exchange went on
  // writing since the listing must not go with what it gained. (A file the
  // listing did not show is believed gone only when SIZE does not find it
  // either, or cannot tell.)
  RemoteFileInfo now;
  if (!road.exchange.fileInfo(entry.name, now, true, false)) {
    cannotAsk(road, deletion);
    return false;
  }
  if (now.presence == RemoteFileInfo::absent ||
      (!listed && now.presence != RemoteFileInfo::present)) {
    deletion.outcome = absentOutcome(d);
    return false;
  }
  if (now.presence == RemoteFileInfo::present && now.size != entry.listedSize) {
    deletion.outcome = RemoteOutcome::changed;
    deletion.size = now.size;
    return false;
  }
  if (!road.exchange.remove(entry.name)) {
    deletion.outcome = RemoteOutcome::refused;
    // Refused because someone else took it just now?
    RemoteFileInfo after;
    if (d.takenThisRun && road.exchange.fileInfo(entry.name, after, true, false) &&
        after.presence == RemoteFileInfo::absent) {
      deletion.outcome = RemoteOutcome::takenByOther;
    }
    return false;
  }
  testStopPoint("deleted");
  return true;
}

}  // namespace

void deleteOnExchange(Road& road, std::vector<Deletion>& deletions) {
  if (deletions.empty()) return;
  std::vector<Deletion*> asked;
  FtpListing listing;
  bool listed = road.exchange.list(listing);
  ListedFiles before(listing);
  for (Deletion& d : deletions) {
    RemoteFileInfo info;
    std::string stamp;
    if (!listed || !seenInListing(road, before, *d.entry, info, stamp)) {
      cannotAsk(road, d.remote);
    } else if (askDeletion(road, d, info, stamp)) {
      asked.push_back(&d);
    }
  }
  if (!asked.empty()) {
    FtpListing again;
    listed = road.exchange.list(again);
    ListedFiles after(again);
    for (Deletion* d : asked) {
      RemoteFileInfo info;
      std::string stamp;
      if (!listed || !seenInListing(road, after, *d->entry, info, stamp)) {
        cannotAsk(road, d->remote);
      } else {
        d->remote.outcome =
            sameAsTaken(*d->entry, info, stamp) ? RemoteOutcome::stayed : RemoteOutcome::gone;
      }
    }
  }
  // The files converted that are no longer there, and the ones changed
  // since (taken again later, without what was converted).
  for (Deletion& d : deletions) {
    RemoteOutcome o = d.remote.outcome;
    if (o == RemoteOutcome::gone || o == RemoteOutcome::takenByOther) {
      road.journal.recordRemoteGone(*d.entry);  // durable -> remote-gone
    } else if (o == RemoteOutcome::changed) {
      road.journal.recordChanged(*d.entry);  // durable -> changed
    }
  }
}

}  // namespace roadsteps

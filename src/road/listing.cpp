#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "road/group_bounds.h"
#include "road/steps.h"
#include "util/helpers.h"
#include "util/names.h"

namespace roadsteps {

namespace {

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

// The listed files' sizes in all; a sum past what 64 bits hold stays at the most they hold.
uint64_t listedBytes(const std::vector<FtpEntry*>& files) {
  uint64_t sum = 0;
  for (const FtpEntry* e : files) sum = e->size > UINT64_MAX - sum ? UINT64_MAX : sum + e->size;
  return sum;
}

// The files changed after their conversion that a listing read whole no
// longer shows: nothing of them is left to take, and what they converted
// need not be remembered.
void forgetChangedGone(Road& road, const std::vector<FtpEntry*>& files) {
  std::set<std::string> listed;
  for (const FtpEntry* e : files) listed.insert(e->name);
  for (JournalEntry* entry : road.journal.unfinished()) {
    if (entry->state == RoadState::changed && road.journal.ours(*entry) &&
        listed.count(entry->name) == 0) {
      road.journal.recordFinished(*entry);
    }
  }
}

// Already on its road (converted, its deletion refused or unseen, or left
// for the next run): the journal's entry goes on with it, never a second
// conversion. One changed since its conversion is taken again by a run that
// deletes, which converts only what was added.
bool onItsRoad(Road& road, const std::string& name) {
  if (road.leftForNextRun.count(name) != 0) return true;
  const JournalEntry* known = road.journal.find(name);
  if (known != nullptr && known->state != RoadState::changed) return true;
  return !road.settings.deleteRemote && road.journal.changedEntry(name) != nullptr;
}

// What a listed call-data file is to the run.
enum class Listed : uint8_t {
  badName,      // no name a local file may have
  onItsRoad,    // the journal's already, or left for the next run already
  keptDamaged,  // its damaged copy is kept, and it is unchanged
  fresh,        // new: taken once it has settled
  writing,      // new, but it changed between the two looks
  gone,         // new, but gone by the second look
  unlooked,     // new, but the second look could not be had
};

// The size of a listed file: from the listing, else asked (SIZE); false
// when it cannot be had.
bool sizeOf(Road& road, const FtpEntry& entry, uint64_t& size) {
  size = entry.size;
  return entry.sizeKnown || road.exchange.size(entry.name, size);
}

// The second look at the new files: a listing once settleInterval has passed
// since the first one ended (the time spent meanwhile counts). A file it
// shows with another size or another date and time is still being written,
// and waits for the next run; one it no longer shows is not taken.
void lookAgain(Road& road, const std::vector<FtpEntry*>& files, std::vector<Listed>& kinds,
               std::chrono::steady_clock::time_point firstLooked) {
  // The first look's sizes where its listing gave none.
  for (size_t i = 0; i < files.size(); ++i) {
    FtpEntry& e = *files[i];
    if (kinds[i] != Listed::fresh || e.sizeKnown) continue;
    if (road.exchange.size(e.name, e.size)) e.sizeKnown = true;
  }
  auto due = firstLooked + road.settings.settleInterval;
  auto now = std::chrono::steady_clock::now();
  if (now < due) std::this_thread::sleep_for(due - now);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - firstLooked);
  FtpListing again;
  if (!road.exchange.list(again)) {
    logLine("Получение списка файлов...");
    road.exchange.reportError(road.exchange.lastError());
    ++road.tally.failures;
    logNote(
        "Новые файлы не получены: второй список файлов, который показал бы, что их запись "
        "закончена, получить не удалось\n");
    for (Listed& k : kinds) {
      if (k == Listed::fresh) k = Listed::unlooked;
    }
    return;
  }
  logNote("Второй список файлов запрошен через %s мс после первого\n",
          std::to_string(waited.count()).c_str());
  std::vector<const FtpEntry*> seen;
  seen.reserve(again.entries.size());
  for (const FtpEntry& e : again.entries) {
    if (!e.isDirectory) seen.push_back(&e);
  }
  auto byName = [](const FtpEntry* a, const FtpEntry* b) { return a->name < b->name; };
  std::stable_sort(seen.begin(), seen.end(), byName);
  for (size_t i = 0; i < files.size(); ++i) {
    if (kinds[i] != Listed::fresh) continue;
    const FtpEntry& first = *files[i];
    auto found = std::lower_bound(seen.begin(), seen.end(), files[i], byName);
    if (found == seen.end() || (*found)->name != first.name) {
      kinds[i] = Listed::gone;
      continue;
    }
    bool same = stampsAgree(first.stamp, (*found)->stamp);
    uint64_t size = 0;
    if (same && first.sizeKnown) same = sizeOf(road, **found, size) && size == first.size;
    if (!same) kinds[i] = Listed::writing;
  }
}

// What each listed file is to the run, as far as the first look tells;
// true when one of them is new.
bool classify(Road& road, const std::vector<FtpEntry*>& files, std::vector<Listed>& kinds) {
  bool anyFresh = false;
  for (size_t i = 0; i < files.size(); ++i) {
    const FtpEntry& entry = *files[i];
    if (!isPlainFileName(entry.name)) {
      kinds[i] = Listed::badName;
    } else if (onItsRoad(road, entry.name)) {
      kinds[i] = Listed::onItsRoad;
    } else if (keptDamagedAlready(road, entry)) {
      kinds[i] = Listed::keptDamaged;
    } else {
      anyFresh = true;
    }
  }
  return anyFresh;
}

// Whether a listed file is taken now; why not is told where it matters.
bool toBeTaken(Road& road, const std::string& name, Listed kind) {
  switch (kind) {
    case Listed::badName:
      logLine("Файл '%s' пропущен: имя не годится для локального файла\n", shownText(name).c_str());
      ++road.tally.failures;
      return false;
    case Listed::keptDamaged:
      reportKeptDamaged(road, name);
      ++road.tally.failures;
      return false;
    case Listed::writing:
      logLine("Файл '%s' ещё записывается на оборудовании: оставлен до следующего запуска\n",
              name.c_str());
      return false;
    case Listed::gone:
      logNote("Файл '%s' исчез с оборудования до приёма\n", name.c_str());
      return false;
    case Listed::onItsRoad:
    case Listed::unlooked:
      return false;
    case Listed::fresh:
      break;
  }
  return true;
}

}  // namespace

void takeListedFiles(Road& road) {
  Exchange* ftp = &road.exchange;
  FilesTally& tally = road.tally;
  logLine("Получение списка файлов...");
  FtpListing listing;
  if (!ftp->list(listing)) {
    // Not "no data": a listing that failed (often an active-mode data
    // connection a firewall stops) must say so.
    ftp->reportError(ftp->lastError());
    ++tally.failures;
    return;
  }
  auto listedAt = std::chrono::steady_clock::now();
  logLine(" -> Ок\n");
  // A line read neither by its style nor by name may be a call-data file
  // left on the exchange: it is shown, and the run must not look clean.
  bool mayMissCallData = false;
  for (const std::string& line : listing.unreadLines) {
    logLine("Строка списка файлов не прочитана: '%s'\n", shownText(line).c_str());
    if (mayNameCallData(line)) mayMissCallData = true;
  }
  if (mayMissCallData) ++tally.failures;
  std::vector<FtpEntry*> files;
  for (FtpEntry& entry : listing.entries) {
    if (entry.isDirectory || entry.name.empty() || isHiddenFileName(entry.name)) continue;
    if (matches(kPattern, entry.name.c_str())) files.push_back(&entry);
  }
  tally.found += static_cast<int32_t>(files.size());
  if (listing.unreadLines.empty()) forgetChangedGone(road, files);
  if (files.empty()) {
    if (!mayMissCallData) logLine("Данных ВИРС на оборудовании нет\n");
    return;
  }

  std::vector<Listed> kinds(files.size(), Listed::fresh);
  // One second look for all the new files, before any of them is taken.
  if (classify(road, files, kinds)) lookAgain(road, files, kinds, listedAt);

  std::vector<const FtpEntry*> group;
  GroupCutter cutter(files.size(), listedBytes(files));
  for (size_t i = 0; i < files.size(); ++i) {
    const FtpEntry* entry = files[i];
    cutter.pass(entry->size);
    if (!toBeTaken(road, entry->name, kinds[i])) continue;
    if (cutter.join(entry->size)) {
      takeGroup(road, group);
      if (road.stopped()) return;
      group.clear();
    }
    group.push_back(entry);
  }
  if (!group.empty()) takeGroup(road, group);
}

}  // namespace roadsteps

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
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
uint64_t listedBytes(const std::vector<const FtpEntry*>& files) {
  uint64_t sum = 0;
  for (const FtpEntry* e : files) sum = e->size > UINT64_MAX - sum ? UINT64_MAX : sum + e->size;
  return sum;
}

// The files changed after their conversion that a listing read whole no
// longer shows: nothing of them is left to take, and what they converted
// need not be remembered.
void forgetChangedGone(Road& road, const std::vector<const FtpEntry*>& files) {
  std::set<std::string> listed;
  for (const FtpEntry* e : files) listed.insert(e->name);
  for (JournalEntry* entry : road.journal.unfinished()) {
    if (entry->state == RoadState::changed && road.journal.ours(*entry) &&
        listed.count(entry->name) == 0) {
      road.journal.recordFinished(*entry);
    }
  }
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
    if (entry.isDirectory || entry.name.empty() || isHiddenFileName(entry.name)) continue;
    if (matches(kPattern, entry.name.c_str())) files.push_back(&entry);
  }
  tally.found += static_cast<int32_t>(files.size());
  if (listing.unreadLines.empty()) forgetChangedGone(road, files);
  if (files.empty()) {
    if (!mayMissCallData) logLine("Данных ВИРС на оборудовании нет\n");
    return;
  }

  std::vector<const FtpEntry*> group;
  GroupCutter cutter(files.size(), listedBytes(files));
  for (const FtpEntry* entry : files) {
    cutter.pass(entry->size);
    const std::string& name = entry->name;
    if (!isPlainFileName(name)) {
      logLine("Файл '%s' пропущен: имя не годится для локального файла\n", shownText(name).c_str());
      ++tally.failures;
      continue;
    }
    // Already on its road (converted, its deletion refused or unseen): the
    // journal's entry goes on with it, never a second conversion. One changed
    // since its conversion is taken again by a run that deletes, which
    // converts only what was added.
    const JournalEntry* known = road.journal.find(name);
    if (known != nullptr && known->state != RoadState::changed) continue;
    if (!road.settings.deleteRemote && road.journal.changedEntry(name) != nullptr) continue;
    if (keptDamagedAlready(road, *entry)) {
      reportKeptDamaged(name, keptCopyOf(road, name));
      ++tally.failures;
      continue;
    }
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

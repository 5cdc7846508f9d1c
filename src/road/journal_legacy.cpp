// The journals of the programs before: format 1 (kinds by letter) and
// format 2 (kinds by name), whose entries were known by the file's name
// alone. Read once, then rewritten in this program's format.
#include <memory>
#include <string>
#include <vector>

#include "road/journal.h"
#include "road/journal_records.h"

using namespace journalrecords;

// A former entry begun: it ends any older one of its name, as the former
// programs did, and its copy has the file's own name.
void Journal::beginLegacy(JournalRecord kind, const std::vector<std::string>& f) {
  const std::string& name = f[0];
  if (JournalEntry* old = find(name)) {
    old->state = RoadState::finished;
    unfinished_.erase(entryKey(old->exchange, name));
  }
  auto e = std::make_unique<JournalEntry>();
  e->id = newId();
  e->name = name;
  e->exchange = exchange_;
  e->copy = name;  // the former programs kept the remote name
  if (kind == JournalRecord::localBegun) {
    e->mode = 'l';
    e->state = RoadState::localBegun;
  } else {
    e->mode = f.size() > 1 && !f[1].empty() ? f[1][0] : 'a';
    e->listedSize = f.size() > 2 ? toU64(f[2]) : 0;
    e->modified = f.size() > 3 ? f[3] : std::string();
    e->state = RoadState::taken;
  }
  e->order = entries_.size();
  unfinished_[entryKey(e->exchange, name)] = e.get();
  byId_[e->id] = e.get();
  entries_.push_back(std::move(e));
}

// A record of the formats before: entries known by name, the state made
// of what the records said of the file, whatever their order.
bool Journal::applyLegacy(JournalRecord kind, const std::vector<std::string>& f) {
  if (f.empty()) return true;
  const std::string& name = f[0];
  if (kind == JournalRecord::taken || kind == JournalRecord::localBegun) {
    beginLegacy(kind, f);
    return true;
  }
  JournalEntry* e = find(name);
  if (e == nullptr) return true;
  RoadState s = e->state;
  bool local = e->mode == 'l';
  switch (kind) {
    case JournalRecord::fetched:
      e->crc = f.size() > 1 ? toU32(f[1]) : 0;
      e->length = f.size() > 2 ? toU32(f[2]) : 0;
      if (s == RoadState::taken) e->state = RoadState::fetched;
      break;
    case JournalRecord::appending:
      // Sizes before only: the bound after is not known, nothing is cut past
      // what the former program could have appended... which it did not say:
      // the bound is left open.
      for (size_t i = 1; i + 1 < f.size(); i += 2) {
        DayFileMark mark;
        mark.name = f[i];
        mark.existed = parseU64(f[i + 1], mark.size);
        mark.after = UINT64_MAX;
        e->days.push_back(mark);
      }
      if (s == RoadState::fetched || s == RoadState::localBegun) e->state = RoadState::appending;
      break;
    case JournalRecord::durable:
      if (local) {
        // Mode l's lines are durable: nothing to take back, its file is the operator's.
        e->days.clear();
        e->state = RoadState::localBegun;
      } else if (s == RoadState::fetched || s == RoadState::appending) {
        e->state = RoadState::durable;
      }
      break;
    case JournalRecord::undone:
      e->days.clear();
      if (s == RoadState::appending) e->state = local ? RoadState::localBegun : RoadState::fetched;
      break;
    case JournalRecord::remoteGone:
      // Deleted on the exchange after the local copy was: deleting the copy
      // again costs nothing.
      if (!local && (s == RoadState::durable || s == RoadState::localGone)) {
        e->state = RoadState::remoteGone;
      }
      break;
    case JournalRecord::localGone:
      // Before the exchange's deletion (it was refused): the deletion is still
      // due, and deleting a copy that is gone again costs nothing.
      if (!local && s == RoadState::remoteGone) e->state = RoadState::localGone;
      break;
    case JournalRecord::finished:
      e->state = RoadState::finished;
      unfinished_.erase(entryKey(e->exchange, name));
      break;
    default:
      break;
  }
  return true;
}

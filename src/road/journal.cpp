#include "road/journal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/log.h"
#include "base/test_stop.h"
#include "platform/durable_append.h"
#include "platform/files.h"
#include "road/journal_records.h"
#include "util/helpers.h"

using namespace journalrecords;

const char* const Journal::kFileName = ".vk4820.journal";

struct Journal::File {
  DurableAppendFile out;
};

namespace {

struct Transition {
  RoadState from;
  JournalRecord record;
  RoadState to;
};
const Transition kTransitions[] = {
    {RoadState::taken, JournalRecord::fetched, RoadState::fetched},
    {RoadState::taken, JournalRecord::finished, RoadState::finished},
    {RoadState::fetched, JournalRecord::appending, RoadState::appending},
    {RoadState::fetched, JournalRecord::durable, RoadState::durable},
    {RoadState::fetched, JournalRecord::finished, RoadState::finished},
    {RoadState::localBegun, JournalRecord::appending, RoadState::appending},
    {RoadState::localBegun, JournalRecord::finished, RoadState::finished},
    {RoadState::appending, JournalRecord::appending, RoadState::appending},
    {RoadState::appending, JournalRecord::durable, RoadState::durable},
    {RoadState::appending, JournalRecord::undone, RoadState::fetched},
    {RoadState::durable, JournalRecord::remoteGone, RoadState::remoteGone},
    {RoadState::durable, JournalRecord::localGone, RoadState::localGone},
    {RoadState::durable, JournalRecord::finished, RoadState::finished},
    {RoadState::durable, JournalRecord::changed, RoadState::changed},
    {RoadState::changed, JournalRecord::finished, RoadState::finished},
    {RoadState::remoteGone, JournalRecord::localGone, RoadState::localGone},
    {RoadState::remoteGone, JournalRecord::finished, RoadState::finished},
    {RoadState::localGone, JournalRecord::finished, RoadState::finished},
};

// The local copy of an entry: a name of the program's own, which no name on
// the exchange (a device name, a case twin, a trailing dot) can share.
std::string copyNameOf(const std::string& id) { return ".vk4820-" + id + ".copy"; }

// "before:after" (before "-" for a file the appends made).
bool parseMark(const std::string& text, DayFileMark& mark) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string before = text.substr(0, colon);
  mark.existed = before != "-";
  if (mark.existed && !parseU64(before, mark.size)) return false;
  if (!mark.existed) mark.size = 0;
  return parseU64(text.substr(colon + 1), mark.after);
}

// A count of records and their CRC-32, as two fields.
bool parseBefore(const std::string& count, const std::string& crc, ConvertedBefore& out) {
  uint64_t value = 0;
  if (!parseU64(count, out.records) || !parseU64(crc, value) || value > UINT32_MAX) return false;
  out.crc = static_cast<uint32_t>(value);
  return true;
}

std::string entryRecords(const JournalEntry& e) {
  std::string out;
  auto line = [&out](JournalRecord kind, const std::vector<std::string>& fields) {
    out += recordLine(kind, fields);
  };
  const std::string& id = e.id;
  if (e.mode == 'l') {
    line(JournalRecord::localBegun, {id, e.name, e.exchange});
  } else {
    std::vector<std::string> taken = {id,
                                      e.name,
                                      std::string(1, e.mode),
                                      std::to_string(e.listedSize),
                                      e.listedTime,
                                      e.exchange,
                                      e.copy,
                                      e.modified};
    if (e.before.records > 0) {
      taken.push_back(std::to_string(e.before.records));
      taken.push_back(std::to_string(e.before.crc));
    }
    line(JournalRecord::taken, taken);
    if (e.state == RoadState::taken) return out;
    line(JournalRecord::fetched, {id, std::to_string(e.crc), std::to_string(e.length)});
  }
  if (e.state == RoadState::fetched || e.state == RoadState::localBegun) return out;
  // A durable file keeps its day files' sizes too: a take-back of another
  // file must know where its lines lie.
  if (!e.days.empty() || e.state == RoadState::appending) {
    std::vector<std::string> a = {id};
    for (const DayFileMark& d : e.days) {
      a.push_back(d.name);
      a.push_back(marksField(d));
    }
    line(JournalRecord::appending, a);
  }
  if (e.state == RoadState::appending) return out;
  std::vector<std::string> durable = {id};
  if (e.converted.records > 0) {
    durable.push_back(std::to_string(e.converted.records));
    durable.push_back(std::to_string(e.converted.crc));
  }
  line(JournalRecord::durable, durable);
  if (e.state == RoadState::changed) line(JournalRecord::changed, {id});
  if (e.state == RoadState::remoteGone) line(JournalRecord::remoteGone, {id});
  if (e.state == RoadState::localGone) line(JournalRecord::localGone, {id});
  return out;
}

}  // namespace

const char* roadStateName(RoadState state) {
  switch (state) {
    case RoadState::taken:
      return "taken";
    case RoadState::fetched:
      return "fetched";
    case RoadState::appending:
      return "appending";
    case RoadState::durable:
      return "durable";
    case RoadState::remoteGone:
      return "remote-gone";
    case RoadState::localGone:
      return "local-gone";
    case RoadState::finished:
      return "finished";
    case RoadState::localBegun:
      return "local-begun";
    case RoadState::changed:
      return "changed";
  }
  return "?";
}

bool roadTransition(RoadState from, JournalRecord record, bool localMode, RoadState& to) {
  if (localMode && from == RoadState::appending) {
    if (record == JournalRecord::finished) return to = RoadState::finished, true;
    if (record == JournalRecord::undone) return to = RoadState::localBegun, true;
    if (record == JournalRecord::appending) return to = RoadState::appending, true;
    return false;
  }
  for (const Transition& t : kTransitions) {
    if (t.from == from && t.record == record) {
      to = t.to;
      return true;
    }
  }
  return false;
}

Journal::Journal() : file_(std::make_unique<File>()) {}
Journal::~Journal() = default;

std::string Journal::dayPath(const std::string& name) const {
  return joinPath(dataDir_, name, kPathSeparator);
}

bool Journal::open(const std::string& dataDir, const std::string& exchange,
                   const std::string& former) {
  dataDir_ = dataDir;
  exchange_ = exchange;
  former_ = former == exchange ? std::string() : former;
  takenOver_.clear();
  path_ = joinPath(dataDir, kFileName, kPathSeparator);
  entries_.clear();
  byId_.clear();
  unfinished_.clear();
  changed_.clear();
  refused_ = failed_ = neverCreated_ = false;
  headerDue_ = true;
  // Only a journal that is not there is no journal: one that cannot be read
  // may hold what a stopped run left unfinished.
  if (localPathKind(path_) == PathKind::missing) return true;
  std::string text;
  int error = 0;
  if (!readWholeFile(path_, text, error)) {
    // Held by another program (a backup agent, a scanner): it lets go, and
    // the next run goes on from it; nothing is wrong with the journal.
    if (isFileHeldError(error)) {
      return stop("занят другой программой (" + systemErrorText(error) + ")");
    }
    return stop("не читается (" + systemErrorText(error) + ")");
  }
  if (text.empty()) return true;
  headerDue_ = false;
  if (!readText(text)) return false;
  unsigned takenOver = 0;
  for (const JournalEntry* e : takenOver_) takenOver += e->state != RoadState::finished;
  if (takenOver > 0) {
    logNote(
        "Журнал: незавершённых файлов, начатых с прежними адресом и пользователем этой "
        "копии программы, взято как свои: %u\n",
        takenOver);
  }
  return true;
}

JournalEntry* Journal::byId(const std::string& id) {
  auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

// A record that begins an entry: its name, mode and what the listing showed
// (or, mode l, its name alone).
bool Journal::applyBeginning(bool local, const std::vector<std::string>& f) {
  if (f.size() < (local ? 3u : 7u) || byId(f[0]) != nullptr) return false;
  auto e = std::make_unique<JournalEntry>();
  e->id = f[0];
  e->name = f[1];
  if (local) {
    e->mode = 'l';
    e->exchange = f[2];
    e->state = RoadState::localBegun;
  } else {
    e->mode = f[2].empty() ? 'a' : f[2][0];
    if (!parseU64(f[3], e->listedSize)) return false;
    e->listedTime = f[4];
    e->exchange = f[5];
    e->copy = f[6];
    if (f.size() > 7) e->modified = f[7];
    // What an earlier entry of the name converted: "count", "crc".
    if (f.size() > 9 && !parseBefore(f[8], f[9], e->before)) return false;
    // The copy's name is one in the data directory: never a path.
    if (e->copy.empty() || e->copy == "." || e->copy == ".." ||
        e->copy.find_first_of("/\\:") != std::string::npos) {
      return false;
    }
    e->state = RoadState::taken;
  }
  // This copy's, from before it had an identity of its own.
  if (!former_.empty() && e->exchange == former_) {
    e->exchange = exchange_;
    takenOver_.push_back(e.get());
  }
  e->order = entries_.size();
  // A file taken again ends what an older entry of it left: the road
  // takes a file only when no entry of its exchange is unfinished. One
  // changed after its conversion stays until the new one is durable.
  auto older = unfinished_.find(entryKey(e->exchange, e->name));
  if (older != unfinished_.end() && older->second->state != RoadState::changed) {
    older->second->state = RoadState::finished;
  }
  unfinished_[entryKey(e->exchange, e->name)] = e.get();
  byId_[e->id] = e.get();
  entries_.push_back(std::move(e));
  return true;
}

// A record of this format: the entry by its id, moved along the table.
bool Journal::apply(int, JournalRecord kind, const std::vector<std::string>& f) {
  if (f.empty()) return false;
  if (kind == JournalRecord::taken || kind == JournalRecord::localBegun) {
    return applyBeginning(kind == JournalRecord::localBegun, f);
  }
  JournalEntry* e = byId(f[0]);
  RoadState to;
  if (e == nullptr || !roadTransition(e->state, kind, e->mode == 'l', to)) return false;
  if (kind == JournalRecord::fetched) {
    uint64_t crc = 0, length = 0;
    if (f.size() < 3 || !parseU64(f[1], crc) || !parseU64(f[2], length)) return false;
    e->crc = static_cast<uint32_t>(crc);
    e->length = static_cast<uint32_t>(length);
  } else if (kind == JournalRecord::appending) {
    // Each record names the day files the appends reach next, with their
    // sizes; a day file named again has its bound after moved on.
    for (size_t i = 1; i + 1 < f.size(); i += 2) {
      DayFileMark mark;
      mark.name = f[i];
      if (!parseMark(f[i + 1], mark)) return false;
      bool known = false;
      for (DayFileMark& d : e->days) {
        if (d.name == mark.name) {
          d.after = mark.after;
          known = true;
        }
      }
      if (!known) e->days.push_back(mark);
    }
  } else if (kind == JournalRecord::undone) {
    e->days.clear();
  } else if (kind == JournalRecord::durable) {
    // Records converted and their CRC-32; a journal before them has none.
    if (f.size() > 2 && !parseBefore(f[1], f[2], e->converted)) return false;
  }
  e->state = to;
  const std::string key = entryKey(e->exchange, e->name);
  if (to == RoadState::finished) {
    auto found = unfinished_.find(key);
    if (found != unfinished_.end() && found->second == e) unfinished_.erase(found);
  }
  auto changed = changed_.find(key);
  if (to == RoadState::changed) {
    changed_[key] = e;
  } else if (changed != changed_.end() && (changed->second == e || to == RoadState::durable)) {
    // A later entry of the name durable holds every record the changed one
    // converted (and what it skipped of them): the changed one is done.
    changed->second->state = RoadState::finished;
    auto found = unfinished_.find(key);
    if (found != unfinished_.end() && found->second == changed->second) unfinished_.erase(found);
    changed_.erase(changed);
  }
  return true;
}

JournalEntry* Journal::find(const std::string& name) {
  auto found = unfinished_.find(entryKey(exchange_, name));
  return found == unfinished_.end() || found->second->state == RoadState::finished ? nullptr
                                                                                   : found->second;
}

const JournalEntry* Journal::changedEntry(const std::string& name) {
  auto found = changed_.find(entryKey(exchange_, name));
  return found == changed_.end() ? nullptr : found->second;
}

bool Journal::ours(const JournalEntry& entry) const {
  return entry.exchange.empty() || entry.exchange == exchange_;
}

std::vector<JournalEntry*> Journal::unfinished() {
  std::vector<JournalEntry*> out;
  for (const auto& e : entries_) {
    if (e->state != RoadState::finished) out.push_back(e.get());
  }
  return out;
}

std::string Journal::newId() const {
  static uint64_t counter = 0;
  static std::mt19937_64 generator = [] {
    std::random_device device;
    uint64_t seed =
        (static_cast<uint64_t>(device()) << 32) ^ device() ^
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    return std::mt19937_64(seed);
  }();
  static const char digits[] = "0123456789abcdef";
  for (;;) {
    uint64_t value = generator() + ++counter;
    std::string id(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) id[static_cast<size_t>(i)] = digits[value & 15];
    if (byId_.count(id) == 0) return id;
  }
}

bool Journal::fail() {
  failed_ = true;
  held_.clear();
  holding_ = false;
  measured_.clear();
  return false;
}

bool Journal::record(JournalRecord kind, JournalEntry* entry,
                     const std::vector<std::string>& fields) {
  // A journal this program does not trust or understand is never written to;
  // after a failure nothing more is.
  if (refused_ || failed_) return false;
  if (entry != nullptr) {
    RoadState to;
    if (!roadTransition(entry->state, kind, entry->mode == 'l', to)) {
      logLine("Журнал '%s': файл '%s' в состоянии %s не может перейти по записи '%s'\n",
              path_.c_str(), shownText(entry->name).c_str(), roadStateName(entry->state),
              kindName(kind));
      return fail();
    }
  }
  // Made at the first record: a run with nothing to guard leaves no journal.
  if (!file_->out.isOpen() && !file_->out.open(path_, true)) {
    if (localPathKind(path_) == PathKind::missing) neverCreated_ = true;
    return fail();
  }
  std::string line = recordLine(kind, fields);
  if (holding_) {
    held_ += line;
  } else if (!write(line)) {
    return fail();
  }
  return apply(kFormat, kind, fields) || fail();
}

bool Journal::write(const std::string& lines) {
  // A journal's first line names its format; it goes out with the first records.
  std::string text = (headerDue_ ? headerLine() + lines : lines) + commitLine(lines);
  if (!file_->out.append(text.data(), text.size())) return false;
  headerDue_ = false;
  return true;
}

void Journal::hold() {
  if (!failed_) holding_ = true;
}

bool Journal::flush() {
  holding_ = false;
  measured_.clear();
  if (failed_) return false;
  if (held_.empty()) return true;
  std::string lines;
  lines.swap(held_);
  return write(lines) || fail();
}

void Journal::dropHeld() {
  holding_ = false;
  measured_.clear();
  if (held_.empty()) return;
  // What memory holds is no longer what the file says.
  fail();
}

JournalBatch::JournalBatch(Journal& journal) : journal_(journal) { journal_.hold(); }

JournalBatch::~JournalBatch() { journal_.dropHeld(); }

bool JournalBatch::commit() {
  if (!journal_.flush()) return false;
  journal_.hold();
  return true;
}

void JournalBatch::pause() { journal_.dropHeld(); }

void JournalBatch::resume() { journal_.hold(); }

JournalEntry* Journal::recordTaken(const std::string& name, char mode, uint64_t listedSize,
                                   const std::string& listedTime, const ConvertedBefore& before) {
  std::string id = newId();
  std::vector<std::string> fields = {
      id,         name,      std::string(1, mode), std::to_string(listedSize),
      listedTime, exchange_, copyNameOf(id),       std::string()};
  if (before.records > 0) {
    fields.push_back(std::to_string(before.records));
    fields.push_back(std::to_string(before.crc));
  }
  if (!record(JournalRecord::taken, nullptr, fields)) return nullptr;
  return byId(id);
}

JournalEntry* Journal::beginLocalFile(const std::string& name) {
  std::string id = newId();
  if (!record(JournalRecord::localBegun, nullptr, {id, name, exchange_})) return nullptr;
  return byId(id);
}

bool Journal::recordLocal(JournalEntry& entry, uint32_t crc, uint32_t length) {
  return record(JournalRecord::fetched, &entry,
                {entry.id, std::to_string(crc), std::to_string(length)});
}

bool Journal::recordDurable(JournalEntry& entry, const ConvertedBefore& converted) {
  if (converted.records == 0) return record(JournalRecord::durable, &entry, {entry.id});
  return record(JournalRecord::durable, &entry,
                {entry.id, std::to_string(converted.records), std::to_string(converted.crc)});
}
bool Journal::recordChanged(JournalEntry& entry) {
  return record(JournalRecord::changed, &entry, {entry.id});
}
bool Journal::recordUndone(JournalEntry& entry) {
  return record(JournalRecord::undone, &entry, {entry.id});
}
bool Journal::recordRemoteGone(JournalEntry& entry) {
  return record(JournalRecord::remoteGone, &entry, {entry.id});
}
bool Journal::recordLocalGone(JournalEntry& entry) {
  return record(JournalRecord::localGone, &entry, {entry.id});
}
bool Journal::recordFinished(JournalEntry& entry) {
  return record(JournalRecord::finished, &entry, {entry.id});
}

bool Journal::compact() {
  if (refused_) return true;  // left as it is: nothing of it was taken up
  if (failed_) return true;   // left as the file says: the next run goes on from it
  std::string text;
  std::vector<const JournalEntry*> open;
  for (const auto& e : entries_) {
    if (e->state != RoadState::finished) text += entryRecords(*e);
  }
  file_->out.close();
  held_.clear();
  holding_ = false;
  measured_.clear();
  if (text.empty()) {
    // A rewrite a power cut left before its rename: nothing of it counts.
    if (localPathKind(path_ + ".new") != PathKind::missing) deleteFile(path_ + ".new");
    if (localPathKind(path_) != PathKind::missing &&
        (!deleteFile(path_) || !syncDirectory(dataDir_))) {
      return fail();
    }
    headerDue_ = true;
    return true;
  }
  text = headerLine() + text + commitLine(text, true);
  std::string fresh = path_ + ".new";
  {
    DurableAppendFile out;
    if (!out.open(fresh, true, true) || !out.append(text.data(), text.size())) {
      out.close();
      deleteFile(fresh);
      return fail();
    }
  }
  if (!replaceFile(fresh, path_)) return fail();
  headerDue_ = false;
  return true;
}

#include "road/journal.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/log.h"
#include "base/test_stop.h"
#include "platform/files.h"
#include "util/helpers.h"
#include "util/names.h"

const char* const Journal::kFileName = ".vk4820.journal";

struct Journal::File {
  DurableAppendFile out;
};

namespace {

const char kTab = '\t';

// The first line of a journal: what wrote it and the version of its format.
// A journal without it was written by a program of format 1 (one-letter kinds).
const char kMagic[] = "vk4820-journal ";
const int kFormat = 3;
std::string headerLine() { return kMagic + std::to_string(kFormat) + '\n'; }

// What each record says of its file, by name (format 2) and by letter (format 1).
struct KindName {
  JournalRecord kind;
  const char* name;
  char letter;
};
const KindName kKinds[] = {
    {JournalRecord::taken, "taken", 'T'},
    {JournalRecord::localBegun, "local-begun", 'B'},
    {JournalRecord::fetched, "fetched", 'L'},
    {JournalRecord::appending, "appending", 'A'},
    {JournalRecord::durable, "durable", 'D'},
    {JournalRecord::undone, "undone", 'C'},
    {JournalRecord::remoteGone, "remote-gone", 'R'},
    {JournalRecord::localGone, "local-gone", 'X'},
    {JournalRecord::finished, "finished", 'F'},
};

bool kindOf(const std::string& text, int format, JournalRecord& kind) {
  for (const KindName& k : kKinds) {
    if (format == 1 ? text.size() == 1 && text[0] == k.letter : text == k.name) {
      kind = k.kind;
      return true;
    }
  }
  return false;
}


// A field as it stands in a record: names may hold any byte but a tab, a line
// end or a '%' must not split or end the record, so those are written %XX.
std::string encodeField(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string decodeField(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The payload of a record: its fields, each encoded, between tabs.
std::string joinFields(const std::vector<std::string>& fields) {
  std::string payload;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) payload += kTab;
    payload += encodeField(fields[i]);
  }
  return payload;
}

std::vector<std::string> splitFields(const std::string& payload) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t end = payload.find(kTab, at);
    fields.push_back(
        decodeField(payload.substr(at, end == std::string::npos ? std::string::npos : end - at)));
    if (end == std::string::npos) return fields;
    at = end + 1;
  }
}

// The check sum that opens a record: eight hex digits of the payload's CRC-32.
std::string checksumText(const std::string& payload) {
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
  return text;
}

const char* kindName(JournalRecord kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

// One record as it stands in the journal: check sum, blank, payload (its
// kind's name, then its fields), line end.
std::string recordLine(JournalRecord kind, const std::vector<std::string>& fields) {
  std::string payload = std::string(kindName(kind)) + kTab + joinFields(fields);
  return checksumText(payload) + ' ' + payload + '\n';
}

bool parseU64(const std::string& text, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

uint32_t toU32(const std::string& text) {
  uint64_t value = 0;
  parseU64(text, value);
  return static_cast<uint32_t>(value);
}

// Sizes on the exchange are 64-bit; journals of 32-bit sizes read the same.
uint64_t toU64(const std::string& text) {
  uint64_t value = 0;
  parseU64(text, value);
  return value;
}

// Where the last whole line of a file ends: the size to keep. size when the
// file ends in a line end (or is empty), or cannot be read as a plain file
// (never through a link).
uint64_t lastWholeLineEnd(const std::string& path, uint64_t size) {
  if (size == 0) return 0;
  ReadOpen opened = ReadOpen::failed;
  FilePtr file(openRegularStream(path, false, opened));
  if (!file) return size;
  // A line is short: the last few kilobytes nearly always hold its start.
  for (long window : {4096L, 65536L}) {
    long back = size < static_cast<uint64_t>(window) ? static_cast<long>(size) : window;
    if (std::fseek(file.get(), -back, SEEK_END) != 0) return size;
    std::string tail(static_cast<size_t>(back), '\0');
    if (std::fread(&tail[0], 1, tail.size(), file.get()) != tail.size()) return size;
    if (tail.back() == '\n') return size;
    size_t lf = tail.rfind('\n');
    if (lf != std::string::npos) return size - static_cast<uint64_t>(back) + lf + 1;
    if (static_cast<uint64_t>(back) == size || window == 65536L) {
      return size - static_cast<uint64_t>(back);
    }
  }
  return size;
}


// What a streamed file's appends announce ahead of their lines, so that a
// large file's day files are not recorded (and synced) once per piece.
constexpr uint64_t kAppendAhead = uint64_t{4} << 20;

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
    {RoadState::remoteGone, JournalRecord::localGone, RoadState::localGone},
    {RoadState::remoteGone, JournalRecord::finished, RoadState::finished},
    {RoadState::localGone, JournalRecord::finished, RoadState::finished},
};

std::string key(const std::string& exchange, const std::string& name) {
  return exchange + '/' + name;
}

// The local copy of an entry: a name of the program's own, which no name on
// the exchange (a device name, a case twin, a trailing dot) can share.
std::string copyNameOf(const std::string& id) { return ".vk4820-" + id + ".copy"; }

std::string marksField(const DayFileMark& d, bool withAfter) {
  std::string text = d.existed ? std::to_string(d.size) : std::string("-");
  return withAfter ? text + ":" + std::to_string(d.after) : text;
}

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

std::string entryRecords(const JournalEntry& e) {
  std::string out;
  auto line = [&out](JournalRecord kind, const std::vector<std::string>& fields) {
    out += recordLine(kind, fields);
  };
  const std::string& id = e.id;
  if (e.mode == 'l') {
    line(JournalRecord::localBegun, {id, e.name, e.exchange});
  } else {
    line(JournalRecord::taken, {id, e.name, std::string(1, e.mode), std::to_string(e.listedSize),
                                e.listedTime, e.exchange, e.copy, e.modified});
    if (e.state == RoadState::taken) return out;
    line(JournalRecord::fetched, {id, std::to_string(e.crc), std::to_string(e.length)});
  }
  if (e.state == RoadState::appending) {
    std::vector<std::string> a = {id};
    for (const DayFileMark& d : e.days) {
      a.push_back(d.name);
      a.push_back(marksField(d, true));
    }
    line(JournalRecord::appending, a);
    return out;
  }
  if (e.state == RoadState::fetched || e.state == RoadState::localBegun) return out;
  line(JournalRecord::durable, {id});
  if (e.state == RoadState::remoteGone) line(JournalRecord::remoteGone, {id});
  if (e.state == RoadState::localGone) line(JournalRecord::localGone, {id});
  return out;
}

}  // namespace

const char* roadStateName(RoadState state) {
  switch (state) {
    case RoadState::taken: return "taken";
    case RoadState::fetched: return "fetched";
    case RoadState::appending: return "appending";
    case RoadState::durable: return "durable";
    case RoadState::remoteGone: return "remote-gone";
    case RoadState::localGone: return "local-gone";
    case RoadState::finished: return "finished";
    case RoadState::localBegun: return "local-begun";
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

bool Journal::open(const std::string& dataDir, const std::string& exchange) {
  dataDir_ = dataDir;
  exchange_ = exchange;
  path_ = joinPath(dataDir, kFileName, kPathSeparator);
  entries_.clear();
  byId_.clear();
  unfinished_.clear();
  refused_ = failed_ = neverCreated_ = false;
  headerDue_ = true;
  // Only a journal that is not there is no journal: one that cannot be read
  // may hold what a stopped run left unfinished.
  if (localPathKind(path_) == PathKind::missing) return true;
  std::string text;
  int error = 0;
  if (!readWholeFile(path_, text, error)) {
    return stop("не читается (" + systemErrorText(error) + ")");
  }
  if (text.empty()) return true;
  headerDue_ = false;
  return readText(text);
}

// Reads the records of the journal's text. A record cut at the very end was
// being written when a run stopped: its step never began, so what stands
// before it holds, and the journal is rewritten without it. Damage before
// the last line leaves the worth of every record unknown: the road stops and
// the journal is left as it is for the operator.
bool Journal::readText(const std::string& text) {
  size_t at = 0;
  int format = 1;
  const std::string magic = kMagic;
  if (text.compare(0, magic.size(), magic) == 0) {
    size_t end = text.find('\n');
    if (end == std::string::npos) return compact();  // the first line cut short: being begun
    std::string version = text.substr(magic.size(), end - magic.size());
    if (version == "2") {
      format = 2;
    } else if (version == std::to_string(kFormat)) {
      format = kFormat;
    } else {
      return refuse(version);
    }
    at = end + 1;
  } else if (magic.compare(0, text.size(), text) == 0) {
    return compact();  // the first line cut short
  }
  size_t lineNumber = format == 1 ? 0 : 1;
  while (at < text.size()) {
    ++lineNumber;
    size_t end = text.find('\n', at);
    bool last = end == std::string::npos || end + 1 == text.size();
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    bool whole = end != std::string::npos && line.size() > 9 && line[8] == ' ';
    std::string payload = whole ? line.substr(9) : std::string();
    if (!whole || line.compare(0, 8, checksumText(payload)) != 0) {
      if (!last) return stop("повреждён (строка " + std::to_string(lineNumber) + ")");
      logLine("Журнал '%s' обрезан: последняя запись не дописана и не учитывается\n",
              path_.c_str());
      return compact();
    }
    std::vector<std::string> fields = splitFields(payload);
    JournalRecord kind;
    if (!kindOf(fields[0], format == 1 ? 1 : 2, kind)) {
      // A whole record of a kind this program does not know: written by a
      // newer one. Nothing is done on a guess.
      if (format != 1) return refuse(fields[0]);
      at = end + 1;
      continue;
    }
    fields.erase(fields.begin());
    bool applied = format == kFormat ? apply(format, kind, fields) : applyLegacy(kind, fields);
    if (!applied) {
      return stop("повреждён (строка " + std::to_string(lineNumber) +
                  ": запись не следует из предыдущих)");
    }
    at = end + 1;
  }
  if (format != kFormat) {
    // Written by a program before this one: rewritten once in this
    // program's format, with the same entries.
    if (!compact()) return stop("не удалось переписать");
    logLine("Журнал '%s' переписан в формате версии %d\n", path_.c_str(), kFormat);
  }
  return true;
}

// The road stops on a journal it cannot trust: the file is left untouched
// for the operator, and nothing is done in this run on what it holds.
bool Journal::stop(const std::string& why) {
  logLine("Журнал '%s' %s: файлы не получаются и не удаляются, журнал оставлен как есть\n",
          path_.c_str(), why.c_str());
  entries_.clear();
  byId_.clear();
  unfinished_.clear();
  refused_ = true;
  return false;
}

bool Journal::refuse(const std::string& what) {
  logLine(
      "Журнал '%s' записан другой версией программы (%s): он оставлен как есть, "
      "по нему ничего не делается\n",
      path_.c_str(), shownText(what).c_str());
  entries_.clear();
  byId_.clear();
  unfinished_.clear();
  refused_ = true;
  return false;
}

JournalEntry* Journal::byId(const std::string& id) {
  auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

// A record of this format: the entry by its id, moved along the table.
bool Journal::apply(int, JournalRecord kind, const std::vector<std::string>& f) {
  if (f.empty()) return false;
  if (kind == JournalRecord::taken || kind == JournalRecord::localBegun) {
    bool local = kind == JournalRecord::localBegun;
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
      // The copy's name is one in the data directory: never a path.
      if (e->copy.empty() || e->copy == "." || e->copy == ".." ||
          e->copy.find_first_of("/\\:") != std::string::npos) {
        return false;
      }
      e->state = RoadState::taken;
    }
    e->order = entries_.size();
    // A file taken again ends what an older entry of it left: the road
    // takes a file only when no entry of its exchange is unfinished.
    auto older = unfinished_.find(key(e->exchange, e->name));
    if (older != unfinished_.end()) older->second->state = RoadState::finished;
    unfinished_[key(e->exchange, e->name)] = e.get();
    byId_[e->id] = e.get();
    entries_.push_back(std::move(e));
    return true;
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
  }
  e->state = to;
  if (to == RoadState::finished) {
    auto found = unfinished_.find(key(e->exchange, e->name));
    if (found != unfinished_.end() && found->second == e) unfinished_.erase(found);
  }
  return true;
}

// A record of the formats before: entries known by name, the state made
// of what the records said of the file, whatever their order.
bool Journal::applyLegacy(JournalRecord kind, const std::vector<std::string>& f) {
  if (f.empty()) return true;
  const std::string& name = f[0];
  if (kind == JournalRecord::taken || kind == JournalRecord::localBegun) {
    if (JournalEntry* old = find(name)) {
      old->state = RoadState::finished;
      unfinished_.erase(key(old->exchange, name));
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
    unfinished_[key(e->exchange, name)] = e.get();
    byId_[e->id] = e.get();
    entries_.push_back(std::move(e));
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
      unfinished_.erase(key(e->exchange, name));
      break;
    default:
      break;
  }
  return true;
}

JournalEntry* Journal::find(const std::string& name) {
  auto found = unfinished_.find(key(exchange_, name));
  return found == unfinished_.end() || found->second->state == RoadState::finished ? nullptr
                                                                                      : found->second;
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
    uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device() ^
                    static_cast<uint64_t>(
                        std::chrono::system_clock::now().time_since_epoch().count());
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
  std::string text = headerDue_ ? headerLine() + lines : lines;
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
                                   const std::string& listedTime) {
  std::string id = newId();
  if (!record(JournalRecord::taken, nullptr,
              {id, name, std::string(1, mode), std::to_string(listedSize), listedTime, exchange_,
               copyNameOf(id), std::string()})) {
    return nullptr;
  }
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

bool Journal::recordAppending(JournalEntry& entry, const std::vector<DayAppend>& appends) {
  std::vector<std::string> fields = {entry.id};
  std::vector<std::pair<std::string, uint64_t>> planned;  // each day file's bytes announced
  for (const DayAppend& append : appends) {
    // Day files lie in the data directory: the name alone is recorded.
    std::string name = append.path;
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    const DayFileMark* known = nullptr;
    for (const DayFileMark& d : entry.days) {
      if (d.name == name) known = &d;
    }
    DayFileMark mark;
    if (known != nullptr) {
      mark = *known;
      mark.planned += append.bytes;
      planned.emplace_back(name, mark.planned);
      if (mark.size + mark.planned <= mark.after) continue;  // within its bound already
    } else {
      mark.name = name;
      mark.planned = append.bytes;
      planned.emplace_back(name, mark.planned);
      auto seen = measured_.find(append.path);
      if (holding_ && seen != measured_.end()) {
        // Nothing is appended while records are held: the files of a group
        // follow each other, each from where the one before ends.
        mark.existed = seen->second.first;
        mark.size = seen->second.second;
      } else {
        uint64_t size = 0;
        mark.existed = fileSize(append.path, size);
        if (mark.existed) {
          uint64_t whole = lastWholeLineEnd(append.path, size);
          if (whole != size) {
            if (!truncateFile(append.path, whole)) return fail();
            logLine("В дневном файле '%s' отрезана неполная строка (%s байт)\n",
                    append.path.c_str(), std::to_string(size - whole).c_str());
            size = whole;
          }
        }
        mark.size = size;
      }
    }
    // Held records are exact (a group's lines are all known); a file
    // streamed in pieces announces a little ahead of its lines.
    mark.after = mark.size + mark.planned + (holding_ ? 0 : kAppendAhead);
    if (holding_) {
      measured_[append.path] = {mark.existed || mark.planned > 0, mark.size + mark.planned};
    }
    fields.push_back(name);
    fields.push_back(marksField(mark, true));
  }
  if (fields.size() > 1 && !record(JournalRecord::appending, &entry, fields)) return false;
  if (failed_) return false;
  for (const auto& p : planned) {
    for (DayFileMark& d : entry.days) {
      if (d.name == p.first) d.planned = p.second;
    }
  }
  if (fields.size() > 1 && !holding_) testStopPoint("appending");  // held: once written
  return true;
}

bool Journal::recordDurable(JournalEntry& entry) {
  return record(JournalRecord::durable, &entry, {entry.id});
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

CutBack Journal::cutBack(const JournalEntry& entry) {
  // Look first, cut after: a day file that holds lines of files after this
  // one is not touched, and then neither is any other.
  for (const DayFileMark& mark : entry.days) {
    if (!isPlainFileName(mark.name)) return CutBack::notPlain;
    uint64_t size = 0;
    if (fileSize(dayPath(mark.name), size) && size > mark.after) return CutBack::laterLines;
  }
  bool allBack = true;
  bool removed = false;
  for (const DayFileMark& mark : entry.days) {
    std::string path = dayPath(mark.name);
    uint64_t size = 0;
    bool exists = fileSize(path, size);
    if (!mark.existed) {
      if (exists) {
        if (deleteFile(path)) {
          removed = true;
        } else {
          allBack = false;
        }
      }
    } else if (exists && size > mark.size) {
      if (!truncateFile(path, mark.size)) allBack = false;
    }
  }
  if (removed && !syncDirectory(dataDir_)) allBack = false;
  return allBack ? CutBack::done : CutBack::failed;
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
    if (localPathKind(path_) != PathKind::missing &&
        (!deleteFile(path_) || !syncDirectory(dataDir_))) {
      return fail();
    }
    headerDue_ = true;
    return true;
  }
  text = headerLine() + text;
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

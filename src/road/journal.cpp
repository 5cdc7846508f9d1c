#include "road/journal.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/test_stop.h"
#include "platform/files.h"
#include "util/helpers.h"

const char* const Journal::kFileName = ".vk4820.journal";

struct Journal::File {
  DurableAppendFile out;
};

namespace {

const char kTab = '\t';

// The first line of a journal: what wrote it and the version of its format.
// A journal without it was written by a program of format 1 (one-letter kinds).
const char kMagic[] = "vk4820-journal ";
const int kFormat = 2;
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

// A day file's name as a record holds it is a plain name in the data
// directory: anything that could lead elsewhere is never cut nor removed.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos && name[0] != '.';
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

bool readAll(const std::string& path, std::string& text) {
  FilePtr file = openFile(path, "rb");
  if (!file) return false;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  return !std::ferror(file.get());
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

std::string entryRecords(const JournalEntry& e) {
  std::string out;
  auto line = [&out](JournalRecord kind, const std::vector<std::string>& fields) {
    out += recordLine(kind, fields);
  };
  const std::string& name = e.name;
  if (e.mode == 'l') {
    line(JournalRecord::localBegun, {name});
  } else if (e.taken) {
    line(JournalRecord::taken,
         {name, std::string(1, e.mode), std::to_string(e.listedSize), e.modified});
  }
  if (e.local && e.mode != 'l') {
    line(JournalRecord::fetched, {name, std::to_string(e.crc), std::to_string(e.length)});
  }
  if (e.appending) {
    std::vector<std::string> a = {name};
    for (const DayFileMark& d : e.days) {
      a.push_back(d.name);
      a.push_back(d.existed ? std::to_string(d.size) : std::string("-"));
    }
    line(JournalRecord::appending, a);
  }
  if (e.durable) line(JournalRecord::durable, {name});
  if (e.remoteGone) line(JournalRecord::remoteGone, {name});
  if (e.localGone) line(JournalRecord::localGone, {name});
  if (e.finished) line(JournalRecord::finished, {name});
  return out;
}

}  // namespace

Journal::Journal() : file_(std::make_unique<File>()) {}
Journal::~Journal() = default;

std::string Journal::dayPath(const std::string& name) const {
  return joinPath(dataDir_, name, kPathSeparator);
}

bool Journal::open(const std::string& dataDir) {
  dataDir_ = dataDir;
  path_ = joinPath(dataDir, kFileName, kPathSeparator);
  entries_.clear();
  unfinished_.clear();
  refused_ = false;
  headerDue_ = true;
  std::string text;
  bool damaged = false;
  size_t damageAt = 0;
  int format = 1;
  if (readAll(path_, text) && !text.empty()) {
    headerDue_ = false;
    size_t at = 0;
    const std::string magic = kMagic;
    if (text.compare(0, magic.size(), magic) == 0) {
      size_t end = text.find('\n');
      std::string version = text.substr(
          magic.size(), end == std::string::npos ? std::string::npos : end - magic.size());
      if (end != std::string::npos && version != std::to_string(kFormat)) {
        return refuse(version);
      }
      format = kFormat;
      at = end == std::string::npos ? text.size() : end + 1;
      // The first line cut short: the journal was being begun.
      if (end == std::string::npos) damaged = true, damageAt = 0;
    } else if (magic.compare(0, text.size(), text) == 0) {
      damaged = true;  // the first line cut short
    }
    while (!damaged && at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      bool whole = end != std::string::npos && line.size() > 9 && line[8] == ' ';
      std::string payload = whole ? line.substr(9) : std::string();
      if (!whole || line.compare(0, 8, checksumText(payload)) != 0) {
        damaged = true;
        damageAt = at;
        break;
      }
      std::vector<std::string> fields = splitFields(payload);
      JournalRecord kind;
      if (!kindOf(fields[0], format, kind)) {
        // A whole record of a kind this program does not know: written by a
        // newer one. Nothing is done on a guess.
        if (format != 1) return refuse(fields[0]);
        at = end + 1;
        continue;
      }
      fields.erase(fields.begin());
      apply(kind, fields);
      at = end + 1;
    }
  }
  if (!damaged && format == 1 && !text.empty()) {
    // Written by the program before this one: rewritten once in this
    // program's format, with the same entries.
    if (!compact()) return false;
    logLine("Журнал '%s' переписан в формате версии %d\n", path_.c_str(), kFormat);
  }
  if (damaged) {
    // A record cut at the very end was being written when the run stopped:
    // its step never began, so what stands before it holds. Anything after
    // damage is unknown, and so is the worth of what came before: then the
    // journal is set aside and nothing is done on its word.
    size_t lineEnd = text.find('\n', damageAt);
    bool cutTail = lineEnd == std::string::npos || lineEnd + 1 == text.size();
    if (cutTail) {
      logLine("Журнал '%s' обрезан: последняя запись не дописана и не учитывается\n",
              path_.c_str());
      // Rewritten without the cut record, so that appends start on a line.
      if (!compact()) return false;
    } else {
      logLine("Журнал '%s' повреждён: он отложен как '%s.damaged', по нему ничего не удаляется\n",
              path_.c_str(), path_.c_str());
      entries_.clear();
      unfinished_.clear();
      if (!replaceFile(path_, path_ + ".damaged")) return false;
      headerDue_ = true;
    }
  }
  return true;
}

bool Journal::refuse(const std::string& what) {
  logLine(
      "Журнал '%s' записан другой версией программы (%s): он оставлен как есть, "
      "по нему ничего не делается\n",
      path_.c_str(), shownText(what).c_str());
  entries_.clear();
  unfinished_.clear();
  refused_ = true;
  return false;
}

void Journal::apply(JournalRecord kind, const std::vector<std::string>& fields) {
  const std::vector<std::string>& f = fields;  // the file's name, then the kind's own
  if (f.empty()) return;
  const std::string& name = f[0];
  if (kind == JournalRecord::taken || kind == JournalRecord::localBegun) {
    if (JournalEntry* old = find(name)) old->finished = true;
    auto e = std::make_unique<JournalEntry>();
    e->name = name;
    e->taken = true;
    if (kind == JournalRecord::localBegun) {
      e->mode = 'l';
      e->local = true;
    } else {
      e->mode = f.size() > 1 && !f[1].empty() ? f[1][0] : 'a';
      e->listedSize = f.size() > 2 ? toU64(f[2]) : 0;
      e->modified = f.size() > 3 ? f[3] : std::string();
    }
    unfinished_[name] = e.get();
    entries_.push_back(std::move(e));
    return;
  }
  JournalEntry* e = find(name);
  if (e == nullptr) return;
  if (kind == JournalRecord::fetched) {
    e->local = true;
    e->crc = f.size() > 1 ? toU32(f[1]) : 0;
    e->length = f.size() > 2 ? toU32(f[2]) : 0;
  } else if (kind == JournalRecord::appending) {
    // Day files are announced as the appends reach them: each record adds its own.
    e->appending = true;
    for (size_t i = 1; i + 1 < f.size(); i += 2) {
      DayFileMark mark;
      mark.name = f[i];
      mark.existed = parseU64(f[i + 1], mark.size);
      e->days.push_back(mark);
    }
  } else if (kind == JournalRecord::durable) {
    e->durable = true;
  } else if (kind == JournalRecord::undone) {
    e->appending = false;
    e->days.clear();
  } else if (kind == JournalRecord::remoteGone) {
    e->remoteGone = true;
  } else if (kind == JournalRecord::localGone) {
    e->localGone = true;
  } else if (kind == JournalRecord::finished) {
    e->finished = true;
    unfinished_.erase(name);
  }
}

JournalEntry* Journal::find(const std::string& name) {
  auto found = unfinished_.find(name);
  return found == unfinished_.end() || found->second->finished ? nullptr : found->second;
}

std::vector<JournalEntry*> Journal::unfinished() {
  std::vector<JournalEntry*> out;
  for (const auto& e : entries_) {
    if (!e->finished) out.push_back(e.get());
  }
  return out;
}

bool Journal::record(JournalRecord kind, const std::vector<std::string>& fields) {
  // A journal this program does not understand is never written to.
  if (refused_ || dropped_) return false;
  // Made at the first record: a run with nothing to guard leaves no journal.
  if (!file_->out.isOpen() && !file_->out.open(path_, true)) return false;
  std::string line = recordLine(kind, fields);
  if (holding_) {
    held_ += line;
  } else if (!write(line)) {
    return false;
  }
  apply(kind, fields);
  return true;
}

bool Journal::write(const std::string& lines) {
  // A journal's first line names its format; it goes out with the first records.
  std::string text = headerDue_ ? headerLine() + lines : lines;
  if (!file_->out.append(text.data(), text.size())) return false;
  headerDue_ = false;
  return true;
}

void Journal::hold() { holding_ = true; }

bool Journal::flush() {
  holding_ = false;
  measured_.clear();
  if (held_.empty()) return true;
  std::string lines;
  lines.swap(held_);
  return write(lines);
}

void Journal::dropHeld() {
  holding_ = false;
  measured_.clear();
  if (held_.empty()) return;
  held_.clear();
  dropped_ = true;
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

bool Journal::recordTaken(const std::string& name, char mode, uint64_t listedSize,
                          const std::string& modified) {
  return record(JournalRecord::taken,
                {name, std::string(1, mode), std::to_string(listedSize), modified});
}

JournalEntry* Journal::beginLocalFile(const std::string& name) {
  if (!record(JournalRecord::localBegun, {name})) return nullptr;
  return find(name);
}

bool Journal::recordLocal(JournalEntry& entry, uint32_t crc, uint32_t length) {
  return record(JournalRecord::fetched, {entry.name, std::to_string(crc), std::to_string(length)});
}

bool Journal::recordAppending(JournalEntry& entry, const std::vector<std::string>& dayPaths) {
  std::vector<std::string> fields = {entry.name};
  for (const std::string& path : dayPaths) {
    uint64_t size = 0;
    bool existed = false;
    auto known = measured_.find(path);
    if (holding_ && known != measured_.end()) {
      // Nothing is appended while records are held: measured once per group.
      fields.push_back(known->second.first);
      fields.push_back(known->second.second);
      continue;
    }
    existed = fileSize(path, size);
    if (existed) {
      uint64_t whole = lastWholeLineEnd(path, size);
      if (whole != size) {
        if (!truncateFile(path, whole)) return false;
        logLine("В дневном файле '%s' отрезана неполная строка (%s байт)\n", path.c_str(),
                std::to_string(size - whole).c_str());
        size = whole;
      }
    }
    // Day files lie in the data directory: the name alone is recorded.
    std::string name = path;
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    fields.push_back(name);
    fields.push_back(existed ? std::to_string(size) : std::string("-"));
    if (holding_) measured_[path] = {fields[fields.size() - 2], fields.back()};
  }
  if (!record(JournalRecord::appending, fields)) return false;
  if (!holding_) testStopPoint("appending");  // held: once the record is written
  return true;
}

bool Journal::recordDurable(JournalEntry& entry) {
  return record(JournalRecord::durable, {entry.name});
}
bool Journal::recordUndone(JournalEntry& entry) {
  return record(JournalRecord::undone, {entry.name});
}
bool Journal::recordRemoteGone(JournalEntry& entry) {
  return record(JournalRecord::remoteGone, {entry.name});
}
bool Journal::recordLocalGone(JournalEntry& entry) {
  return record(JournalRecord::localGone, {entry.name});
}
bool Journal::recordFinished(JournalEntry& entry) {
  return record(JournalRecord::finished, {entry.name});
}

bool Journal::cutBack(const JournalEntry& entry) {
  bool allBack = true;
  bool removed = false;
  for (const DayFileMark& mark : entry.days) {
    if (!plainName(mark.name)) {
      allBack = false;  // never followed out of the data directory
      continue;
    }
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
  return allBack;
}

bool Journal::takeBackInterrupted() {
  for (JournalEntry* entry : unfinished()) {
    if (!entry->appending || entry->durable) continue;
    if (!cutBack(*entry) || !recordUndone(*entry)) {
      logLine(
          "Строки файла '%s' из прерванного запуска не удалось убрать из дневных файлов: "
          "обработка остановлена\n",
          entry->name.c_str());
      return false;
    }
    logLine("Строки файла '%s' из прерванного запуска убраны из дневных файлов\n",
            entry->name.c_str());
  }
  return true;
}

bool Journal::compact() {
  if (refused_) return true;  // left as it is: nothing of it was taken up
  if (dropped_) return true;  // left as the file says: the next run goes on from it
  std::string text;
  for (const auto& e : entries_) {
    if (!e->finished) text += entryRecords(*e);
  }
  file_->out.close();
  held_.clear();
  holding_ = false;
  measured_.clear();
  if (text.empty()) {
    if (pathExists(path_) && (!deleteFile(path_) || !syncDirectory(dataDir_))) return false;
    headerDue_ = true;
    entries_.clear();
    unfinished_.clear();
    return true;
  }
  text = headerLine() + text;
  std::string fresh = path_ + ".new";
  {
    DurableAppendFile out;
    if (!out.open(fresh, true, true) || !out.append(text.data(), text.size())) {
      out.close();
      deleteFile(fresh);
      return false;
    }
  }
  if (!replaceFile(fresh, path_)) return false;
  headerDue_ = false;
  return true;
}

// The journal's reading: its records from its text, and the ends of a
// reading that cannot go on (a journal damaged, or written by a newer program).
#include <string>

#include "base/log.h"
#include "road/journal.h"
#include "road/journal_records.h"
#include "util/helpers.h"

using namespace journalrecords;

namespace {

// Where the writes of a journal of format 4 that reached stable storage
// whole end, from at (the first record; lineNumber: the lines before it).
// Each write ends with its commit line. A write whose lines or commit do not
// hold was left unfinished by a power cut when no write after it holds (a
// run writes the next only once the one before is synced): it and what
// follows are dropped. One followed by a write that holds, or a rewrite
// (whole and synced before it took the journal's name), is damage:
// damagedLine then tells its first line that does not hold. Lines after the
// last commit are a write never finished.
size_t committedEnd(const std::string& text, size_t at, size_t lineNumber, size_t& damagedLine) {
  const size_t none = std::string::npos;
  damagedLine = 0;
  size_t begun = at;     // where the current write began
  size_t firstBad = 0;   // its first line that does not hold
  size_t tornAt = none;  // where the first write that does not hold began
  size_t tornLine = 0;
  while (at < text.size()) {
    ++lineNumber;
    size_t end = text.find('\n', at);
    if (end == none) break;
    std::string payload;
    uint64_t bytes = 0;
    uint32_t crc = 0;
    bool rewrite = false;
    bool holds = lineHolds(text.substr(at, end - at), payload);
    if (holds && parseCommit(payload, bytes, crc, rewrite)) {
      if (firstBad == 0 && commitCovers(text, begun, at, bytes, crc)) {
        if (tornAt != none) {
          damagedLine = tornLine;
          return tornAt;
        }
      } else if (tornAt == none) {
        tornAt = begun;
        tornLine = firstBad != 0 ? firstBad : lineNumber;
        // A rewrite reached the journal's name whole: what fails in it is damage.
        if (rewrite) {
          damagedLine = tornLine;
          return tornAt;
        }
      }
      begun = end + 1;
      firstBad = 0;
    } else if (!holds && firstBad == 0) {
      firstBad = lineNumber;
    }
    at = end + 1;
  }
  return tornAt != none ? tornAt : begun;
}

// Whether a text that does not begin with the format line is a journal of
// format 4 whose first write a power cut tore (its first page lost: zeros,
// or nothing of it): it begins with a zero byte, or a commit line holds in it.
bool tornFirstWrite(const std::string& text) {
  if (!text.empty() && text[0] == '\0') return true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    std::string payload;
    uint64_t bytes = 0;
    uint32_t crc = 0;
    bool rewrite = false;
    if (lineHolds(text.substr(at, end - at), payload) &&
        parseCommit(payload, bytes, crc, rewrite)) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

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
    if (version == "2" || version == "3") {
      format = version[0] - '0';
    } else if (version == std::to_string(kFormat)) {
      format = kFormat;
    } else {
      return refuse(version);
    }
    at = end + 1;
  } else if (magic.compare(0, text.size(), text) == 0) {
    return compact();  // the first line cut short
  } else if (tornFirstWrite(text)) {
    format = kFormat;
  }
  size_t lineNumber = at == 0 ? 0 : 1;  // the format line, where it stands
  // Format 4: only the writes that reached stable storage whole are read.
  size_t readEnd = text.size();
  if (format == kFormat) {
    size_t damagedLine = 0;
    readEnd = committedEnd(text, at, lineNumber, damagedLine);
    if (damagedLine != 0) return stop("повреждён (строка " + std::to_string(damagedLine) + ")");
  }
  while (at < readEnd) {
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
    uint64_t committed = 0;
    uint32_t crc = 0;
    bool rewrite = false;
    if (format == kFormat && parseCommit(payload, committed, crc, rewrite)) {
      at = end + 1;
      continue;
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
    bool applied = format >= 3 ? apply(format, kind, fields) : applyLegacy(kind, fields);
    if (!applied) {
      return stop("повреждён (строка " + std::to_string(lineNumber) +
                  ": запись не следует из предыдущих)");
    }
    at = end + 1;
  }
  return endReading(text.size() - readEnd, format);
}

// The end of a reading whose records all held: a write a power cut left
// unfinished (unread bytes at the end) goes, and a journal of an earlier
// format is written anew in this one.
bool Journal::endReading(size_t unreadBytes, int format) {
  if (unreadBytes > 0) {
    // A write a power cut left unfinished: its step never began.
    logLine("Журнал '%s' обрезан: последняя запись не дописана и не учитывается\n",
            path_.c_str());
    logNote("Журнал: %s байт недописанной записи в конце отброшены\n",
            std::to_string(unreadBytes).c_str());
    return compact();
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
  return refuseAll();
}

bool Journal::refuse(const std::string& what) {
  logLine(
      "Журнал '%s' записан другой версией программы (%s): он оставлен как есть, "
      "по нему ничего не делается\n",
      path_.c_str(), shownText(what).c_str());
  return refuseAll();
}

// Nothing the journal held is acted on in this run.
bool Journal::refuseAll() {
  takenOver_.clear();
  entries_.clear();
  byId_.clear();
  unfinished_.clear();
  changed_.clear();
  refused_ = true;
  return false;
}

// The journal and the day files: their sizes before and after a file's
// appends, recorded before the appends, and the cut back to them.
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/test_stop.h"
#include "platform/files.h"
#include "road/journal.h"
#include "road/journal_records.h"
#include "util/helpers.h"
#include "util/names.h"

using namespace journalrecords;

namespace {

// What a streamed file's appends announce ahead of their lines, so that a
// large file's day files are not recorded (and synced) once per piece.
constexpr uint64_t kAppendAhead = uint64_t{64} << 20;

// Whether an entry's records show every line of it on stable storage.
bool linesDurable(const JournalEntry& entry) {
  return entry.state == RoadState::durable || entry.state == RoadState::changed ||
         entry.state == RoadState::remoteGone || entry.state == RoadState::localGone;
}

// Where an entry's lines in a day file begin: its size before, or 0 in a
// file its appends made.
uint64_t startOf(const DayFileMark& mark) { return mark.existed ? mark.size : 0; }

}  // namespace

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
    fields.push_back(marksField(mark));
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

// A size before was measured on the day file itself while no other file's
// lines were on their way to it, so every line durable then ends at or below
// it; or it follows from one such measurement for the files of one group:
// each one's size before is where the one before it ends (exact), or, in the
// formats before this one, one size for them all. A durable file's lines that
// begin below the cut therefore end at or below it; ones that begin at or
// above it were measured together with this entry's, and where they end no
// record says (unless its bound after is at or below the cut).
bool Journal::durableLinesInWay(const JournalEntry& entry, CutBackObstacle& obstacle) const {
  for (const DayFileMark& mark : entry.days) {
    uint64_t size = 0;
    if (!isPlainFileName(mark.name) || !fileSize(dayPath(mark.name), size)) continue;
    uint64_t cut = startOf(mark);
    for (const auto& other : entries_) {
      if (other.get() == &entry || !linesDurable(*other)) continue;
      for (const DayFileMark& d : other->days) {
        // Its lines begin at or above the cut, may end above it, and the
        // day file reaches past their beginning.
        if (d.name != mark.name || startOf(d) < cut || d.after <= cut || size <= startOf(d)) {
          continue;
        }
        obstacle.dayFile = mark.name;
        obstacle.durableFile = other->name;
        obstacle.cut = cut;
        obstacle.start = startOf(d);
        return true;
      }
    }
  }
  return false;
}

CutBack Journal::cutBack(const JournalEntry& entry, CutBackObstacle* obstacle) {
  // Look first, cut after: a day file that holds lines of files after this
  // one, or lines of a durable file that the cut would take, is not touched,
  // and then neither is any other.
  for (const DayFileMark& mark : entry.days) {
    if (!isPlainFileName(mark.name)) return CutBack::notPlain;
    uint64_t size = 0;
    if (fileSize(dayPath(mark.name), size) && size > mark.after) return CutBack::laterLines;
  }
  CutBackObstacle found;
  if (durableLinesInWay(entry, found)) {
    if (obstacle != nullptr) *obstacle = found;
    return CutBack::durableLines;
  }
  bool allBack = true;
  bool removed = false;
  for (const DayFileMark& mark : entry.days) {
    std::string path = dayPath(mark.name);
    uint64_t size = 0;
    bool exists = fileSize(path, size);
    // Each one is looked at again afterwards: a system may report a cut
    // or a removal it did not make (Wine does, for a file it may not touch).
    if (!mark.existed) {
      if (exists) {
        deleteFile(path);
        if (localPathKind(path) == PathKind::missing) {
          removed = true;
        } else {
          allBack = false;
        }
      }
    } else if (exists && size > mark.size) {
      uint64_t now = 0;
      if (!truncateFile(path, mark.size) || !fileSize(path, now) || now != mark.size) {
        allBack = false;
      }
    }
  }
  if (removed && !syncDirectory(dataDir_)) allBack = false;
  return allBack ? CutBack::done : CutBack::failed;
}

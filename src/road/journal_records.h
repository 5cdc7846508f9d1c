// The text of the journal's records: the format line, a record's kind by
// name or letter, its fields and checksum, the numbers it holds; and where
// a day file's last whole line ends. Shared by the journal's reader, its
// writer and the reader of the formats before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a record of the journal says of its file.
enum class JournalRecord {
  taken,
  localBegun,
  fetched,
  appending,
  durable,
  undone,
  remoteGone,
  localGone,
  finished,
  changed,
};

// A day file and what one call-data file's appends do to it: its size before
// the first of them, and at most after the last (a streamed file announces
// its lines piece by piece, and the bound grows with them).
struct DayFileMark {
  std::string name;  // the name in the data directory
  bool existed = false;
  uint64_t size = 0;     // before
  uint64_t after = 0;    // at most after
  uint64_t planned = 0;  // in memory: the bytes announced for it so far
};

namespace journalrecords {

// The first line of a journal: what wrote it and the version of its format.
// A journal without it was written by a program of format 1 (one-letter kinds).
extern const char kMagic[];
constexpr int kFormat = 4;
std::string headerLine();

// Format 4 closes each write of the journal (one sync) with a commit line:
// the length and CRC-32 of the records written before it in that write. A
// write a power cut left unfinished (cut, a page lost or old, pages out of
// order) fails its commit's check, and no later commit holds after it.
// A rewrite of the journal (a compaction, written whole and synced before it
// takes the journal's name) says so in its commit: it is never torn.
std::string commitLine(const std::string& records, bool rewrite = false);
// Whether payload is a commit line's; bytes, crc and rewrite then hold its fields.
bool parseCommit(const std::string& payload, uint64_t& bytes, uint32_t& crc, bool& rewrite);
// Whether text[begin, end) are the records a commit of those fields closes.
bool commitCovers(const std::string& text, size_t begin, size_t end, uint64_t bytes,
                  uint32_t crc);
// Whether line (without its line end) is whole and its checksum holds;
// payload then holds what follows the checksum.
bool lineHolds(const std::string& line, std::string& payload);

// The record kind of a name (format 2 and later) or a letter (format 1).
bool kindOf(const std::string& text, int format, JournalRecord& kind);
const char* kindName(JournalRecord kind);
std::vector<std::string> splitFields(const std::string& payload);
// The check sum that opens a record: eight hex digits of the payload's CRC-32.
std::string checksumText(const std::string& payload);
// One record as it stands in the journal, with its line end.
std::string recordLine(JournalRecord kind, const std::vector<std::string>& fields);

bool parseU64(const std::string& text, uint64_t& value);
uint32_t toU32(const std::string& text);
uint64_t toU64(const std::string& text);

// A day file's sizes as a record holds them: "before:after", before "-"
// for a file the appends make.
std::string marksField(const DayFileMark& d);

// Where the last whole line of a file ends: the size to keep.
uint64_t lastWholeLineEnd(const std::string& path, uint64_t size);

// The unfinished entries' lookup key: one exchange's file of one name.
inline std::string entryKey(const std::string& exchange, const std::string& name) {
  return exchange + '/' + name;
}

}  // namespace journalrecords

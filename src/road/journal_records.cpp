#include "road/journal_records.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"

namespace journalrecords {

const char kMagic[] = "vk4820-journal ";

std::string headerLine() { return kMagic + std::to_string(kFormat) + '\n'; }

namespace {

const char kTab = '\t';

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
    {JournalRecord::changed, "changed", 'G'},
};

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

}  // namespace

bool kindOf(const std::string& text, int format, JournalRecord& kind) {
  for (const KindName& k : kKinds) {
    if (format == 1 ? text.size() == 1 && text[0] == k.letter : text == k.name) {
      kind = k.kind;
      return true;
    }
  }
  return false;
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

namespace {
const char kCommit[] = "commit";
const char kRewrite[] = "rewrite";
}  // namespace

std::string commitLine(const std::string& records, bool rewrite) {
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(records.data()), static_cast<uInt>(records.size()));
  std::string payload = std::string(kCommit) + kTab + std::to_string(records.size()) + kTab +
                        std::to_string(static_cast<uint32_t>(crc)) +
                        (rewrite ? std::string(1, kTab) + kRewrite : std::string());
  return checksumText(payload) + ' ' + payload + '\n';
}

bool parseCommit(const std::string& payload, uint64_t& bytes, uint32_t& crc, bool& rewrite) {
  std::vector<std::string> fields = splitFields(payload);
  uint64_t value = 0;
  if (fields.size() < 3 || fields.size() > 4 || fields[0] != kCommit ||
      !parseU64(fields[1], bytes) || !parseU64(fields[2], value) || value > UINT32_MAX ||
      (fields.size() == 4 && fields[3] != kRewrite)) {
    return false;
  }
  crc = static_cast<uint32_t>(value);
  rewrite = fields.size() == 4;
  return true;
}

bool commitCovers(const std::string& text, size_t begin, size_t end, uint64_t bytes,
                  uint32_t crc) {
  if (end < begin || end - begin != bytes) return false;
  uLong sum = crc32(0L, reinterpret_cast<const Bytef*>(text.data() + begin),
                    static_cast<uInt>(end - begin));
  return static_cast<uint32_t>(sum) == crc;
}

bool lineHolds(const std::string& line, std::string& payload) {
  if (line.size() <= 9 || line[8] != ' ') return false;
  payload = line.substr(9);
  return line.compare(0, 8, checksumText(payload)) == 0;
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

std::string marksField(const DayFileMark& d) {
  std::string text = d.existed ? std::to_string(d.size) : std::string("-");
  return text + ":" + std::to_string(d.after);
}

}  // namespace journalrecords

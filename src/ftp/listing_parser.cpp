#include "ftp/listing_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string_view>

namespace {

bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A decimal size; false for anything else, and for a number beyond 64 bits
// rather than a wrong size.
bool parseSize(const std::string& s, uint64_t& size) {
  if (!isDigits(s)) return false;
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  size = value;
  return true;
}

bool isNumberIn(const std::string& s, size_t maxDigits, uint32_t low, uint32_t high) {
  if (!isDigits(s) || s.size() > maxDigits) return false;
  uint32_t value = static_cast<uint32_t>(std::stoul(s));
  return value >= low && value <= high;
}

// A month as servers write it in any language ("Jan", "янв", "мая", "janv.",
// in UTF-8 or in a one-byte code page) or as a number.
bool isMonth(const std::string& s) {
  if (isNumberIn(s, 2, 1, 12)) return true;
  if (s.size() < 2 || s.size() > 12) return false;
  bool letter = false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isdigit(u) || c == ':' || c == '-' || c == '/' || u < 0x20) return false;
    if (std::isalpha(u) || u >= 0x80) letter = true;
  }
  return letter;
}

bool isDay(const std::string& s) { return isNumberIn(s, 2, 1, 31); }

// "8:54", "08:54", "08:54:12", "08:54:12.000000000".
bool isClock(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return s.size() >= colon + 3 && std::isdigit(static_cast<unsigned char>(s[colon + 1])) &&
         std::isdigit(static_cast<unsigned char>(s[colon + 2]));
}

bool isTimeOrYear(const std::string& s) { return isClock(s) || isNumberIn(s, 4, 1900, 9999); }

// "2024-01-15".
bool isIsoDate(const std::string& s) {
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && isDigits(s.substr(0, 4)) &&
         isDigits(s.substr(5, 2)) && isDigits(s.substr(8, 2));
}

// "+0300", "-0500".
bool isZone(const std::string& s) {
  return s.size() == 5 && (s[0] == '+' || s[0] == '-') && isDigits(s.substr(1));
}

// The words of a line with where each begins, so that a name with blanks
// can be taken whole from its first character to the end of the line.
struct Word {
  std::string text;
  size_t begin;
  size_t end;
};

std::vector<Word> splitWords(const std::string& line, size_t most) {
  std::vector<Word> words;
  size_t at = 0;
  while (words.size() < most) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    words.push_back(Word{line.substr(start, at - start), start, at});
  }
  return words;
}

// How many words the date takes when one begins at words[i]: "Jan 15 10:00",
// "янв 15 2023", "15 янв 10:00", "01 15 10:00", "2024-01-15 08:54" and
// "2024-01-15 08:54:12.000000000 +0300"; 0 when none does.
size_t dateWords(const std::vector<Word>& words, size_t i) {
  auto at = [&](size_t k) -> const std::string& { return words[i + k].text; };
  size_t left = words.size() - i;
  if (left >= 3 && isTimeOrYear(at(2)) &&
      ((isMonth(at(0)) && isDay(at(1))) || (isDay(at(0)) && isMonth(at(1))))) {
    return 3;
  }
  if (left >= 2 && isIsoDate(at(0)) && isClock(at(1))) {
    return left >= 4 && isZone(at(2)) ? 3 : 2;
  }
  return 0;
}

// "-rw-r--r-- 1 owner group 7556 Jan 15 10:00 name": the owner and group
// columns vary between servers, so the date is the anchor: the size stands
// before it, the name follows it after one blank.
bool parseUnix(const std::string& line, FtpEntry& entry) {
  char type = line[0];
  if (std::strchr("-dlbcps", type) == nullptr || line.size() < 10) return false;
  std::vector<Word> words = splitWords(line, 16);
  if (words.empty() || words[0].text.size() < 10) return false;
  for (size_t i = 2; i + 1 < words.size(); ++i) {
    size_t date = dateWords(words, i);
    if (date == 0) continue;
    uint64_t size = 0;
    if (!parseSize(words[i - 1].text, size)) continue;
    size_t nameStart = words[i + date - 1].end + 1;
    if (nameStart >= line.size()) return false;
    std::string name = line.substr(nameStart);
    if (type == 'l') {
      size_t arrow = name.find(" -> ");
      if (arrow != std::string::npos) name.erase(arrow);
    }
    if (name.empty()) return false;
    entry.name = name;
    entry.size = size;
    entry.isDirectory = type == 'd';
    entry.sizeKnown = true;
    entry.stamp = line.substr(words[i].begin, words[i + date - 1].end - words[i].begin);
    return true;
  }
  return false;
}

// "01-15-24", "01-15-2024", "15.01.2024", "2024-01-15".
bool isDosDate(const std::string& s) {
  if (isIsoDate(s)) return true;
  if (s.size() != 8 && s.size() != 10) return false;
  char separator = s[2];
  if ((separator != '-' && separator != '/' && separator != '.') || s[5] != separator) return false;
  return isDigits(s.substr(0, 2)) && isDigits(s.substr(3, 2)) && isDigits(s.substr(6));
}

// "01-15-24  10:00AM       <DIR>          name" or "... 7556 name".
bool parseDos(const std::string& line, FtpEntry& entry) {
  std::vector<Word> words = splitWords(line, 4);
  if (words.size() < 3 || !isDosDate(words[0].text)) return false;
  std::string clock = words[1].text;
  size_t next = 2;
  if (words.size() > 3 && (words[2].text == "AM" || words[2].text == "PM")) next = 3;
  if (clock.size() > 2 &&
      (clock.substr(clock.size() - 2) == "AM" || clock.substr(clock.size() - 2) == "PM")) {
    clock.resize(clock.size() - 2);
  }
  if (!isClock(clock)) return false;
  bool directory = words[next].text == "<DIR>";
  uint64_t size = 0;
  if (!directory && !parseSize(words[next].text, size)) return false;
  size_t nameStart = words[next].end;
  while (nameStart < line.size() && (line[nameStart] == ' ' || line[nameStart] == '\t')) {
    ++nameStart;
  }
  if (nameStart >= line.size()) return false;
  entry.name = line.substr(nameStart);
  entry.size = size;
  entry.isDirectory = directory;
  entry.sizeKnown = true;
  entry.stamp = line.substr(words[0].begin, words[next - 1].end - words[0].begin);
  return true;
}

std::string withoutLineEnd(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// "total 24", "итого 24": a count, no entry.
bool isTotalLine(const std::string& line) {
  std::vector<Word> words = splitWords(line, 3);
  if (words.size() != 2 || !isDigits(words[1].text)) return false;
  for (char c : words[0].text) {
    if (std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Each line of a text, its line end taken off.
template <typename Visit>
void eachLine(const std::string& text, Visit visit) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    visit(withoutLineEnd(text.substr(at, end - at)));
    at = end + 1;
  }
}

// Takes every entry after the first of its name out of a listing, its order
// kept. Positions sorted by name find them in n log n and in a few blocks of
// memory: a set with a node per name costs an allocation per entry, which
// Wine's heap pays for dearly once a long listing has come and gone.
void keepFirstOfEachName(std::vector<FtpEntry>& entries) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return entries[a].name < entries[b].name; });
  std::vector<bool> later(entries.size(), false);
  for (size_t i = 1; i < order.size(); ++i) {
    if (entries[order[i]].name == entries[order[i - 1]].name) later[order[i]] = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (later[i]) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
}

// Names to look up, sorted once.
class SortedNames {
 public:
  explicit SortedNames(const std::vector<std::string>& names) : names_(names.begin(), names.end()) {
    std::sort(names_.begin(), names_.end());
    for (std::string_view name : names_) lengths_.push_back(name.size());
    std::sort(lengths_.begin(), lengths_.end());
    lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
  }
  bool has(std::string_view name) const {
    return std::binary_search(names_.begin(), names_.end(), name);
  }
  bool hasLength(size_t length) const {
    return std::binary_search(lengths_.begin(), lengths_.end(), length);
  }

 private:
  std::vector<std::string_view> names_;  // into the vector given
  std::vector<size_t> lengths_;
};

// Whether a line is one of the names, or ends in one after a blank: a line of
// a style not read here that names the file. Only the suffixes as long as
// some name are looked up, so a line costs about its length.
bool namesOne(const std::string& line, const SortedNames& names) {
  std::string_view text(line);
  if (names.has(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ' ' && text[i] != '\t') continue;
    size_t length = text.size() - i - 1;
    if (length != 0 && names.hasLength(length) && names.has(text.substr(i + 1))) return true;
  }
  return false;
}

}  // namespace

ListingLine readListingLine(const std::string& raw, FtpEntry& entry) {
  std::string line = withoutLineEnd(raw);
  if (line.find_first_not_of(" \t") == std::string::npos || isTotalLine(line)) {
    return ListingLine::nothing;
  }
  if (std::isdigit(static_cast<unsigned char>(line[0])) && parseDos(line, entry)) {
    return ListingLine::entry;
  }
  if (parseUnix(line, entry)) return ListingLine::entry;
  if (line.find_first_of(" \t") == std::string::npos) {
    // A bare list of names: the size is to be asked.
    entry.name = line;
    entry.size = 0;
    entry.isDirectory = false;
    entry.sizeKnown = false;
    return ListingLine::entry;
  }
  return ListingLine::unread;
}

FtpListing parseListing(const std::string& text) {
  FtpListing listing;
  eachLine(text, [&](const std::string& line) {
    FtpEntry entry;
    switch (readListingLine(line, entry)) {
      case ListingLine::entry:
        listing.entries.push_back(std::move(entry));
        break;
      case ListingLine::unread:
        listing.unreadLines.push_back(line);
        break;
      case ListingLine::nothing:
        break;
    }
  });
  keepFirstOfEachName(listing.entries);
  return listing;
}

void addNameList(FtpListing& listing, const std::string& names) {
  std::vector<std::string> found;
  eachLine(names, [&](const std::string& line) {
    // Some servers put the directory in front of each name.
    size_t slash = line.find_last_of('/');
    std::string name = line.substr(slash == std::string::npos ? 0 : slash + 1);
    if (!name.empty()) found.push_back(std::move(name));
  });
  // Added after the listed entries: a name listed already keeps its size.
  for (const std::string& name : found) {
    FtpEntry entry;
    entry.name = name;
    entry.sizeKnown = false;
    listing.entries.push_back(std::move(entry));
  }
  keepFirstOfEachName(listing.entries);
  SortedNames named(found);
  std::vector<std::string> still;
  for (std::string& line : listing.unreadLines) {
    if (!namesOne(line, named)) still.push_back(std::move(line));
  }
  listing.unreadLines = std::move(still);
}

bool parseSizeReply(const std::string& reply, uint64_t& size) {
  std::string line = withoutLineEnd(reply);
  if (line.size() < 5 || line.compare(0, 4, "213 ") != 0) return false;
  std::string digits = line.substr(4);
  while (!digits.empty() && digits.back() == ' ') digits.pop_back();
  return parseSize(digits, size);
}

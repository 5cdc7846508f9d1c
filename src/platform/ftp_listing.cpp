/*
 * Turns the text of an FTP listing into entries, line by line. parseListing cuts the text at line
 * feeds and hands each piece to parseListingLine, which trims the line end and lets the first
 * character choose between the DOS and the Unix parser. Both parsers split off the leading columns
 * as words, then cut the name from the untouched line, so blanks inside it survive. An entry is
 * written only once its whole line has been accepted.
 */
#include "platform/ftp_listing.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Twenty digits are let through although some exceed 64 bits: the sum then wraps modulo 2^64,
// which leaves the low 32 bits right.
bool parseSize(const std::string& s, uint32_t& sizeLow) {
  if (!isDigits(s) || s.size() > 20) return false;
  uint64_t value = 0;
  for (char c : s) value = value * 10 + static_cast<uint64_t>(c - '0');
  sizeLow = static_cast<uint32_t>(value);
  return true;
}

bool isMonth(const std::string& s) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return false;
  char lower[4] = {};
  for (size_t i = 0; i < 3; ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  for (const char* m : kMonths) {
    if (std::strcmp(lower, m) == 0) return true;
  }
  return false;
}

// The words of a line with where each begins, so that a name with blanks
// can be taken whole from its first character to the end of the line.
struct Word {
  std::string text;
  size_t begin;
  size_t end;
};

// Stops after `most` words, leaving the rest of the line unsplit; `end` is one past a word's last
// character.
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

// "-rw-r--r-- 1 owner group 7556 Jan 15 10:00 name": the owner and group
// columns vary between servers, so the date (month, day, time or year) is the
// anchor: the size stands before it, the name follows it after one blank.
bool parseUnix(const std::string& line, FtpEntry& entry) {
  char type = line[0];
  if (std::strchr("-dlbcps", type) == nullptr || line.size() < 10) return false;
  std::vector<Word> words = splitWords(line, 12);
  // Starts at 2 so that a size can stand before the month and still follow the mode column. A
  // candidate that fails any test is passed over, so an owner called "jan" doesn't end the search.
  for (size_t i = 2; i + 2 < words.size(); ++i) {
    if (!isMonth(words[i].text) || !isDigits(words[i + 1].text)) continue;
    const std::string& timeOrYear = words[i + 2].text;
    if (timeOrYear.find(':') == std::string::npos && !isDigits(timeOrYear)) continue;
    uint32_t size = 0;
    if (!parseSize(words[i - 1].text, size)) continue;
    // Skips exactly one blank, so further leading blanks stay part of the name.
    size_t nameStart = words[i + 2].end + 1;
    if (nameStart >= line.size()) return false;
    std::string name = line.substr(nameStart);
    if (type == 'l') {
      size_t arrow = name.find(" -> ");
      if (arrow != std::string::npos) name.erase(arrow);
    }
    entry.name = name;
    entry.sizeLow = size;
    entry.isDirectory = type == 'd';
    return true;
  }
  return false;
}

// "01-15-24  10:00AM       <DIR>          name" or "... 7556 name".
bool parseDos(const std::string& line, FtpEntry& entry) {
  std::vector<Word> words = splitWords(line, 3);
  if (words.size() < 3) return false;
  const std::string& date = words[0].text;
  // The length is tested first, because date[0] and date[2] are read after it.
  if (date.size() < 8 || !std::isdigit(static_cast<unsigned char>(date[0])) ||
      (date[2] != '-' && date[2] != '/' && date[2] != '.')) {
    return false;
  }
  if (words[1].text.find(':') == std::string::npos) return false;
  bool directory = words[2].text == "<DIR>";
  uint32_t size = 0;
  if (!directory && !parseSize(words[2].text, size)) return false;
  // Unlike in the Unix style, the whole run of blanks before the name is padding and is dropped.
  size_t nameStart = words[2].end;
  while (nameStart < line.size() && (line[nameStart] == ' ' || line[nameStart] == '\t')) {
    ++nameStart;
  }
  if (nameStart >= line.size()) return false;
  entry.name = line.substr(nameStart);
  entry.sizeLow = size;
  entry.isDirectory = directory;
  return true;
}

}  // namespace

bool parseListingLine(const std::string& raw, FtpEntry& entry) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return false;
  // Unix lines open with a type letter or "-", DOS lines with the digit of a date. The empty line
  // has been turned away by now, as both parsers read line[0] or its words.
  if (std::isdigit(static_cast<unsigned char>(line[0]))) return parseDos(line, entry);
  return parseUnix(line, entry);
}

std::vector<FtpEntry> parseListing(const std::string& text) {
  std::vector<FtpEntry> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line feed still counts; `at` then passes the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    FtpEntry entry;
    if (parseListingLine(text.substr(at, end - at), entry)) entries.push_back(entry);
    at = end + 1;
  }
  return entries;
}

std::string flattenReply(const std::string& reply) {
  std::string text;
  text.reserve(reply.size());
  for (char c : reply) {
    if (c == '\0') break;
    // Keeps a reply on one line: CR LF becomes " ;".
    text += c == '\r' ? ' ' : c == '\n' ? ';' : c;
  }
  return text;
}

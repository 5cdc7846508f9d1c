#include "util/ftp_types.h"

namespace {

// "Jan 15 08:54" or "Jan 15  2024" (also "15 янв 08:54"): the day and month,
// and the clock or the year; false for any other form.
bool splitUnixStamp(const std::string& stamp, std::string& dayMonth, std::string& rest) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < stamp.size()) {
    while (at < stamp.size() && stamp[at] == ' ') ++at;
    size_t start = at;
    while (at < stamp.size() && stamp[at] != ' ') ++at;
    if (at > start) words.push_back(stamp.substr(start, at - start));
  }
  if (words.size() != 3) return false;
  dayMonth = words[0] + ' ' + words[1];
  rest = words[2];
  return true;
}

bool isClockText(const std::string& s) { return s.find(':') != std::string::npos; }

}  // namespace

bool stampsAgree(const std::string& a, const std::string& b) {
  if (a == b || a.empty() || b.empty()) return true;
  std::string dayA, restA, dayB, restB;
  if (!splitUnixStamp(a, dayA, restA) || !splitUnixStamp(b, dayB, restB)) return false;
  if (dayA != dayB) return false;
  // A listing shows the clock for a file of the last half year and the year
  // for an older one: the same file crosses from one to the other.
  if (isClockText(restA) != isClockText(restB)) return true;
  return restA == restB;
}

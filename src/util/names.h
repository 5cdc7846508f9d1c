// The one rule for a file name the program takes from outside (the
// exchange's listing, a call-data header, a journal record) and puts in a
// directory of its own: a plain name in that directory, nothing that leads
// elsewhere or into a stream. A leading dot is a name like any other.
#pragma once

#include <cctype>
#include <string>

inline bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// A name with a leading dot is a hidden file's ("." and ".." among them):
// the search of the exchange's listing or of a local folder for call data
// passes over it without a word. It is still a plain name wherever the
// program is handed one (a journal record, an identifier in a day file's name).
inline bool isHiddenFileName(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Whether Windows takes a name whose part before its first dot is stem for a
// device (CON, NUL, COM1 and the like) in any directory, blanks at the end
// of the stem not counting: no file can stand under such a name there.
inline bool isWindowsDeviceStem(std::string stem) {
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (const char* device : kDevices) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// The same for a whole file name (its stem ends at the first dot).
inline bool isWindowsDeviceName(const std::string& name) {
  return isWindowsDeviceStem(name.substr(0, name.find('.')));
}

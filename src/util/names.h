// The one rule for a file name the program takes from outside (the
// exchange's listing, a call-data header, a journal record) and puts in a
// directory of its own: a plain name in that directory, nothing that leads
// elsewhere or into a stream. A leading dot is a name like any other.
#pragma once

#include <string>

inline bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

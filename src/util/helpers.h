// Small helpers every folder needs: ASCII case, path joining, little-endian
// bytes, file closers. No system headers, no state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// ASCII letter case only: the command line and server texts are ANSI or
// UTF-8 bytes whose upper half must stay as it is.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

inline std::string asciiLowered(std::string text) {
  for (char& c : text) c = asciiLower(c);
  return text;
}

// directory + separator + name; an empty directory is the current one, so
// the name stands alone (a leading separator would make it the root).
inline std::string joinPath(const std::string& directory, const std::string& name, char separator) {
  if (directory.empty()) return name;
  if (directory.back() == separator) return directory + name;
  return directory + separator + name;
}

// A name or text from outside (the server, a directory) as the console shows
// it: its control characters are its own, not the console's, and show as '?'.
inline std::string shownText(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

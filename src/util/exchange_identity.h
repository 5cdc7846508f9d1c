// Which exchange a journal entry, a kept damaged copy or a waiting directive
// package belongs to: several configured copies of the program may share a
// data folder, and exchanges name their files alike.
#pragma once

#include <cstdint>
#include <string>

// 16 lower-case hex digits of the configured address and user (FNV-1a, 64
// bits): the same for every run of one configuration, different for
// another exchange or account. Holds nothing secret.
inline std::string exchangeIdentity(const std::string& address, const std::string& user) {
  uint64_t hash = 14695981039346656037ULL;
  auto mix = [&hash](unsigned char c) {
    hash ^= c;
    hash *= 1099511628211ULL;
  };
  for (char c : address) mix(static_cast<unsigned char>(c));
  mix('\n');
  for (char c : user) mix(static_cast<unsigned char>(c));
  static const char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<size_t>(i)] = digits[hash & 15];
  return text;
}

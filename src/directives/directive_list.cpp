#include "directives/directive_list.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/log.h"
#include "util/helpers.h"

DirectiveList directiveList;

namespace {

// The white space of the C library's scanning, without its locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t leadingDigits(const char* text) {
  size_t n = 0;
  while (isDigit(text[n])) ++n;
  return n;
}

// A decimal integer as atol and "%d" read it: blanks, an optional sign, digits.
// Clamped to 32 bits, so that an overlong value means the same on both builds.
// False when no digit follows.
bool readDecimal(const char*& at, int32_t& value) {
  const char* p = at;
  while (isSpace(*p)) ++p;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (!isDigit(*p)) return false;
  int64_t magnitude = 0;
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (; isDigit(*p); ++p) {
    if (magnitude < limit) magnitude = magnitude * 10 + (*p - '0');
  }
  if (magnitude > limit) magnitude = limit;
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  at = p;
  return true;
}

// One piece of a directive file read as "%s %c %d": a word, one character and
// an integer, each after any white space; the rest of the piece is ignored.
bool scanDirectiveLine(const char* piece, std::string& word, char& instruction, int32_t& flags) {
  const char* p = piece;
  while (isSpace(*p)) ++p;
  const char* wordStart = p;
  while (*p != '\0' && !isSpace(*p)) ++p;
  if (p == wordStart) return false;
  word.assign(wordStart, p);
  while (isSpace(*p)) ++p;
  if (*p == '\0') return false;
  instruction = *p++;
  return readDecimal(p, flags);
}

}  // namespace

const DirectiveEntry* parseDirective(const char* text) {
  if (text == nullptr || strlen(text) <= 3) return nullptr;
  const char* value = text + 3;
  const char* colon = strchr(value, ':');
  if (colon == nullptr) return nullptr;
  size_t digits = leadingDigits(value);
  if (digits > kMaxNumberDigits) return nullptr;  // the field holds no more

  DirectiveEntry entry;
  memcpy(entry.number, value, digits);
  const char* flagsText = colon + 1;
  if (!readDecimal(flagsText, entry.flags)) entry.flags = 0;
  entry.instruction = text[1];
  try {
    directiveList.entries.push_back(entry);
  } catch (const std::bad_alloc&) {
    logLine("Недостаточно памяти для данных директив.\nПерезапустите приложение.");
    return nullptr;
  }
  return &directiveList.entries.back();
}

int32_t readDirectiveFile(const char* path) {
  FilePtr file(fopen(path, "r"));
  if (!file) return -1;
  int32_t added = 0;
  char piece[128];
  std::string word;
  while (fgets(piece, sizeof piece, file.get()) != nullptr) {
    char instruction = 0;
    int32_t flags = 0;
    if (!scanDirectiveLine(piece, word, instruction, flags)) return -3;
    if (leadingDigits(word.c_str()) > kMaxNumberDigits) return -3;
    // Both sources go through the one parser: rebuild the option text.
    std::string text = "/";
    text += instruction;
    text += "=" + word + ":" + std::to_string(flags) + " ";
    if (parseDirective(text.c_str()) == nullptr) return -2;
    ++added;
  }
  // A directory opens on POSIX but cannot be read: not a usable file either.
  if (ferror(file.get())) return -1;
  return added;
}

const DirectiveEntry* removeDirective(const DirectiveEntry* entry) {
  auto& entries = directiveList.entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (&*it != entry) continue;
    it = entries.erase(it);
    return it == entries.end() ? nullptr : &*it;
  }
  return nullptr;
}

void freeDirectiveList() {
  while (!directiveList.entries.empty()) removeDirective(&directiveList.entries.front());
}

#include "directives/directive_list.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/log.h"
#include "platform/files.h"
#include "util/helpers.h"

namespace {

// The white space of the C library's scanning, without its locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isDirectiveLetter(char c) {
  return c == 's' || c == 'u' || c == 'r' || c == 'S' || c == 'U' || c == 'R';
}

// A decimal integer as "%d" reads it: blanks, an optional sign, digits.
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
// an integer, each after any white space. The integer must end the piece or
// stand before a blank ("5x" is no number); what follows a blank is ignored.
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
  if (!readDecimal(p, flags)) return false;
  return *p == '\0' || isSpace(*p);
}

// The longest piece of a line parsed at once: what a 128-byte fgets buffer
// held. A longer line goes on in a piece of its own.
constexpr size_t kPieceLength = kMaxDirectiveLine + 1;

// Reads a directive file piece by piece. A line ends with LF, CR LF or a
// lone CR, whichever system wrote it; a UTF-8 byte-order mark at the start
// of the file is no part of its first line.
class PieceReader {
 public:
  explicit PieceReader(FILE* file) : file_(file) {
    unsigned char mark[3];
    size_t n = fread(mark, 1, sizeof mark, file_);
    if (n == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) return;
    // Not a mark: the bytes are content, read again from here.
    while (n > 0) pending_[pendingCount_++] = mark[--n];
  }

  // The next piece without its line end; false at the end of the file.
  bool next(std::string& piece) {
    piece.clear();
    tooLong_ = false;
    line_ += lineEnded_ ? 1 : 0;
    lineEnded_ = false;
    bool any = false;
    while (piece.size() < kPieceLength) {
      int c = get();
      if (c == EOF) return any;
      any = true;
      if (c == '\n') {
        lineEnded_ = true;
        return true;
      }
      if (c == '\r') {
        int after = get();
        if (after != '\n' && after != EOF) unget(after);
        lineEnded_ = true;
        return true;
      }
      piece += static_cast<char>(c);
    }
    // No line end within the buffer: the rest of the line would be parsed as
    // a line of its own, so a comment could become a directive.
    tooLong_ = true;
    return true;
  }

  // Whether the last piece filled the buffer before its line ended.
  bool tooLong() const { return tooLong_; }

  // The line of the last piece, from 1.
  int32_t line() const { return line_; }

 private:
  int get() {
    if (pendingCount_ > 0) return pending_[--pendingCount_];
    return getc(file_);
  }
  void unget(int c) { pending_[pendingCount_++] = static_cast<unsigned char>(c); }

  FILE* file_;
  unsigned char pending_[4] = {};
  size_t pendingCount_ = 0;
  int32_t line_ = 0;
  bool lineEnded_ = true;
  bool tooLong_ = false;
};

}  // namespace

DirectiveError checkDirective(const char* text, DirectiveEntry& entry) {
  if (text == nullptr || strlen(text) <= 3) return DirectiveError::malformed;
  const char* value = text + 3;
  const char* colon = strchr(value, ':');
  if (colon == nullptr) return DirectiveError::malformed;

  // "12a34" must not block subscriber 12: the number is all digits.
  size_t digits = static_cast<size_t>(colon - value);
  if (digits == 0 || digits > kMaxNumberDigits) return DirectiveError::badNumber;
  for (const char* p = value; p < colon; ++p) {
    if (!isDigit(*p)) return DirectiveError::badNumber;
  }
  // "abc" or nothing must not replace every flag by 0.
  const char* flagsText = colon + 1;
  if (*flagsText == '\0') return DirectiveError::badFlags;
  int32_t flags = 0;
  for (const char* p = flagsText; *p != '\0'; ++p) {
    if (!isDigit(*p)) return DirectiveError::badFlags;
    flags = flags * 10 + (*p - '0');
    if (flags > kMaxFlags) return DirectiveError::badFlags;
  }

  entry = DirectiveEntry{};
  memcpy(entry.number, value, digits);
  entry.flags = flags;
  entry.instruction = text[1];
  return DirectiveError::none;
}

const DirectiveEntry* parseDirective(DirectiveList& list, const char* text) {
  DirectiveEntry entry;
  if (checkDirective(text, entry) != DirectiveError::none) return nullptr;
  try {
    list.entries.push_back(entry);
  } catch (const std::bad_alloc&) {
    logLine("Недостаточно памяти для данных директив.\nПерезапустите приложение.");
    return nullptr;
  }
  return &list.entries.back();
}

DirectiveFileRead readDirectiveFile(DirectiveList& list, const char* path) {
  DirectiveFileRead read;
  auto refused = [&read](DirectiveError error) {
    read.error = error;
    return read;
  };
  // Binary: the line ends are the reader's, the same on every system. A pipe
  // or a device is no directive file and must not hold the run.
  ReadOpen opened = ReadOpen::failed;
  FilePtr file(openRegularStream(path, true, opened));
  if (!file) return refused(DirectiveError::fileUnreadable);
  PieceReader reader(file.get());
  std::string piece;
  std::string word;
  while (reader.next(piece)) {
    read.badLine = reader.line();
    if (reader.tooLong()) return refused(DirectiveError::fileLongLine);
    char instruction = 0;
    int32_t flags = 0;
    bool scanned = scanDirectiveLine(piece.c_str(), word, instruction, flags);
    // A letter the exchange does not know (a Cyrillic one typed for the
    // Latin, say) would be packed and delivered, and the blocking asked for
    // would silently not happen. Said first: the second byte of a UTF-8
    // letter also spoils the rest of the line.
    if (instruction != 0 && !isDirectiveLetter(instruction)) {
      return refused(DirectiveError::fileBadLetter);
    }
    if (!scanned) return refused(DirectiveError::fileBadLine);
    // Both sources go through the one check: rebuild the option text.
    std::string text = "/";
    text += instruction;
    text += "=" + word + ":" + std::to_string(flags);
    DirectiveEntry entry;
    if (checkDirective(text.c_str(), entry) != DirectiveError::none) {
      return refused(DirectiveError::fileBadValue);
    }
    if (parseDirective(list, text.c_str()) == nullptr) return refused(DirectiveError::fileNoMemory);
    ++read.added;
  }
  read.badLine = 0;
  // A directory opens on POSIX but cannot be read: not a usable file either.
  if (ferror(file.get())) return refused(DirectiveError::fileUnreadable);
  return read;
}

std::string directiveErrorText(DirectiveError error, int32_t badLine) {
  std::string line = "Строка " + std::to_string(badLine) + " файла директив: ";
  std::string values =
      "номер абонента - от 1 до 11 цифр, флаги - целое число от 0 до " + std::to_string(kMaxFlags);
  switch (error) {
    case DirectiveError::none:
      return std::string();
    case DirectiveError::malformed:
      return "Директива - /x=<номер абонента>:<флаги>";
    case DirectiveError::badNumber:
    case DirectiveError::badFlags:
      return "Директива: " + values;
    case DirectiveError::fileUnreadable:
      return "Файл директив не открывается или не читается";
    case DirectiveError::fileNoMemory:
      return "Недостаточно памяти для данных директив";
    case DirectiveError::fileBadLine:
      return line + "нужны номер абонента, буква директивы и флаги через пробел";
    case DirectiveError::fileLongLine:
      return line + "длиннее " + std::to_string(kMaxDirectiveLine) + " символов";
    case DirectiveError::fileBadValue:
      return line + values;
    case DirectiveError::fileBadLetter:
      return line + "буква директивы - s, u или r";
  }
  return std::string();
}

const DirectiveEntry* removeDirective(DirectiveList& list, const DirectiveEntry* entry) {
  auto& entries = list.entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (&*it != entry) continue;
    it = entries.erase(it);
    return it == entries.end() ? nullptr : &*it;
  }
  return nullptr;
}

void freeDirectiveList(DirectiveList& list) {
  while (!list.entries.empty()) removeDirective(list, &list.entries.front());
}

#include "cli/options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/run_options.h"
#include "cli/settings.h"
#include "cli/usage.h"
#include "directives/directive_list.h"
#include "platform/files.h"

namespace {

const char* const kBadCommandLine = "Неверные параметры командной строки!\n\n";

void refuse() {
  logRaw("%s", kBadCommandLine);
  printUsage();
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The quoted value of a path option: "/x='<path>'" or "/x=\"<path>\"".
// Refuses (false) a word without "=" and a quote, an unclosed quote and a
// path longer than its field.
bool pathValue(const std::string& word, std::string& path, bool& tooLong) {
  tooLong = false;
  if (word.size() < 4 || word[2] != '=' || (word[3] != '\'' && word[3] != '"')) return false;
  size_t close = word.find(word[3], 4);
  if (close == std::string::npos) return false;
  path = word.substr(4, close - 4);
  size_t first = trimSpaces(path);
  path.erase(0, first);
  if (path.size() > kMaxPathLength) {
    tooLong = true;
    return false;
  }
  return true;
}

void pathTooLong(const std::string& word) {
  logRaw("Слишком длинный путь (более %d символов): %s\n\n", static_cast<int>(kMaxPathLength),
         word.c_str());
}

bool isExactSwitch(const std::string& word) { return word.size() == 2; }

void handleOption(const std::string& word) {
  char letter = word.size() > 1 ? lower(word[1]) : '\0';
  bool hasValue = word.size() > 2 && word[2] == '=';
  switch (letter) {
    case 'a':
    case 'v':
    case 'e':
    case 'l': {
      std::string path;
      bool tooLong;
      if (!pathValue(word, path, tooLong)) {
        if (tooLong) pathTooLong(word);
        printUsage();
        return;
      }
      runOptions.mode = letter;
      runOptions.dataDir = path;
      if (!pathExists(path)) {
        logLine("Каталог '%s' не существует\n\n", path.c_str());
        printUsage();
      }
      return;
    }
    case 'f': {
      std::string path;
      bool tooLong;
      if (directiveList.count() > 0) return refuse();
      if (!pathValue(word, path, tooLong)) {
        if (tooLong) pathTooLong(word);
        return refuse();
      }
      runOptions.directiveFile = path;
      if (!pathExists(path)) {
        logLine("Файл '%s' не существует\n\n", path.c_str());
        printUsage();
      }
      return;
    }
    case 'r':
    case 's':
    case 'u': {
      if (!hasValue) return refuse();
      std::string text = word;
      text[1] = letter;
      if (parseDirective(text.c_str()) == nullptr || runOptions.directiveFile) return refuse();
      return;
    }
    case 'm':
    case 'b': {
      long length = hasValue ? atol(word.c_str() + 3) : 0;
      if (length < 1 || length > 24) return refuse();
      (letter == 'm' ? runOptions.lengthA : runOptions.lengthB) = static_cast<int32_t>(length);
      return;
    }
    case 'c':
    case 'd': {
      char value = word.size() > 3 ? lower(word[3]) : '\0';
      const char* allowed = letter == 'c' ? "ao" : "sc";
      if (!hasValue || value == '\0' || (value != allowed[0] && value != allowed[1]))
        return refuse();
      (letter == 'c' ? runOptions.encoding : runOptions.delimiter) = value;
      return;
    }
    case 'k': {
      int level = 0;
      if (!hasValue || sscanf(word.c_str() + 3, "%i", &level) != 1) return refuse();
      runOptions.detailLevel = level;
      return;
    }
    case 'h':
    case 'i':
    case 'j':
    case 'n':
    case 'o':
    case 'p':
    case 'q': {
      if (!isExactSwitch(word)) return refuse();
      switch (letter) {
        case 'h':
          runOptions.timePostfix = true;
          break;
        case 'i':
          runOptions.idPrefix = true;
          break;
        case 'j':
          runOptions.uniquePostfix = true;
          break;
        case 'n':
          runOptions.deleteTemp = false;
          break;
        case 'o':
          runOptions.overwrite = true;
          break;
        case 'p':
          runOptions.passiveFtp = true;
          break;
        default:
          runOptions.quiet = true;
          break;
      }
      return;
    }
    default:
      return refuse();
  }
}

}  // namespace

size_t trimSpaces(std::string& text) {
  size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? text.size() : first;
}

void scanOptions(const std::string& tail) {
  std::string text = tail;
  text.erase(0, trimSpaces(text));
  bool quoted = false;
  size_t wordStart = 0;
  for (size_t i = 0; i <= text.size() && runOptions.keepParsing; ++i) {
    char c = i < text.size() ? text[i] : '\0';
    if (c == '\'' || c == '"') {
      quoted = !quoted;
      continue;
    }
    if ((c == ' ' || c == '\0') && !quoted) {
      std::string word = text.substr(wordStart, i - wordStart);
      word.erase(0, trimSpaces(word));
      wordStart = i;
      if (!word.empty() && word[0] == '/') handleOption(word);
    }
  }
}

int32_t parseCommandLine(const std::string& tail) {
  int32_t dispatched = dispatchCommandForm(tail);
  if (dispatched < 0) return dispatched;
  if (runOptions.keepParsing) scanOptions(tail);
  if (!runOptions.directiveFile && directiveList.count() == 0 && runOptions.mode == 0) refuse();
  return 1;
}

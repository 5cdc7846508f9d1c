/*
 * Turns the command tail into run options and directives. parseCommandLine lets the command-form
 * dispatch go first; scanOptions then cuts the tail into words at spaces outside quotes and hands
 * those that begin with '/' to OptionScanner. The scanner looks the letter up in kOptions and, by
 * the kind of the row, checks the value and stores it through the row's member pointer. A refused
 * word goes to report, whose usage text ends the scan through keepParsing; what earlier words
 * stored stays.
 */
#include "cli/options.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/run_options.h"
#include "cli/settings.h"
#include "cli/usage.h"
#include "directives/directive_list.h"
#include "platform/files.h"
#include "util/helpers.h"

namespace {

// Prints why the command line is refused and, but for a path too long, the
// usage text, which stops the scan. subject is the word read (named in the run
// log when refused) or the path it gives.
void report(RunOptions& options, OptionError error, const std::string& subject = std::string()) {
  std::string text = optionErrorText(error, subject);
  switch (error) {
    case OptionError::none:
      return;
    case OptionError::badWord:
      // The subject is empty when parseCommandLine finds no job at all: there is no word to name
      // then.
      if (!subject.empty()) {
        logNote("Отвергнуто слово командной строки: '%s'\n", shownText(subject).c_str());
      }
      logRaw("%s", text.c_str());
      break;
    case OptionError::pathTooLong:
      logRaw("%s", text.c_str());
      // Returns before the usage text: handlePath reports the same word a second time right after,
      // and that call prints it.
      return;
    case OptionError::badPath:
      break;
    case OptionError::missingFile:
    case OptionError::noDataDir:
    case OptionError::missingDataDir:
      logLine("%s", text.c_str());
      break;
  }
  printUsage(options);
}

// Letters of a UTF-8 text: its bytes less the ones that continue a letter.
size_t letterCount(const std::string& text) {
  size_t n = 0;
  // Continuing bytes have the form 10xxxxxx. "ж" is D0 B6: D0 & C0 is C0 and counts, B6 & C0 is 80
  // and does not, so the letter counts once.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The quoted value of a path option: "/x='<path>'" or "/x=\"<path>\"".
// Refuses (false) a word without "=" and a quote, an unclosed quote and a
// path longer than its field.
bool pathValue(const std::string& word, std::string& path, bool& tooLong) {
  tooLong = false;
  if (word.size() < 4 || word[2] != '=' || (word[3] != '\'' && word[3] != '"')) return false;
  // The closing quote must be of the kind that opened the value. Text behind it is ignored, so
  // "/e='dir'xyz" gives dir.
  size_t close = word.find(word[3], 4);
  if (close == std::string::npos) return false;
  path = word.substr(4, close - 4);
  // Spaces at both ends go before the length is measured, so they do not count against the limit.
  // A value of spaces only becomes an empty path and still returns true; handlePath deals with it.
  size_t first = trimSpaces(path);
  path.erase(0, first);
  if (letterCount(path) > kMaxPathLength) {
    tooLong = true;
    return false;
  }
  return true;
}

bool isExactSwitch(const std::string& word) { return word.size() == 2; }

// This builder and the ones below fill a row in the field order of OptionSpec and leave null the
// member pointers their kind does not use. handleOption follows a pointer only under the matching
// kind, so a row with the wrong kind would go through a null one.
constexpr OptionSpec pathOption(char letter) {
  return {letter, OptionKind::path, nullptr, false, nullptr, nullptr, nullptr};
}
constexpr OptionSpec lengthOption(char letter, int32_t RunOptions::*field) {
  return {letter, OptionKind::length, nullptr, false, field, nullptr, nullptr};
}
constexpr OptionSpec integerOption(char letter, int32_t RunOptions::*field) {
  return {letter, OptionKind::integer, nullptr, false, field, nullptr, nullptr};
}
// handleOption compares the value with choices[0] and choices[1] only, so the string holds two
// letters, both lower case as the value is lowered first.
constexpr OptionSpec choiceOption(char letter, char RunOptions::*field, const char* choices) {
  return {letter, OptionKind::choice, nullptr, false, nullptr, field, choices};
}
constexpr OptionSpec toggleOption(char letter, bool RunOptions::*field, bool value) {
  return {letter, OptionKind::toggle, field, value, nullptr, nullptr, nullptr};
}
constexpr OptionSpec directiveOption(char letter) {
  return {letter, OptionKind::directive, nullptr, false, nullptr, nullptr, nullptr};
}

// Every option of the command line. The path letters a, v, e and l choose the
// mode, f names the directive file.
constexpr OptionSpec kOptions[] = {
    pathOption('a'),
    pathOption('v'),
    pathOption('e'),
    pathOption('l'),
    pathOption('f'),
    directiveOption('s'),
    directiveOption('u'),
    directiveOption('r'),
    lengthOption('m', &RunOptions::lengthA),
    lengthOption('b', &RunOptions::lengthB),
    choiceOption('c', &RunOptions::encoding, "ao"),
    choiceOption('d', &RunOptions::delimiter, "sc"),
    integerOption('k', &RunOptions::detailLevel),
    toggleOption('h', &RunOptions::timePostfix, true),
    toggleOption('i', &RunOptions::idPrefix, true),
    toggleOption('j', &RunOptions::uniquePostfix, true),
    toggleOption('n', &RunOptions::deleteTemp, false),
    toggleOption('o', &RunOptions::overwrite, true),
    toggleOption('p', &RunOptions::passiveFtp, true),
    toggleOption('q', &RunOptions::quiet, true),
};

// One scan of the command line into the options and directives it is handed.
struct OptionScanner {
  RunOptions& options;
  DirectiveList& directives;

  // Takes a path option; what refuses it is reported already.
  void handlePath(char letter, const std::string& word) {
    std::string path;
    bool tooLong;
    // A directive file and directives on the line exclude each other. This catches the file coming
    // second; the directive case of handleOption catches the other order.
    if (letter == 'f' && directives.count() > 0) return refuse(word);
    if (!pathValue(word, path, tooLong)) {
      // A path too long gets two reports: this one names the limit, the next one prints the usage
      // text and ends the scan.
      if (tooLong) report(options, OptionError::pathTooLong, word);
      return report(options, letter == 'f' ? OptionError::badWord : OptionError::badPath, word);
    }
    if (letter == 'f') {
      options.directiveFile = path;
      if (!pathExists(path)) report(options, OptionError::missingFile, path);
      return;
    }
    // A later mode option replaces an earlier one, letter and directory together: "/a='x' /v='y'"
    // leaves v and y if both exist. The two are stored before the checks below, so they stay set
    // even when the directory is refused.
    options.mode = letter;
    options.dataDir = path;
    // An empty directory would put local copies at the root and day files in
    // the current directory.
    if (path.empty()) {
      report(options, OptionError::noDataDir);
    } else if (!pathExists(path)) {
      report(options, OptionError::missingDataDir, path);
    }
  }

  void refuse(const std::string& word) { report(options, OptionError::badWord, word); }

  void handleOption(const std::string& word) {
    // A lone "/" has no letter to look up and is refused like an unknown one.
    const OptionSpec* option = word.size() > 1 ? findOption(word[1]) : nullptr;
    if (option == nullptr) return refuse(word);
    const char letter = option->letter;
    const bool hasValue = word.size() > 2 && word[2] == '=';
    switch (option->kind) {
      case OptionKind::path:
        return handlePath(letter, word);
      case OptionKind::directive: {
        if (!hasValue) return refuse(word);
        std::string text = word;
        // The parser gets the letter in the table's lower case, so "/S=1:1" reaches it as
        // "/s=1:1".
        text[1] = letter;
        if (parseDirective(directives, text.c_str()) == nullptr || options.directiveFile)
          return refuse(word);
        return;
      }
      case OptionKind::length: {
        // atol stops at the first character that is no digit: "/m=12abc" gives 12. Text without a
        // number gives 0, which the range check refuses just like a missing value.
        long length = hasValue ? atol(word.c_str() + 3) : 0;
        if (length < 1 || length > 24) return refuse(word);
        options.*option->number = static_cast<int32_t>(length);
        return;
      }
      case OptionKind::choice: {
        // Only the first letter of the value counts, in either case: "/c=ANSI" stores 'a'.
        char value = word.size() > 3 ? asciiLower(word[3]) : '\0';
        const char* allowed = option->choices;
        if (!hasValue || value == '\0' || (value != allowed[0] && value != allowed[1]))
          return refuse(word);
        options.*option->choiceField = value;
        return;
      }
      case OptionKind::integer: {
        int level = 0;
        // Any int is taken, negative ones too, and text behind the number is ignored; only a value
        // that does not start with a number is refused.
        if (!hasValue || sscanf(word.c_str() + 3, "%i", &level) != 1) return refuse(word);
        options.*option->number = level;
        return;
      }
      case OptionKind::toggle:
        if (!isExactSwitch(word)) return refuse(word);
        options.*option->toggle = option->toggleValue;
        // /q silences the console from the next word on.
        if (option->toggle == &RunOptions::quiet) setConsoleQuiet(options.quiet);
        return;
    }
  }
};

}  // namespace

std::string optionErrorText(OptionError error, const std::string& subject) {
  switch (error) {
    case OptionError::none:
    case OptionError::badPath:
      break;
    case OptionError::badWord:
      return "Неверные параметры командной строки!\n\n";
    case OptionError::pathTooLong:
      return "Слишком длинный путь (более " + std::to_string(kMaxPathLength) +
             " символов): " + subject + "\n\n";
    case OptionError::missingFile:
      return "Файл '" + subject + "' не существует\n\n";
    case OptionError::noDataDir:
      return "Каталог данных не указан\n\n";
    case OptionError::missingDataDir:
      return "Каталог '" + subject + "' не существует\n\n";
  }
  return std::string();
}

// Lowers the letter asked for, not the table's, so rows must carry lower-case letters to be found.
const OptionSpec* findOption(char letter) {
  const char wanted = asciiLower(letter);
  for (const OptionSpec& option : kOptions) {
    if (option.letter == wanted) return &option;
  }
  return nullptr;
}

// The position returned counts in the text already cut: "  abc  " becomes "  abc" and gives 2.
// Text of spaces only ends up empty and gives 0, so callers can pass the result straight to
// erase(0, n).
size_t trimSpaces(std::string& text) {
  size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? text.size() : first;
}

void scanOptions(const std::string& tail, RunOptions& options, DirectiveList& directives) {
  OptionScanner scanner{options, directives};
  std::string text = tail;
  text.erase(0, trimSpaces(text));
  bool quoted = false;
  size_t wordStart = 0;
  // Runs one step past the end, where c is '\0', so the last word is closed by the same branch as
  // the others.
  for (size_t i = 0; i <= text.size() && options.keepParsing; ++i) {
    char c = i < text.size() ? text[i] : '\0';
    if (c == '\'' || c == '"') {
      quoted = !quoted;
      continue;
    }
    // With a quote still open at the end, the '\0' does not close the word either, and it never
    // reaches the scanner.
    if ((c == ' ' || c == '\0') && !quoted) {
      std::string word = text.substr(wordStart, i - wordStart);
      word.erase(0, trimSpaces(word));
      // The next word starts at the space itself, which trimSpaces removes: in "/p /q" the second
      // piece is " /q".
      wordStart = i;
      // Several spaces in a row make empty words; these and words without a leading '/' are passed
      // over without an error.
      if (!word.empty() && word[0] == '/') scanner.handleOption(word);
    }
  }
}

SettingsError parseCommandLine(const std::string& tail, const CommandLineTarget& target) {
  RunOptions& options = target.options;
  SettingsError dispatched = dispatchCommandForm(tail, target.settings, options);
  if (dispatched != SettingsError::none) return dispatched;
  // The dispatch can return none and still have cleared keepParsing; the options are not scanned
  // then.
  if (options.keepParsing) scanOptions(tail, options, target.directives);
  // A run needs a job: a directive file, a directive or a mode.
  if (!options.directiveFile && target.directives.count() == 0 && options.mode == 0)
    report(options, OptionError::badWord);
  // Option errors do not show in the result; the caller has to look at keepParsing.
  return SettingsError::none;
}

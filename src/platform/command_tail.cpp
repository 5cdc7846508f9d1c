#include "platform/command_tail.h"

#include <cctype>

namespace {

bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

bool isPathOption(const std::string& word) {
  if (word.size() < 3 || word[0] != '/' || word[2] != '=') return false;
  switch (std::tolower(static_cast<unsigned char>(word[1]))) {
    case 'a':
    case 'v':
    case 'e':
    case 'l':
    case 'f':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string rebuildCommandTail(const std::vector<std::string>& words) {
  std::string tail;
  if (words.empty()) return tail;
  bool keepWhole = equalsIgnoringCase(words[0], "/rewrite") ||
                   equalsIgnoringCase(words[0], "/clear") ||
                   equalsIgnoringCase(words[0], "/config");
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (!keepWhole) {
      if (isPathOption(word) && word.size() > 3 && word[3] != '\'' && word[3] != '"') {
        // The shell took the operator's quotes away (or there were none): put them back.
        std::string value = word.substr(3);
        char quote = value.find('\'') == std::string::npos ? '\'' : '"';
        word = word.substr(0, 3) + quote + value + quote;
      } else if (word.find(' ') != std::string::npos && word.find('\'') == std::string::npos &&
                 word.find('"') == std::string::npos) {
        word = "\"" + word + "\"";  // one shell word stays one word
      }
    }
    if (i > 0) tail += ' ';
    tail += word;
  }
  return tail;
}

std::string skipProgramName(const std::string& commandLine) {
  size_t i = 0;
  if (!commandLine.empty() && commandLine[0] == '"') {
    size_t close = commandLine.find('"', 1);
    i = close == std::string::npos ? commandLine.size() : close + 1;
  } else {
    while (i < commandLine.size() && commandLine[i] != ' ' && commandLine[i] != '\t') ++i;
  }
  while (i < commandLine.size() && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
  return commandLine.substr(i);
}

#include "cli/command_tail.h"

#include "cli/options.h"
#include "platform/command_tail.h"
#include "util/helpers.h"

std::string commandTail(int argc, char** argv) {
  std::string line;
  if (rawCommandLine(line)) return skipProgramName(line);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return rebuildCommandTail(words);
}

std::string rebuildCommandTail(const std::vector<std::string>& words) {
  std::string tail;
  if (words.empty()) return tail;
  // A /config word the shell kept whole with a blank in it stays as typed: the reader refuses
  // it then for its extra word instead of storing a quoted text.
  bool keepWhole = equalsIgnoringCase(words[0], "/config");
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (!keepWhole) {
      const OptionSpec* option =
          word.size() > 3 && word[0] == '/' && word[2] == '=' ? findOption(word[1]) : nullptr;
      if (option != nullptr && option->kind == OptionKind::path && word[3] != '\'' &&
          word[3] != '"') {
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

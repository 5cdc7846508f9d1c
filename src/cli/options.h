// The option scan: the command tail into the run's options and directive list.
#pragma once

#include <cstdint>
#include <string>

#include "base/run_options.h"
#include "cli/settings.h"
#include "directives/directive_list.h"

// What an option letter takes.
enum class OptionKind {
  path,       // /a='<dir>' and the like: a quoted path
  length,     // /m=<1..24>
  choice,     // /c=<a|o>: the value's first letter, one of a few
  integer,    // /k=<n> (C's %i: decimal, 0x hex, 0 octal)
  toggle,     // /q: the letter alone
  directive,  // /s=<number>:<flags>
};

// One row of the option table.
struct OptionSpec {
  char letter;
  OptionKind kind;
  bool RunOptions::*toggle;       // toggle: the field it sets ...
  bool toggleValue;               // ... to this value
  int32_t RunOptions::*number;    // length, integer: the field
  char RunOptions::*choiceField;  // choice: the field ...
  const char* choices;            // ... and its allowed letters
};

// Why a word of the command line is refused; each stops the option scan
// (with the usage text) but pathTooLong, which the refusal of its word follows.
enum class OptionError {
  none,
  badWord,         // unknown, malformed or not allowed with what came before
  badPath,         // a mode's path option without a quoted path
  pathTooLong,     // a path longer than kMaxPathLength
  missingFile,     // the directive file does not exist
  noDataDir,       // the data directory is not given
  missingDataDir,  // the data directory does not exist
};

// The console text of an option error about subject (the word, or the path
// it gives), its line ends included; empty when only the usage text tells.
std::string optionErrorText(OptionError error, const std::string& subject);

// The table's row for an option letter (any case), or nullptr.
const OptionSpec* findOption(char letter);

// Cuts trailing spaces (only ' ') off text in place; returns the position of
// its first character that is not a space.
size_t trimSpaces(std::string& text);

// What the command line fills: options, the connection settings, the directives.
struct CommandLineTarget {
  RunOptions& options;
  ConnectionSettings& settings;
  DirectiveList& directives;
};

// Dispatches the command forms, loads the settings and scans the options.
// none for every ordinary command line (also after option errors, which leave
// options.keepParsing false); the refusal of the command-form dispatch otherwise.
SettingsError parseCommandLine(const std::string& tail, const CommandLineTarget& target);

// Scans the options alone (no command forms, no settings, no job check).
void scanOptions(const std::string& tail, RunOptions& options, DirectiveList& directives);

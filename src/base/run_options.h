// RunOptions: the settings of one run, filled once by the command line, with
// the parse's own state (keepParsing) and one value derived from the start
// time (runPostfix); the run owns it and hands it to the steps that read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct RunOptions {
  bool keepParsing = true;  // false once the usage text is shown: the rest is not read
  bool passiveFtp = false;
  std::optional<std::string> dataDir;  // absent until /a /v /e /l
  char mode = 0;                       // 'a', 'v', 'e', 'l' or 0
  char encoding = 'a';                 // 'a' ANSI, 'o' OEM
  char delimiter = 's';                // 's' fixed width, 'c' CSV
  bool deleteTemp = true;
  int32_t detailLevel = 3;
  int32_t lengthA = 0;
  int32_t lengthB = 0;
  bool overwrite = false;
  bool quiet = false;
  bool idPrefix = false;
  bool uniquePostfix = false;
  bool timePostfix = false;
  std::optional<std::string> directiveFile;
  std::string runPostfix;  // the day files' postfix (/j), from the start time; at most 9 characters
};

// The longest path text a path option may carry.
constexpr size_t kMaxPathLength = 259;

// Command tail in: the option scan, the /config parse and the tail rebuild
// must take any bytes without crashing or reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "cli/command_tail.h"
#include "cli/options.h"
#include "cli/settings.h"
#include "directives/directive_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string tail(reinterpret_cast<const char*>(data), size);
  RunOptions options;
  DirectiveList directives;
  setConsoleQuiet(true);
  scanOptions(tail, options, directives);
  ConfigRequest request;
  if (parseConfigCommand(tail, request) == SettingsError::none) {
    std::string bytes = settingsBytes(request.octets, request.user, request.password);
    if (bytes.size() > kSettingsBlockSize - kSettingsOffset) __builtin_trap();
  }

  // The same bytes as shell words split at NULs.
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      words.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
      start = i + 1;
    }
  }
  rebuildCommandTail(words);
  skipProgramName(tail);
  return 0;
}

// A call-data file of any content: unpacking and decoding must neither crash
// nor read out of bounds, and every day file must stay inside the data directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/convert.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // tmpfs: the durable appends cost nothing there.
  static const fs::path base = fs::path("/dev/shm") / ("vk4820-fuzz-" + std::to_string(getpid()));
  static const fs::path dataDir = base / "data";
  static const std::string input = (base / "input.dat").string();
  static bool once = [] {
    fs::create_directories(dataDir);
    setConsoleQuiet(true);
    return true;
  }();
  (void)once;
  // Vary the layout options with the input so every path of the formatter runs.
  RunOptions options;
  options.dataDir = dataDir.string();
  options.idPrefix = size > 0 && (data[0] & 1);
  options.uniquePostfix = size > 0 && (data[0] & 2);
  options.delimiter = size > 0 && (data[0] & 4) ? 'c' : 's';
  options.encoding = size > 0 && (data[0] & 8) ? 'o' : 'a';
  options.lengthA = size > 1 ? data[1] % 25 : 0;
  options.lengthB = size > 2 ? data[2] % 25 : 0;
  options.runPostfix = "_0000";
  const ConversionSettings settings = conversionSettings(options);

  FILE* f = fopen(input.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  int32_t length = unpackCallDataFile(input.c_str());
  if (length >= 0) convertCallData(callDataBuffer(), static_cast<uint32_t>(length), settings);

  // Nothing may appear outside the data directory.
  for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
    if (entry.path() != dataDir && entry.path() != input) __builtin_trap();
  }
  fs::remove_all(dataDir);
  fs::create_directories(dataDir);
  return 0;
}

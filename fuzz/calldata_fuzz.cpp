// A call-data file of any content: unpacking and decoding, whole or as it
// unpacks, must neither crash nor read out of bounds, and every day file must
// stay inside the data directory.
// Streamed, ISA-L's reading (where the system has it) must end as zlib's does,
// with the same content.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/convert.h"
#include "calldata/unpack.h"
#include "calldata/unpack_stream.h"
#include "platform/durable_append.h"
#include "platform/fast_gunzip.h"

namespace fs = std::filesystem;

namespace {

// The outcome of the streamed unpacking, and the CRC-32 of its content.
int64_t streamed(const std::string& path, bool fast, size_t room, uint32_t& crc) {
  allowFastGunzip(fast);
  UnpackStream stream;
  crc = 0;
  int32_t opened = stream.open(path.c_str());
  if (opened < 0) return opened;
  static uint8_t buffer[1 << 16];
  for (size_t got; (got = stream.read(buffer, room)) > 0;) {
    crc = static_cast<uint32_t>(crc32(crc, buffer, static_cast<uInt>(got)));
  }
  return stream.outcome();
}

}  // namespace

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
  // Reads of varied sizes: zlib's answer depends on them, ISA-L's must follow.
  size_t room = size > 3 ? 1 + (size_t{data[3]} * 257) % sizeof(uint8_t[1 << 16]) : 4093;
  uint32_t fastCrc = 0;
  uint32_t zlibCrc = 0;
  int64_t fast = streamed(input, true, room, fastCrc);
  int64_t zlib = streamed(input, false, room, zlibCrc);
  allowFastGunzip(true);
  if (fast != zlib || (zlib >= 0 && fastCrc != zlibCrc)) __builtin_trap();
  // The two roads of the program: a small file unpacked whole, staged, and
  // appended with its group; a large one converted as it unpacks.
  CallData unpacked;
  int32_t length = unpackCallDataFile(input.c_str(), unpacked);
  if (length >= 0) {
    StagedConversion staged;
    if (stageCallData(unpacked.bytes(), static_cast<uint32_t>(length), settings, staged) &&
        !staged.result.durable) {
      FileAppendBatch group;
      if (appendStaged(staged, settings.naming, group)) group.commit();
    }
  }
  convertCallDataFile(input, false, settings, nullptr, nullptr);

  // Nothing may appear outside the data directory.
  for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
    if (entry.path() != dataDir && entry.path() != input) __builtin_trap();
  }
  fs::remove_all(dataDir);
  fs::create_directories(dataDir);
  return 0;
}

// Helpers for the call-data unit tests: records, contents, gzip files, folders.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/run_options.h"
#include "calldata/convert.h"
#include "platform/durable_append.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

inline void putU16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Codes of a number text: digits, '0' is code 10, "*#ABC" 11 to 15.
inline Bytes codes(const std::string& digits) {
  static const std::string table = "D1234567890*#ABC";
  Bytes out;
  for (char c : digits) out.push_back(static_cast<uint8_t>(table.find(c)));
  return out;
}

struct RecordFields {
  uint32_t time = 1705308864;
  Bytes numberA = [] {
    Bytes a = codes("4951234567");
    a.push_back(1);
    return a;
  }();
  Bytes numberB = codes("84957654320");
  uint32_t duration1Ms = 125400;
  uint32_t duration2Ms = 137499;
  uint16_t address1 = 3205;
  uint16_t address2 = 123;
  uint16_t hex1 = 0x12;
  uint16_t hex2 = 0x34;
};

// The 60 bytes of a record; number A may hold up to 24 codes (running on
// into number B's field), number B up to 24.
inline Bytes record(const RecordFields& s) {
  Bytes r(60, 0);
  putU16(r, 0, s.hex1);
  putU16(r, 4, s.hex2);
  putU16(r, 8, s.address1);
  putU16(r, 10, s.address2);
  putU32(r, 12, s.time);
  putU32(r, 16, s.duration2Ms);
  putU32(r, 20, s.duration1Ms);
  for (size_t i = 0; i < s.numberB.size(); ++i) r[36 + i] = s.numberB[i];
  for (size_t i = 0; i < s.numberA.size(); ++i) r[24 + i] = s.numberA[i];
  return r;
}

// Header length, 95 empty strings, the identifier (none when id is null) and records.
inline Bytes content(const std::vector<Bytes>& records, const char* id = "ATS1",
                     int64_t headerLength = -1) {
  Bytes c(4, 0);
  c.insert(c.end(), 95, 0);
  if (id != nullptr) {
    Bytes field(60, 0);
    for (size_t i = 0; id[i] != 0 && i < 60; ++i) field[i] = static_cast<uint8_t>(id[i]);
    c.insert(c.end(), field.begin(), field.end());
  }
  putU32(c, 0,
         headerLength >= 0 ? static_cast<uint32_t>(headerLength)
                           : static_cast<uint32_t>(c.size() - 4));
  for (const Bytes& r : records) c.insert(c.end(), r.begin(), r.end());
  return c;
}

// A gzip member as zlib writes it: 1F 8B 08 00, no optional fields.
inline Bytes gzipBytes(const Bytes& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The content of a gzip file (empty when it cannot be opened).
inline std::vector<unsigned char> gunzipFile(const std::filesystem::path& path) {
  std::vector<unsigned char> bytes;
  gzFile file = gzopen(path.string().c_str(), "rb");
  if (file == nullptr) return bytes;
  unsigned char buffer[256];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  gzclose(file);
  return bytes;
}

inline void writeFile(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Stop tables sync their files a few thousand times: on a memory-backed
// folder, where the machine has one, that costs nothing. A stop ends the
// process, it does not cut the power: what is synced does not matter to it.
class MemoryTempScope {
 public:
  MemoryTempScope() {
    const char* old = std::getenv("TMPDIR");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) setenv("TMPDIR", "/dev/shm", 1);
  }
  ~MemoryTempScope() {
    if (hadOld_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  MemoryTempScope(const MemoryTempScope&) = delete;
  MemoryTempScope& operator=(const MemoryTempScope&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vkcd-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    path_ = mkdtemp(buffer.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets TZ for one test and restores it after.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Console text without the "hh:mm:ss " stamps in front of the lines.
inline std::string withoutStamps(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') line.erase(0, 9);
    out += line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Converts a whole content as a group of small files does on the road:
// staged, appended to its day files, committed. The result is durable when
// the lines are on stable storage.
inline ConversionResult convertStaged(const uint8_t* data, size_t length,
                                      const ConversionSettings& settings,
                                      const ConvertedBefore& before = ConvertedBefore()) {
  StagedConversion staged;
  if (!stageCallData(data, static_cast<uint32_t>(length), settings, staged, before) ||
      staged.result.durable) {
    return staged.result;
  }
  FileAppendBatch group;
  staged.result.durable = appendStaged(staged, settings.naming, group) && group.commit();
  return staged.result;
}

}  // namespace testsupport

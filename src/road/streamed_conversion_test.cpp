// The conversion of a file as it unpacks: records split between chunks,
// files of whole chunks, and faults that only the end of a file shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "base/log.h"
#include "calldata/convert.h"
#include "road/journal.h"
#include "calldata/record_decoder.h"
#include "calldata/test_support.h"
#include "calldata/unpack_stream.h"
#include "platform/fast_gunzip.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const uint32_t kJan15 = 1705308864;  // 2024-01-15 11:54:24 MSK

// n records over days days, each with a number of its own.
std::vector<Bytes> records(size_t n, int days, uint32_t seed = 1) {
  std::vector<Bytes> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    RecordFields s;
    s.time = kJan15 + static_cast<uint32_t>(i * 86400ull * days / n);
    s.numberB = codes(std::to_string(100000 + (i * 7919 + seed) % 900000));
    out.push_back(record(s));
  }
  return out;
}

// A content of exactly size bytes: the header's first string takes up the
// bytes that whole records leave over.
Bytes contentOfSize(size_t size, int days) {
  Bytes plain = content({});
  size_t count = (size - plain.size()) / 60;
  size_t spare = size - plain.size() - count * 60;
  Bytes c = content(records(count, days));
  c[4] = static_cast<uint8_t>(spare);
  c.insert(c.begin() + 5, spare, 'x');
  putU32(c, 0, readU32(c.data()) + static_cast<uint32_t>(spare));
  EXPECT_EQ(c.size(), size);
  return c;
}

std::map<std::string, std::string> dayFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".txt") files[e.path().filename().string()] = readFile(e.path());
  }
  return files;
}

class Streamed : public ::testing::Test {
 protected:
  ConversionSettings settingsFor(const fs::path& dir) {
    RunOptions options;
    options.dataDir = dir.string();
    return conversionSettings(options);
  }

  // The day files that converting the content whole gives.
  std::map<std::string, std::string> reference(const Bytes& content) {
    TempDir whole;
    LogCapture quiet;
    ConversionResult r = convertStaged(content.data(), content.size(), settingsFor(whole.path()));
    EXPECT_TRUE(r.durable);
    return dayFiles(whole.path());
  }

  ZoneScope zone{"MSK-3"};
};

}  // namespace

// The same content fed in pieces of every awkward size gives the same lines
// as fed whole: records and the header split anywhere between pieces.
TEST_F(Streamed, PiecesOfAnySizeDecodeAsTheWhole) {
  Bytes c = content(records(700, 3));
  TempDir dir;
  ConversionSettings settings = settingsFor(dir.path());
  auto decoded = [&](size_t piece) {
    OutputBlocks blocks;
    ConversionResult result;
    RecordDecoder decoder(settings, blocks, result, nullptr);
    for (size_t at = 0; at < c.size(); at += piece) {
      decoder.feed(c.data() + at, std::min(piece, c.size() - at));
    }
    LogCapture quiet;
    EXPECT_TRUE(decoder.finish()) << piece;
    EXPECT_EQ(result.converted, 700) << piece;
    EXPECT_EQ(result.exchangeId, "ATS1") << piece;
    std::string all;
    for (size_t i = 0; i < blocks.size(); ++i) {
      all += std::string(blocks[i].fileName) + ":" +
             std::string(blocks[i].bytes.data(), blocks[i].bytes.size());
    }
    return all;
  };
  const std::string whole = decoded(c.size());
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 700);
  for (size_t piece : {1, 7, 59, 60, 61, 100, 158, 159, 4096, 12224, 12225}) {
    EXPECT_EQ(decoded(piece), whole) << "pieces of " << piece;
  }
}

// Contents of exactly one and three chunks (the end falls on a chunk's end),
// and one a record longer: the day files are those of the whole conversion.
TEST_F(Streamed, FilesOfWholeChunksConvertAsTheWhole) {
  for (size_t size : {kUnpackChunkSize, 3 * kUnpackChunkSize, 3 * kUnpackChunkSize + 60}) {
    Bytes c = contentOfSize(size, 2);
    TempDir dir;
    writeFile(dir.path() / "in.dat", gzipBytes(c));
    int64_t told = -1;
    LogCapture quiet;
    ConversionResult r = convertCallDataFile(
        (dir.path() / "in.dat").string(), false, settingsFor(dir.path()), nullptr,
        [&](int64_t outcome) {
          told = outcome;
          return true;
        });
    EXPECT_EQ(told, static_cast<int64_t>(size));
    EXPECT_TRUE(r.durable) << size;
    EXPECT_EQ(r.converted, static_cast<int64_t>((size - 159) / 60)) << size;
    EXPECT_EQ(dayFiles(dir.path()), reference(c)) << size;
  }
}

// Faults only the end of a file shows, after many pieces of its lines went
// to their day files: the conversion takes them back out, and the journal's
// cut-back leaves the day files as they were before the file.
TEST_F(Streamed, AFaultAtTheEndLeavesNoLineOfTheFile) {
  Bytes c = content(records(120000, 2));  // about 14 MB of lines: many pieces
  const Bytes gz = gzipBytes(c);
  Bytes lateDamage = gz;
  lateDamage[gz.size() - 40] ^= 0x55;
  Bytes wrongCheck = gz;
  wrongCheck[gz.size() - 8] ^= 0x01;
  Bytes secondMember = gz;
  Bytes second = gzipBytes(content(records(10, 1)));
  secondMember.insert(secondMember.end(), second.begin(), second.end());
  putU32(secondMember, secondMember.size() - 4, static_cast<uint32_t>(c.size()));
  Bytes cut(gz.begin(), gz.end() - 200);
  cut.insert(cut.end(), gz.end() - 4, gz.end());
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"damaged near the end", lateDamage},
      {"wrong check sum", wrongCheck},
      {"a second member", secondMember},
      {"cut short", cut},
  };
  // Read by ISA-L (where the system has it), then by zlib.
  for (size_t run = 0; run < 2 * std::size(cases); ++run) {
    const Case& k = cases[run % std::size(cases)];
    allowFastGunzip(run < std::size(cases));
    SCOPED_TRACE(run < std::size(cases) ? "ISA-L" : "zlib");
    TempDir dir;
    writeFile(dir.path() / "20240115.txt", {'o', 'l', 'd', '\r', '\n'});
    writeFile(dir.path() / "in.dat", k.file);
    Journal journal;
    ASSERT_TRUE(journal.open(dir.path().string())) << k.what;
    JournalEntry* entry = journal.beginLocalFile("in.dat");
    ASSERT_NE(entry, nullptr);
    std::set<std::string> announced;
    bool appendedBeforeTheEnd = false;
    BeforeAppend beforeAppend = [&](const std::vector<DayAppend>& appends) {
      for (const DayAppend& a : appends) announced.insert(a.path);
      return journal.recordAppending(*entry, appends);
    };
    int64_t told = 0;
    LogCapture console;
    ConversionResult r = convertCallDataFile(
        (dir.path() / "in.dat").string(), false, settingsFor(dir.path()), beforeAppend,
        [&](int64_t outcome) {
          told = outcome;
          appendedBeforeTheEnd = fs::exists(dir.path() / "20240116.txt");
          return true;
        });
    EXPECT_LT(told, 0) << k.what;
    EXPECT_EQ(r.unpacked, told) << k.what;
    EXPECT_FALSE(r.durable) << k.what;
    EXPECT_TRUE(appendedBeforeTheEnd) << k.what << ": lines must reach their files meanwhile";
    EXPECT_EQ(announced.size(), 3u) << k.what;  // the 15th to the 17th
    EXPECT_EQ(withoutStamps(console.take()), "") << k.what << ": the caller tells the fault";
    EXPECT_EQ(journal.cutBack(*entry), CutBack::done) << k.what;
    std::map<std::string, std::string> left = dayFiles(dir.path());
    EXPECT_EQ(left, (std::map<std::string, std::string>{{"20240115.txt", "old\r\n"}})) << k.what;
  }
  allowFastGunzip(true);
}

// A damaged header of a long file shows only at its end (its length against
// the content's): lines read before are taken back out.
TEST_F(Streamed, AHeaderLongerThanTheContentTakesBackItsLines) {
  Bytes c = content(records(60000, 1), "ATS1", -1);
  putU32(c, 0, static_cast<uint32_t>(c.size()));  // four bytes more than there are
  TempDir dir;
  writeFile(dir.path() / "in.dat", gzipBytes(c));
  size_t announced = 0;
  LogCapture console;
  ConversionResult r = convertCallDataFile(
      (dir.path() / "in.dat").string(), false, settingsFor(dir.path()),
      [&](const std::vector<DayAppend>& appends) {
        announced += appends.size();
        return true;
      },
      nullptr);
  EXPECT_TRUE(r.damaged);
  EXPECT_FALSE(r.durable);
  EXPECT_GT(announced, 0u) << "its lines must have gone out before the end";
  EXPECT_EQ(withoutStamps(console.take()), " -> Файл повреждён: длина заголовка " +
                                               std::to_string(c.size()) + ", данных " +
                                               std::to_string(c.size()) + " байт\n");
  EXPECT_TRUE(dayFiles(dir.path()).empty());
}

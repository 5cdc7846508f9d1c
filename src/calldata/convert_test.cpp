#include "calldata/convert.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "base/log.h"
#include "base/run_options.h"
#include "calldata/line_format.h"
#include "calldata/output_blocks.h"
#include "calldata/test_support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const uint32_t kJan15 = 1705308864;  // 2024-01-15 11:54:24 MSK

Bytes recordAt(uint32_t time, const std::string& numberB = "84957654320") {
  RecordFields s;
  s.time = time;
  s.numberB = codes(numberB);
  return record(s);
}

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOptions options;
    options.dataDir = dir.path().string();
    options.runPostfix = "_1432";
    settings = conversionSettings(options);
  }

  // Unpacks the content from a real gzip file and converts it; the console text.
  std::string convert(const Bytes& content, int32_t& converted) {
    fs::path file = dir.path() / "in.dat";
    writeFile(file, gzipBytes(content));
    int32_t length = unpackCallDataFile(file.string().c_str(), held);
    EXPECT_EQ(length, static_cast<int32_t>(content.size()));
    LogCapture console;
    result = convertStaged(held.bytes(), static_cast<size_t>(length), settings);
    converted = result.converted;
    return withoutStamps(console.take());
  }

  // As convert, but from the gzip file as it unpacks: the road of a large file.
  std::string convertFile(const Bytes& content, int32_t& converted) {
    fs::path file = dir.path() / "in.dat";
    writeFile(file, gzipBytes(content));
    LogCapture console;
    result = convertCallDataFile(file.string(), false, settings, nullptr, nullptr);
    EXPECT_EQ(result.unpacked, static_cast<int64_t>(content.size()));
    converted = result.converted;
    return withoutStamps(console.take());
  }

  std::string dayFile(const std::string& name) { return readFile(dir.path() / name); }

  ZoneScope zone{"MSK-3"};
  TempDir dir;
  CallData held;
  ConversionSettings settings;
  ConversionResult result;
};

}  // namespace

TEST_F(Conversion, DayBlocksInCreationOrderOneWriteEach) {
  const uint32_t day = 86400;
  int32_t n = 0;
  std::string out =
      convert(content({recordAt(kJan15 + day, "1"), recordAt(kJan15, "2"),
                       recordAt(kJan15 + day + 60, "3"), recordAt(kJan15 + 2 * day, "4")}),
              n);
  EXPECT_EQ(n, 4);
  std::string d = dir.path().string() + "/";
  EXPECT_EQ(out,
            " -> заг./зап./ошиб. 155/4/0\n"
            "Создан файл '" +
                d +
                "20240116.txt' размером 236 байт\n"
                "Создан файл '" +
                d +
                "20240115.txt' размером 118 байт\n"
                "Создан файл '" +
                d + "20240117.txt' размером 118 байт\n");
  std::string jan16 = dayFile("20240116.txt");
  ASSERT_EQ(jan16.size(), 236u);
  EXPECT_EQ(jan16.substr(60, 24), "1                       ");  // record order kept
  EXPECT_EQ(jan16.substr(118 + 60, 24), "3                       ");
  EXPECT_TRUE(result.durable);

  // A second file of the same day appends its own block.
  out = convert(content({recordAt(kJan15 + 5)}), n);
  EXPECT_EQ(out,
            " -> заг./зап./ошиб. 155/1/0\nДополнен файл '" + d + "20240115.txt' блоком 118 байт\n");
  EXPECT_EQ(dayFile("20240115.txt").size(), 236u);
}

TEST_F(Conversion, HeaderEdgeCases) {
  std::vector<Bytes> three = {recordAt(kJan15), recordAt(kJan15 + 1), recordAt(kJan15 + 2)};
  Bytes tail59 = content(three);
  tail59.insert(tail59.end(), 59, 7);
  Bytes id60 =
      content({recordAt(kJan15)}, "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ");
  Bytes noRoomForId = content({}, nullptr, 95 + 59);
  noRoomForId.insert(noRoomForId.end(), 59, 1);
  Bytes badLengthByte = content(three);
  badLengthByte[4 + 10] = 200;
  Bytes tableTooLong = content(three, nullptr, 50);  // 95 strings cannot fit in 50 bytes
  Bytes zeroH = content(three);
  putU32(zeroH, 0, 0);
  Bytes bigH = content(three);
  putU32(bigH, 0, static_cast<uint32_t>(bigH.size() - 3));
  Bytes hugeH = content(three);
  putU32(hugeH, 0, 0xFFFFFFF0u);
  // H unusable, and 59 or 60 bytes behind its field: one record more than fits?
  Bytes zeroH59(63, 1);
  putU32(zeroH59, 0, 0);
  Bytes zeroH60(64, 1);
  putU32(zeroH60, 0, 0);
  Bytes bigH59(63, 1);
  putU32(bigH59, 0, 60);

  struct Case {
    const char* what;
    Bytes data;
    int32_t converted;
    std::string console;
    const char* exchangeId;  // nullptr: not checked
    bool durable;
    bool damaged;  // kept: record bytes that cannot be read
  } cases[] = {
      {"three records and a 59-byte tail", tail59, 3, " -> заг./зап./ошиб. 155/3/0\n", "ATS1", true,
       false},
      {"no identifier: H equal to T", content(three, nullptr), 3, " -> заг./зап./ошиб. 95/3/0\n",
       "XXXXX", true, false},
      {"60-byte identifier", id60, 1, " -> заг./зап./ошиб. 155/1/0\n",
       "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ", true, false},
      {"H > T and only 59 bytes after the table", noRoomForId, 0, " -> заг./зап./ошиб. 154/0/0",
       "XXXXX", true, false},
      // No record fits behind the header: nothing can be lost, done with.
      {"four bytes of content", Bytes{9, 0, 0, 0}, 0, "", nullptr, true, false},
      {"H = 0, 59 bytes behind it", zeroH59, 0, "", nullptr, true, false},
      {"H too large, 59 bytes behind it", bigH59, 0, "", nullptr, true, false},
      // Record bytes the header does not let be read: damaged, never empty.
      {"H = 0, 60 bytes behind it", zeroH60, 0,
       " -> Файл повреждён: длина заголовка 0, данных 64 байт\n", nullptr, false, true},
      {"H = 0 before records", zeroH, 0, " -> Файл повреждён: длина заголовка 0, данных 339 байт\n",
       nullptr, false, true},
      {"H one byte too large", bigH, 0,
       " -> Файл повреждён: длина заголовка 336, данных 339 байт\n", nullptr, false, true},
      {"H far past the end", hugeH, 0,
       " -> Файл повреждён: длина заголовка 4294967280, данных 339 байт\n", nullptr, false, true},
      {"length byte of 128 or more", badLengthByte, 0, " -> Неверный формат заголовка файла\n",
       nullptr, false, true},
      {"table past 4 + H", tableTooLong, 0, " -> Неверный формат заголовка файла\n", nullptr, false,
       true},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    int32_t n = -1;
    std::string out = convert(c.data, n);
    EXPECT_EQ(n, c.converted) << c.what;
    std::string console =
        out.substr(0, out.find('\n') == std::string::npos ? out.size() : out.find('\n') + 1);
    EXPECT_EQ(console, c.console) << c.what;
    if (c.exchangeId != nullptr) {
      EXPECT_EQ(result.exchangeId, c.exchangeId) << c.what;
    }
    EXPECT_EQ(result.durable, c.durable) << c.what;
    EXPECT_EQ(result.damaged, c.damaged) << c.what;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      files += e.path().extension() == ".txt";
    EXPECT_EQ(files, c.converted > 0 ? 1u : 0u) << c.what;
  }
}

TEST_F(Conversion, FailedWriteLosesNothingSilently) {
  // A day file that is a link (here to the full device) is refused, never
  // written through. The other day's block is taken back out of its file:
  // the call-data file stays whole for a later run, which must not find half
  // of it converted already.
  fs::create_symlink("/dev/full", dir.path() / "20240115.txt");
  writeFile(dir.path() / "20240116.txt", {'o', 'l', 'd', '\r', '\n'});
  int32_t n = 0;
  std::string out = convert(content({recordAt(kJan15), recordAt(kJan15 + 86400)}), n);
  std::string d = dir.path().string() + "/";
  EXPECT_EQ(out,
            " -> заг./зап./ошиб. 155/2/0\n"
            "Файл '" +
                d +
                "20240115.txt' не записан: это ссылка или не обычный файл.\n"
                "Дополнен файл '" +
                d +
                "20240116.txt' блоком 118 байт\n"
                "Дописанные строки этого файла удалены из дневных файлов.\n");
  EXPECT_FALSE(result.durable);
  EXPECT_EQ(dayFile("20240116.txt"), "old\r\n");
  EXPECT_FALSE(fs::exists(dir.path() / "20240117.txt"));

  // A directory that cannot be entered: the open fails.
  settings.naming.dataDir = (dir.path() / "missing").string();
  out = convert(content({recordAt(kJan15)}), n);
  EXPECT_EQ(out, " -> заг./зап./ошиб. 155/1/0\nОшибка создания/открытия файла '" +
                     (dir.path() / "missing").string() + "/20240115.txt'.\n");
  EXPECT_FALSE(result.durable);
}

TEST_F(Conversion, LargeBlocksReachTheirFilesInPiecesAllOrNothing) {
  // Days far larger than a piece: their lines go to the files while the
  // conversion runs, and still land whole, in record order, or not at all.
  const size_t perDay = 2 * kOutputPieceSize / 118 + 500;  // two pieces and a tail
  auto bigDays = [&](std::initializer_list<uint32_t> days) {
    std::vector<Bytes> records;
    for (size_t i = 0; i < perDay; ++i) {
      for (uint32_t day : days) {
        records.push_back(
            recordAt(kJan15 + day * 86400 + static_cast<uint32_t>(i % 40000), std::to_string(i)));
      }
    }
    return content(records);
  };
  std::string d = dir.path().string() + "/";
  const std::string size = std::to_string(perDay * 118);
  int32_t n = 0;
  std::string out = convertFile(bigDays({0, 1}), n);
  EXPECT_EQ(n, static_cast<int32_t>(2 * perDay));
  EXPECT_EQ(out, " -> заг./зап./ошиб. 155/" + std::to_string(2 * perDay) +
                     "/0\n"
                     "Создан файл '" +
                     d + "20240115.txt' размером " + size +
                     " байт\n"
                     "Создан файл '" +
                     d + "20240116.txt' размером " + size + " байт\n");
  EXPECT_TRUE(result.durable);
  for (const char* name : {"20240115.txt", "20240116.txt"}) {
    std::string file = dayFile(name);
    ASSERT_EQ(file.size(), perDay * 118) << name;
    size_t misplaced = 0;
    for (size_t i = 0; i < perDay; ++i) {
      std::string number = file.substr(i * 118 + 60, 24);
      misplaced += number.substr(0, number.find(' ')) != std::to_string(i);
    }
    EXPECT_EQ(misplaced, 0u) << name;
  }

  // One large day cannot be written (a link, to the full device, refused
  // when its first piece comes while the conversion runs): every piece
  // already appended elsewhere is taken back.
  fs::remove(dir.path() / "20240116.txt");
  fs::create_symlink("/dev/full", dir.path() / "20240116.txt");
  writeFile(dir.path() / "20240117.txt", {'o', 'l', 'd', '\r', '\n'});
  out = convertFile(bigDays({2, 1}), n);
  EXPECT_EQ(out, " -> заг./зап./ошиб. 155/" + std::to_string(2 * perDay) +
                     "/0\n"
                     "Дополнен файл '" +
                     d + "20240117.txt' блоком " + size +
                     " байт\n"
                     "Файл '" +
                     d +
                     "20240116.txt' не записан: это ссылка или не обычный файл.\n"
                     "Дописанные строки этого файла удалены из дневных файлов.\n");
  EXPECT_FALSE(result.durable);
  std::string restored = dayFile("20240117.txt");
  EXPECT_TRUE(restored == "old\r\n") << restored.size() << " bytes instead of the 5 before";
  EXPECT_EQ(dayFile("20240115.txt").size(), perDay * 118) << "an earlier file's lines stay";
}

uint32_t crcOf(const Bytes& bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// The CRC-32 of a content's records, told from the content's own CRC-32:
// whatever the header, and with a tail shorter than a record after them.
TEST_F(Conversion, TheRecordsCrcIsToldFromTheContentsCrc) {
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < 7; ++i) records.push_back(recordAt(kJan15 + i, std::to_string(i)));
  for (const char* id : {"ATS1", static_cast<const char*>(nullptr)}) {
    for (size_t tail : {0, 1, 17, 59}) {
      SCOPED_TRACE(std::string(id != nullptr ? id : "no identifier") + ", tail " +
                   std::to_string(tail));
      Bytes bytes = content(records, id);
      Bytes expected(bytes.end() - 60 * records.size(), bytes.end());
      for (size_t i = 0; i < tail; ++i) bytes.push_back(static_cast<uint8_t>(0xA5 ^ i));
      fs::remove(dir.path() / "20240115.txt");
      LogCapture console;
      ConversionResult r = convertStaged(bytes.data(), bytes.size(), settings);
      ConvertedBefore converted = convertedOf(r, crcOf(bytes));
      EXPECT_EQ(converted.records, records.size());
      EXPECT_EQ(converted.crc, crcOf(expected));
    }
  }
}

// A file rewritten with the records converted before and more: only the
// rest is converted, whether the content is decoded whole or as it unpacks;
// a content that does not begin with those records is converted whole.
TEST_F(Conversion, RecordsConvertedBeforeAreSkippedOnlyWhereTheyStand) {
  auto records = [](std::initializer_list<int> numbers) {
    std::vector<Bytes> out;
    for (int n : numbers) {
      out.push_back(recordAt(kJan15 + static_cast<uint32_t>(n), std::to_string(n)));
    }
    return out;
  };
  // The numbers B of a day file's lines, in order.
  auto numbers = [this] {
    std::string text = dayFile("20240115.txt");
    std::string out;
    for (size_t at = 0; at + 118 <= text.size(); at += 118) {
      std::string field = text.substr(at + 60, 24);
      out += field.substr(0, field.find(' ')) + ";";
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Bytes> later;
    const char* header;  // the rewritten file's identifier
    const char* lines;   // what the later conversion appends
    uint64_t skipped;
    bool otherFile;
  } cases[] = {
      {"grown", records({1, 2, 3, 4, 5}), "ATS2", "4;5;", 3, false},
      {"only its header changed", records({1, 2, 3}), "ATS1", "", 3, false},
      {"another file", records({1, 9, 3, 4}), "ATS1", "1;9;3;4;", 0, true},
      {"shorter", records({1, 2}), "ATS1", "1;2;", 0, true},
  };
  for (const Case& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (streamed ? ", streamed" : ", whole"));
      fs::remove(dir.path() / "20240115.txt");
      int32_t n = 0;
      convert(content(records({1, 2, 3})), n);
      ASSERT_EQ(result.records, 3u);
      ConvertedBefore before = convertedOf(result, crcOf(content(records({1, 2, 3}))));
      fs::remove(dir.path() / "20240115.txt");
      Bytes later = content(c.later, c.header);
      LogCapture console;
      if (streamed) {
        fs::path file = dir.path() / "later.dat";
        writeFile(file, gzipBytes(later));
        result = convertCallDataFile(file.string(), false, settings, nullptr, nullptr, before);
      } else {
        result = convertStaged(later.data(), later.size(), settings, before);
      }
      EXPECT_TRUE(result.durable);
      EXPECT_EQ(result.skipped, c.skipped);
      EXPECT_EQ(result.otherFile, c.otherFile);
      EXPECT_EQ(result.records, c.later.size());
      EXPECT_EQ(fs::exists(dir.path() / "20240115.txt") ? numbers() : "", c.lines);
      // What the next rewrite may skip: every record of this one, and the
      // CRC-32 of their bytes.
      ConvertedBefore next = convertedOf(result, crcOf(later));
      EXPECT_EQ(next.records, c.later.size());
      EXPECT_EQ(next.crc, crcOf(Bytes(later.end() - 60 * c.later.size(), later.end())));
    }
  }
}

TEST(DayFilePath, PrefixPostfixAndSeparator) {
  struct Case {
    const char* dir;
    bool idPrefix, unique;
    const char* postfix;
    const char* id;
    const char* name;
    const char* path;
  } cases[] = {
      {"/calls", false, false, "", "ATS1", "20240115.txt", "/calls/20240115.txt"},
      {"/calls/", false, false, "", "ATS1", "20240115.txt", "/calls/20240115.txt"},
      {"/calls", true, true, "_1432", "ATS1", "20240115.txt", "/calls/ATS1_20240115_1432.txt"},
      {"/calls", true, false, "_1432", "XXXXX", "20240115.txt", "/calls/XXXXX_20240115.txt"},
      {"/calls", false, true, "_1432", "ATS1", "faildata.txt", "/calls/faildata_1432.txt"},
      {"/calls", false, true, "_65A4F2C0", "ATS1", "20240115.txt", "/calls/20240115_65A4F2C0.txt"},
      {"", false, false, "", "ATS1", "20240115.txt", "20240115.txt"},
      // Identifiers never lead out of the folder nor hold what Windows refuses.
      {"/calls", true, false, "", "../../etc/x", "20240115.txt", "/calls/______etc_x_20240115.txt"},
      {"/calls", true, false, "", "a\\b:c<d>e\"f|g?h*i\tj.k", "20240115.txt",
       "/calls/a_b_c_d_e_f_g_h_i_j.k_20240115.txt"},
      {"/calls", true, false, "", "", "20240115.txt", "/calls/_20240115.txt"},
      // A device name stands only before a dot; a trailing dot or blank is
      // inside the name, and a leading dot is allowed.
      {"/calls", true, false, "", "CON", "20240115.txt", "/calls/CON_20240115.txt"},
      {"/calls", true, false, "", "con.1", "20240115.txt", "/calls/con_1_20240115.txt"},
      {"/calls", true, false, "", "Com1 .", "20240115.txt", "/calls/Com1 __20240115.txt"},
      {"/calls", true, true, "_1432", "nul.x.y", "20240115.txt", "/calls/nul_x.y_20240115_1432.txt"},
      {"/calls", true, false, "", "LPT10.x", "20240115.txt", "/calls/LPT10.x_20240115.txt"},
      {"/calls", true, false, "", "ATS1.", "20240115.txt", "/calls/ATS1._20240115.txt"},
      {"/calls", true, false, "", "ATS1 ", "20240115.txt", "/calls/ATS1 _20240115.txt"},
      {"/calls", true, false, "", ".ATS1", "20240115.txt", "/calls/.ATS1_20240115.txt"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.dataDir = c.dir;
    options.idPrefix = c.idPrefix;
    options.uniquePostfix = c.unique;
    options.runPostfix = c.postfix;
    EXPECT_EQ(outputPath(conversionSettings(options).naming, c.id, c.name), c.path) << c.id;
  }
}

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "calldata/convert.h"
#include "calldata/inflate.h"
#include "calldata/unpack_stream.h"
#include "calldata/test_support.h"
#include "platform/fast_gunzip.h"
#include "platform/files.h"
#include "util/helpers.h"

using namespace testsupport;

namespace {

Bytes sample(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// The content of the file through an UnpackStream read in rooms of room
// bytes: the outcome, and the bytes in out.
int64_t streamed(const std::filesystem::path& path, size_t room, Bytes& out) {
  UnpackStream stream;
  out.clear();
  int32_t opened = stream.open(path.string().c_str());
  if (opened < 0) return opened;
  Bytes buffer(room);
  for (size_t got; (got = stream.read(buffer.data(), room)) > 0;) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
  }
  return stream.outcome();
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Unpack, Codes) {
  TempDir dir;
  CallData held;
  const Bytes payload = sample(5000, 1);
  const Bytes gz = gzipBytes(payload);
  Bytes named = gz;  // FNAME set: the flags byte is part of the magic test
  named[3] = 0x08;
  named.insert(named.begin() + 10, {'a', '.', 'd', 'a', 't', 0});
  Bytes damaged = gz;
  for (size_t i = 20; i < 60; ++i) damaged[i] ^= 0x5A;
  Bytes cut(gz.begin(), gz.begin() + static_cast<long>(gz.size() / 2));  // no end mark, no trailer
  cut.insert(cut.end(), gz.end() - 4, gz.end());                         // but a plausible size
  Bytes trailerTooLarge = joined(gz, {0xFF, 0x00, 0x00, 0x00});  // garbage names 255 bytes... more
  putU32(trailerTooLarge, trailerTooLarge.size() - 4, 6000);
  // Trailers that announce fewer bytes than the stream holds: zlib's own length
  // check catches a small file first; a large one shows the extra bytes.
  Bytes wrongTrailer = gz;
  putU32(wrongTrailer, wrongTrailer.size() - 4, 4000);
  Bytes wrongTrailerLarge = gzipBytes(sample(600000, 5));
  putU32(wrongTrailerLarge, wrongTrailerLarge.size() - 4, 500000);
  Bytes huge = joined(gz, {0, 0, 0, 0x80});
  Bytes implausible = gz;  // more than deflate can pack into this many bytes
  putU32(implausible, implausible.size() - 4, 0x7FFFFFF0u);

  struct Case {
    const char* what;
    Bytes file;
    int32_t code;
  } cases[] = {
      {"empty file", {}, kUnpackEmpty},
      {"not gzip", {'h', 'e', 'l', 'l', 'o', '\n'}, kUnpackNotPlainGzip},
      {"two bytes", {0x1F, 0x8B}, kUnpackNotPlainGzip},
      // Zero bytes fill a short head, so these pass the magic; zlib finds no stream.
      {"three bytes", {0x1F, 0x8B, 0x08}, -100 - (-5)},
      {"stored file name", named, kUnpackNotPlainGzip},
      {"plain gzip", gz, 5000},
      {"empty payload", gzipBytes({}), 0},
      {"trailer announces more than the stream", trailerTooLarge, -100 - 1},
      {"damaged data", damaged, -100 - (-3)},
      {"data cut short", cut, -100 - (-5)},
      {"wrong trailer, small file", wrongTrailer, -100 - (-3)},
      {"wrong trailer, stream longer", wrongTrailerLarge, kUnpackSizeMismatch},
      {"second member", joined(gz, gzipBytes(sample(100, 2))), kUnpackSizeMismatch},
      {"second, empty member", joined(gz, gzipBytes({})), kUnpackSizeMismatch},
      {"size of 2^31 or more", huge, kUnpackImpossibleLength},
      {"size beyond any deflate ratio", implausible, kUnpackImpossibleLength},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto path = dir.path() / ("f" + std::to_string(n++) + ".dat");
    writeFile(path, c.file);
    EXPECT_EQ(unpackCallDataFile(path.string().c_str(), held), c.code) << c.what;
    // Streamed, in rooms of any size, the same outcome and the same content,
    // read by ISA-L (where the system has it) and by zlib alike.
    for (bool fast : {true, false}) {
      allowFastGunzip(fast);
      for (size_t room : {1, 61, 65536}) {
        Bytes content;
        EXPECT_EQ(streamed(path, room, content), c.code)
            << c.what << ", rooms of " << room << (fast ? ", ISA-L" : ", zlib");
        if (c.code >= 0) {
          EXPECT_EQ(content, c.code == 5000 ? payload : Bytes()) << c.what;
        }
      }
    }
    allowFastGunzip(true);
    if (c.code < -5) {
      EXPECT_EQ(held.bytes(), nullptr) << c.what;  // a failed decompression empties the holder
    }
    EXPECT_EQ(readFile(path).size(), c.file.size()) << c.what << ": the file stays";
  }
  EXPECT_EQ(unpackCallDataFile((dir.path() / "missing.dat").string().c_str(), held), kUnpackOpenFailed);
}

// A copy of a gzip file taken while it was written, or whose writing broke
// off: whatever its last four bytes happen to be, the unpacking says it is
// partial (never a lack of memory, which would leave it for ever), whole or
// streamed, and allocates nothing from a length the file cannot hold.
TEST(Unpack, APartialFileIsToldAsSuch) {
  TempDir dir;
  CallData held;
  const Bytes gz = gzipBytes(sample(200000, 3));    // random bytes: deflate stores them
  const Bytes zeros = gzipBytes(Bytes(300000, 0));  // packed at the highest ratio
  int n = 0;
  for (const Bytes* whole : {&gz, &zeros}) {
    for (size_t keep = 0; keep + 1 < whole->size();
         keep += std::max<size_t>(1, whole->size() / 97)) {
      Bytes part(whole->begin(), whole->begin() + static_cast<long>(keep));
      auto path = dir.path() / ("p" + std::to_string(n++) + ".gz");
      writeFile(path, part);
      int32_t code = unpackCallDataFile(path.string().c_str(), held);
      // One or two bytes are no gzip file yet (zero bytes fill a short head).
      if (keep > 0 && keep < 3) {
        EXPECT_EQ(code, kUnpackNotPlainGzip) << keep;
        continue;
      }
      EXPECT_TRUE(isPartialGzipFault(code)) << keep << " of " << whole->size() << ": " << code;
      Bytes content;
      EXPECT_TRUE(isPartialGzipFault(streamed(path, 65536, content))) << keep;
    }
  }
  // A damaged or foreign file is not one.
  for (int32_t code : {kUnpackDamaged, kUnpackNotPlainGzip, kUnpackNoMemory, kUnpackReadError,
                       kUnpackOpenFailed, kUnpackZlibNoMemory}) {
    EXPECT_FALSE(isPartialGzipFault(code)) << code;
  }
}

// A local copy is the run's own file: a link in its place is never read
// through. Mode l takes a link to a file like the file.
TEST(Unpack, ALinkIsReadOnlyWhereLinksAreTaken) {
  TempDir dir;
  CallData held;
  const Bytes payload = sample(5000, 6);
  writeFile(dir.path() / "real.dat", gzipBytes(payload));
  std::filesystem::create_symlink(dir.path() / "real.dat", dir.path() / "link.dat");
  const std::string link = (dir.path() / "link.dat").string();
  EXPECT_EQ(unpackCallDataFile(link.c_str(), held), kUnpackNotRegular);
  EXPECT_EQ(unpackCallDataFile(link.c_str(), held, true), 5000);
  EXPECT_EQ(unpackFailureText(kUnpackNotRegular),
            " -> Ошибка. Невозможно открыть файл: это ссылка или не обычный файл.\n");
  uint32_t isize = 5000;
  std::vector<uint8_t> out(isize + 1);
  EXPECT_EQ(inflateGzipFileWithZlib(link.c_str(), isize, out.data()), kUnpackNotRegular);
  EXPECT_EQ(inflateGzipFileWithZlib(link.c_str(), isize, out.data(), true), 5000);
}

TEST(Unpack, HolderKeepsTheLastFileOnly) {
  TempDir dir;
  CallData held;
  const Bytes first = sample(3000, 3);
  const Bytes second = sample(70000, 4);
  writeFile(dir.path() / "1.dat", gzipBytes(first));
  writeFile(dir.path() / "2.dat", gzipBytes(second));
  writeFile(dir.path() / "bad.dat", {'x'});
  ASSERT_EQ(unpackCallDataFile((dir.path() / "1.dat").string().c_str(), held), 3000);
  EXPECT_EQ(std::memcmp(held.bytes(), first.data(), first.size()), 0);
  ASSERT_EQ(unpackCallDataFile((dir.path() / "2.dat").string().c_str(), held), 70000);
  EXPECT_EQ(std::memcmp(held.bytes(), second.data(), second.size()), 0);
  // A file refused by its first bytes leaves the held block alone.
  EXPECT_EQ(unpackCallDataFile((dir.path() / "bad.dat").string().c_str(), held), kUnpackNotPlainGzip);
  EXPECT_EQ(std::memcmp(held.bytes(), second.data(), second.size()), 0);
}

TEST(Unpack, EveryInflaterAnswersAsZlibDoes) {
  // Damaged copies of a real stream (flipped bytes, cut ends, bytes behind):
  // the build's inflater must give zlib's result for each, and the same bytes.
  TempDir dir;
  Bytes text;
  for (int i = 0; i < 4000; ++i) {
    std::string line =
        "65A4F2C2 4951234567 15.01.2024 " + std::to_string(i * 7919 % 100000) + "\r\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  const Bytes gz = gzipBytes(text);
  uint32_t x = 7;
  auto next = [&x](uint32_t below) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % below;
  };
  int tried = 0;
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    Bytes file = gz;
    switch (round % 4) {
      case 0:  // the first four bytes stay: unpackCallDataFile checks them first
        file[4 + next(static_cast<uint32_t>(file.size() - 4))] ^=
            static_cast<uint8_t>(1 + next(255));
        break;
      case 1:
        file.resize(4 + next(static_cast<uint32_t>(file.size() - 4)));
        break;
      case 2:
        for (uint32_t n = 1 + next(8); n > 0; --n) file.push_back(static_cast<uint8_t>(next(256)));
        break;
      default:  // the time stamp, which neither reads: the stream stays good
        file[4 + next(4)] ^= static_cast<uint8_t>(1 + next(255));
        break;
    }
    uint32_t isize = file.size() >= 8 ? readU32(&file[file.size() - 4]) : 0;
    if (isize > (1u << 22)) continue;  // refused before any inflating
    auto path = dir.path() / ("m" + std::to_string(round) + ".dat");
    writeFile(path, file);
    std::vector<uint8_t> ours(isize + 1);
    std::vector<uint8_t> reference(isize + 1);
    int32_t code = inflateGzipFile(path.string().c_str(), isize, ours.data());
    int32_t expected = inflateGzipFileWithZlib(path.string().c_str(), isize, reference.data());
    EXPECT_EQ(code, expected) << "round " << round;
    for (bool fast : {true, false}) {
      allowFastGunzip(fast);
      Bytes content;
      EXPECT_EQ(streamed(path, 4093, content), expected)
          << "round " << round << ", streamed" << (fast ? ", ISA-L" : ", zlib");
      if (expected >= 0) {
        EXPECT_EQ(std::memcmp(content.data(), reference.data(), isize), 0) << "round " << round;
      }
    }
    allowFastGunzip(true);
    if (code == expected && code >= 0) {
      EXPECT_EQ(std::memcmp(ours.data(), reference.data(), isize), 0) << "round " << round;
    }
    ++tried;
    failures += expected < 0;
  }
  // Most cut files announce an impossible size and never reach an inflater.
  EXPECT_GT(tried, 90);
  EXPECT_GT(failures, 60) << "the damage must reach the inflaters";
  EXPECT_LT(failures, tried) << "and some copies must stay good";
}

// Where the system has ISA-L it reads the files: a plain one to its end, and
// what is not plain (bytes behind the member, a length other than announced)
// it gives back untouched, the descriptor at the start of the file for zlib.
TEST(Unpack, IsalReadsPlainFilesAndGivesBackTheRest) {
  void* isal = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
  if (isal == nullptr) GTEST_SKIP() << "no libisal.so.2 on this system";
  dlclose(isal);
  const char* asked = std::getenv("VK4820_INFLATER");
  if (asked != nullptr && std::string(asked) == "zlib") GTEST_SKIP() << "zlib asked for";
  TempDir dir;
  const Bytes payload = sample(300000, 9);
  const Bytes gz = gzipBytes(payload);
  struct Case {
    const char* what;
    Bytes file;
    uint32_t announced;
    FastGunzip::State state;
  } cases[] = {
      {"plain", gz, 300000, FastGunzip::State::finished},
      {"a byte behind", joined(gz, {0}), 300000, FastGunzip::State::failed},
      {"announced otherwise", gz, 299999, FastGunzip::State::failed},
      {"cut", Bytes(gz.begin(), gz.end() - 9), 300000, FastGunzip::State::failed},
  };
  for (const Case& c : cases) {
    writeFile(dir.path() / "f.dat", c.file);
    ReadOpen opened;
    int fd = openRegularFile((dir.path() / "f.dat").string(), false, opened);
    ASSERT_GE(fd, 0);
    std::unique_ptr<FastGunzip> reader = FastGunzip::open(fd, c.announced);
    ASSERT_NE(reader, nullptr) << c.what;
    Bytes content(payload.size() + 1);
    size_t n = 0;
    for (size_t got; (got = reader->read(content.data() + n, 7000)) > 0;) n += got;
    EXPECT_EQ(reader->state(), c.state) << c.what;
    if (c.state == FastGunzip::State::finished) {
      EXPECT_EQ(n, payload.size());
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), content.begin()));
    } else {
      uint8_t head[4] = {};
      EXPECT_EQ(::read(fd, head, 4), 4) << c.what;
      EXPECT_EQ(readU32(head), readU32(gz.data())) << c.what << ": back at the start";
    }
    reader.reset();
    closeDescriptor(fd);
  }
  allowFastGunzip(false);
  ReadOpen opened;
  int fd = openRegularFile((dir.path() / "f.dat").string(), false, opened);
  EXPECT_EQ(FastGunzip::open(fd, 300000), nullptr) << "tests may ask for zlib";
  closeDescriptor(fd);
  allowFastGunzip(true);
}
